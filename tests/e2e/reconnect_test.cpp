#include "e2e.h"
#include "harness/procfs.h"

#include <fcntl.h>
#include <sys/file.h>

#include <functional>

// Waits until the tool's main thread has slept `n` more times: its wait for
// the modem tries once a pass, a second apart.
static void wait_main_thread_sleeps(e2e_run &run, uint64_t n)
{
    const std::string main_status =
        "/proc/" + std::to_string(run.tool.pid()) + "/task/" + std::to_string(run.tool.pid()) + "/status";
    uint64_t from = proc_status_value(main_status, "voluntary_ctxt_switches");
    EXPECT_TRUE(wait_for([&] {
        return proc_status_value(main_status, "voluntary_ctxt_switches") >= from + n;
    })) << run.tool.output();
}

// The modem vanishes after 4 MiB, as a resetting modem does, and comes back on
// a fresh pseudo-terminal behind the same path two seconds later.
TEST(Reconnect, CaptureGoesOnAfterTheModemReturns)
{
    e2e_run run;
    const std::string link = run.dir.file("modem");
    run.start_sim({"--link", link, "--vanish-after-bytes", std::to_string(4 << 20),
                   "--return-after-ms", "2000"});
    std::vector<std::string> args = {"-c", sample_cfg, "-p", link, "-d", run.dir.path, "-start"};
    run.start_tool(args);
    ASSERT_TRUE(run.tool.wait_output("port lost, waiting for the modem to come back\r\n", 120000))
        << run.tool.output();
    ASSERT_TRUE(run.tool.wait_output("port back, capture goes on\r\n", 120000))
        << run.tool.output();
    ASSERT_TRUE(wait_for([&] { return file_size(run.copy()) > (8 << 20); }, 120000));
    ASSERT_EQ(0, run.stop_tool()) << run.tool.output();
    std::string sent = run.sent();
    expect_capture_of(sent, run.captured());

    // The configuration was played twice, each request a good frame.
    std::vector<record_frame> frames = read_record(run.record());
    ASSERT_EQ(15u, frames.size());
    for (size_t i = 0; i < 5; i++)
        EXPECT_EQ(frames[i].raw, frames[i + 5].raw);

    // The second stream begins a capture file of its own.
    std::string activity;
    read_file(run.activity(), activity);
    size_t lost = activity.find("]: port lost\n"), back = activity.find("]: port reconnected\n");
    ASSERT_TRUE(lost != std::string::npos && back != std::string::npos && lost < back);
    EXPECT_NE(std::string::npos, activity.find("]: log file: ", back));
    int64_t before = 0;
    for (const std::string &f : logged_capture_files(run.activity()))
        if (activity.find("]: log file: " + f + "\n") < lost)
            before += file_size(f);
    EXPECT_GE(before, 4 << 20);
    EXPECT_LT(before, (4 << 20) + 1024);

    // No flood of read errors while the modem was away.
    std::string out = run.tool.output();
    size_t lines = 0;
    for (size_t at = 0; (at = out.find("read com port error", at)) != std::string::npos; at++)
        lines++;
    EXPECT_LE(lines, 3u) << out;

    // Two seconds without a modem are not time the port went unread.
    capture_summary sum;
    ASSERT_TRUE(parse_capture_summary(out, sum)) << out;
    EXPECT_LT(sum.unread_ms, 1000u) << out;
}

// A capture that waits for a modem that does not come back still ends cleanly.
TEST(Reconnect, StopWhileWaitingForThePort)
{
    e2e_run run;
    const std::string link = run.dir.file("modem");
    run.start_sim({"--link", link, "--vanish-after-bytes", std::to_string(1 << 20)});
    run.start_tool({"-c", sample_cfg, "-p", link, "-d", run.dir.path, "-start"});
    size_t lost = 0;
    ASSERT_TRUE(run.tool.wait_output("port lost, waiting for the modem to come back\r\n", 120000,
                                     0, &lost))
        << run.tool.output();
    // Something is at the path again but is no port: the tries print
    // nothing. The main thread tries once a pass and sleeps a second between
    // passes, so four more of its sleeps hold at least three tries at each.
    // A regular file is what a write to the name makes while the node is
    // away; a character device may be another driver's.
    const struct {
        const char *what;
        std::function<int()> make;
    } rows[] = {
        {"a directory", [&] { return mkdir(link.c_str(), 0700); }},
        {"a regular file", [&] { return write_file(link, "AT\r") ? 0 : -1; }},
        {"a device that is no tty", [&] { return symlink("/dev/null", link.c_str()); }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        unlink(link.c_str());
        rmdir(link.c_str());
        ASSERT_EQ(0, r.make());
        wait_main_thread_sleeps(run, 4);
        EXPECT_EQ("", run.tool.output().substr(lost));
    }
    ASSERT_EQ(0, run.stop_tool()) << run.tool.output();
    unlink(link.c_str());
    expect_capture_of(run.sent(), run.captured());
    std::string activity;
    read_file(run.activity(), activity);
    EXPECT_EQ(activity.size() - 13, activity.rfind("log stopped!\n"));
}


// The configuration file deleted or moved away while the modem is gone: the
// configuration read at the start is played again when it returns, and the
// capture goes on.
TEST(Edges, ConfigurationGoneBeforeTheModemReturns)
{
    for (bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "moved" : "deleted");
        e2e_run run;
        const std::string link = run.dir.file("modem"), cfg = run.dir.file("modem.cfg");
        std::string text;
        ASSERT_TRUE(read_file(sample_cfg, text) && write_file(cfg, text));
        run.start_sim({"--stream-delay-ms", "0", "--total", std::to_string(3 << 20), "--link", link,
                       "--vanish-after-bytes", std::to_string(1 << 20), "--return-after-ms", "1500"});
        run.start_tool({"-c", cfg, "-p", link, "-d", run.dir.path, "-start"});
        size_t at = 0;
        ASSERT_TRUE(run.tool.wait_output("port lost, waiting for the modem to come back\r\n", 120000,
                                         0, &at))
            << run.tool.output();
        if (moved)
            ASSERT_EQ(0, rename(cfg.c_str(), run.dir.file("elsewhere.cfg").c_str()));
        else
            ASSERT_EQ(0, unlink(cfg.c_str()));
        ASSERT_TRUE(run.tool.wait_output("port back, capture goes on\r\n", 120000, at))
            << run.tool.output();
        wait_stream_read(run, link, 3 << 20);
        ASSERT_EQ(0, run.stop_tool()) << run.tool.output();
        EXPECT_EQ(std::string::npos, run.tool.output().find("configuration file <"))
            << run.tool.output();
        std::string sent = run.sent();
        expect_capture_of(sent, run.captured());

        // Played twice, the same five requests, then the stop.
        std::vector<record_frame> frames = read_record(run.record());
        ASSERT_EQ(15u, frames.size());
        for (size_t i = 0; i < 5; i++)
            EXPECT_EQ(frames[i].raw, frames[i + 5].raw) << i;
        // The second stay's 2 MiB went into files made after the return.
        std::string activity = read_file(run.activity());
        size_t back = activity.find("]: port reconnected\n");
        ASSERT_NE(std::string::npos, back) << activity;
        int64_t after = 0;
        for (const std::string &f : logged_capture_files(run.activity()))
            if (activity.find("]: log file: " + f + "\n") > back)
                after += file_size(f);
        EXPECT_GE(after, 2 << 20);
    }
}

// The modem is back, but another process holds its port for a while: the
// wait says so once, as it says the wait itself once, and does not repeat
// the connection's lines on every try; the capture goes on once the port is
// free.
TEST(Reconnect, PortHeldByAnotherProcessIsSaidOnce)
{
    e2e_run run;
    const std::string link = run.dir.file("modem");
    run.start_sim({"--link", link, "--vanish-after-bytes", std::to_string(1 << 20),
                   "--return-after-ms", "500"});
    run.start_tool({"-c", sample_cfg, "-p", link, "-d", run.dir.path, "-start"});
    size_t lost = 0;
    ASSERT_TRUE(run.tool.wait_output("port lost, waiting for the modem to come back\r\n", 120000,
                                     0, &lost))
        << run.tool.output();
    int held = -1;
    ASSERT_TRUE(wait_for([&] {
        if (held < 0)
            held = open(link.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        return held >= 0 && flock(held, LOCK_EX | LOCK_NB) == 0;
    }, 60000));
    // Four sleeps of the main thread hold at least three of its tries.
    wait_main_thread_sleeps(run, 4);
    std::string during = run.tool.output().substr(lost);
    close(held);
    size_t in_use = 0;
    for (size_t at = 0; (at = during.find("is in use by another process", at)) != std::string::npos; at++)
        in_use++;
    EXPECT_LE(in_use, 1u) << during;
    EXPECT_TRUE(run.tool.wait_output("port back, capture goes on\r\n", 120000, lost)) << run.tool.output();
    ASSERT_EQ(0, run.stop_tool()) << run.tool.output();
}

// A modem whose USB link comes back while it still logs (a re-enumeration
// without a reset of the modem: its log masks are kept) streams at once: what
// it sent before the capture took the port again belongs to the capture, or
// is counted as lost, never dropped unsaid.
TEST(Reconnect, StreamThatComesBackBeforeThePortIsTaken)
{
    e2e_run run;
    const std::string link = run.dir.file("modem");
    const int64_t total = 3 << 20;
    run.start_sim({"--link", link, "--stream-now", "--rate", "1000000", "--total", std::to_string(total),
                   "--vanish-after-bytes", std::to_string(1 << 20), "--return-after-ms", "500"});
    run.start_capture({"-p", link});
    ASSERT_TRUE(run.tool.wait_output("port back, capture goes on\r\n", 120000)) << run.tool.output();
    wait_stream_read(run, link, total);
    ASSERT_EQ(0, run.stop_tool()) << run.tool.output();
    std::string out = run.tool.output();
    capture_summary sum;
    ASSERT_TRUE(parse_capture_summary(out, sum)) << out;
    std::string sent = run.sent();
    std::string captured = run.captured();
    // What the port held before the start is discarded, as a start does; from
    // the capture's first byte on, every byte the modem sent is in the files
    // (the tool counted no loss).
    EXPECT_EQ(0u, sum.lost) << out;
    size_t from = expect_capture_from(sent, captured);
    EXPECT_LT(from, (size_t)(1 << 20)) << "the start discarded more than the first stay";
}

// The modem's node comes back without the rights its owner needs to open it
// (a capture run as that owner): the return gets them, as the start does, and
// the capture goes on; a node that stays closed to it is said once, and taken
// once it opens.
TEST(Reconnect, NodeThatComesBackWithoutItsOwnersRights)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to be another user";
    for (bool owned : {true, false}) {
        SCOPED_TRACE(owned ? "the capture's own node" : "root's node");
        e2e_run run;
        ASSERT_EQ(0, chmod(run.dir.path.c_str(), 0777));
        // The capture's name for the port, a link of the test's own: it
        // points to the node that came back only once its rights are set.
        const std::string port = run.dir.file("port");
        run.start_sim({"--vanish-after-bytes", std::to_string(1 << 20), "--return-after-ms", "200"});
        ASSERT_EQ(0, chown(run.sim.diag.c_str(), nobody_uid, nobody_uid));
        ASSERT_EQ(0, symlink(run.sim.diag.c_str(), port.c_str()));
        run.as_nobody = true;
        run.start_tool({"-c", sample_cfg, "-p", port, "-d", run.dir.path, "-start"});
        size_t at = 0;
        ASSERT_TRUE(run.sim.proc.wait_output("returned ", 120000, 0, &at)) << run.sim.proc.output();
        ASSERT_TRUE(run.sim.proc.wait_output("\n", 10000, at)) << run.sim.proc.output();
        std::string out = run.sim.proc.output();
        const std::string node = out.substr(at, out.find('\n', at) - at);
        ASSERT_TRUE(run.tool.wait_output("port lost, waiting for the modem to come back\r\n", 120000, 0, &at))
            << run.tool.output();
        ASSERT_EQ(0, chown(node.c_str(), owned ? nobody_uid : 0, owned ? nobody_uid : 0));
        ASSERT_EQ(0, chmod(node.c_str(), 0));
        ASSERT_EQ(0, unlink(port.c_str()));
        ASSERT_EQ(0, symlink(node.c_str(), port.c_str()));
        if (!owned) {
            ASSERT_TRUE(run.tool.wait_output("open failed! errno[13]\r\n", 120000, at)) << run.tool.output();
            wait_main_thread_sleeps(run, 4);
            std::string during = run.tool.output().substr(at);
            EXPECT_EQ(during.find("errno[13]"), during.rfind("errno[13]")) << during;
            ASSERT_EQ(0, chown(node.c_str(), nobody_uid, nobody_uid));
        }
        EXPECT_TRUE(run.tool.wait_output("port back, capture goes on\r\n", 120000, at)) << run.tool.output();
        ASSERT_EQ(0, run.stop_tool()) << run.tool.output();
    }
}
