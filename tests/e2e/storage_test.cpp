// The edges of a capture against the real binaries: its first bytes, the
// configuration file gone when the modem returns, the log directory removed
// under it, and a stop just after the modem vanished. The modem streams from
// its first request on, so the capture must be its output byte for byte.
#include <fcntl.h>

#include <filesystem>

#include "e2e.h"

// Counts `what` in `text`, overlaps included.
static size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at++)
        n++;
    return n;
}

// The capture files, in the order they were made, hold everything the modem
// wrote after the tool opened the port: the replies to the configuration,
// the stream and the replies to the stop requests, with nothing skipped. Only
// the replies to the last stop requests may be missing, when they came after
// the capture's last read.
static void expect_exact_capture(const std::string &sent, const std::string &captured)
{
    size_t same = 0;
    while (same < sent.size() && same < captured.size() && sent[same] == captured[same])
        same++;
    ASSERT_EQ(captured.size(), same) << "capture differs from the modem's output at byte " << same
                                     << " of " << sent.size();
    std::string replies;
    for (const char *hex : stop_packet_hex) {
        std::vector<uint8_t> b = hex_bytes(hex);
        replies.append(b.begin(), b.end());
    }
    size_t missing = sent.size() - same;
    EXPECT_TRUE(missing <= replies.size() &&
                sent.compare(same, missing, replies, replies.size() - missing, missing) == 0)
        << missing << " bytes of the modem's output are not in the capture";
}

// Waits until the modem has written `total` stream bytes and the capture has
// read them all.
static void wait_stream_read(e2e_run &run, const std::string &port, int64_t total)
{
    ASSERT_TRUE(wait_for([&] { return file_size(run.copy()) >= total; }, 120000))
        << file_size(run.copy()) << " of " << total << " bytes\n" << run.tool.output();
    ASSERT_TRUE(wait_drained(port, 120000));
}

// The output lines that hold `text`, in order.
static std::vector<std::string> lines_with(const std::string &out, const std::string &text)
{
    std::vector<std::string> lines;
    for (size_t at = 0; (at = out.find(text, at)) != std::string::npos;) {
        size_t begin = out.rfind('\n', at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        size_t end = out.find('\r', at);
        lines.push_back(out.substr(begin, end - begin));
        at = end;
    }
    return lines;
}

// A script configuration of `requests` version requests.
static std::string long_config(int requests)
{
    std::string cfg = "-- many requests\n";
    for (int i = 0; i < requests; i++)
        cfg += "pkt req\n00 78 f0 7e\npkt rsp\n";
    return cfg;
}

// A stream that begins with the reply to the first request is captured from
// its first byte, at the start and after every return of the modem. A long
// configuration at full rate gathers more than the capture's 1 MiB buffer in
// its reply waits: all of it is kept.
TEST(Edges, StreamFromItsFirstByte)
{
    struct {
        const char *name;
        int requests;     // of a generated configuration; 0: the sample's five
        int returns;      // of the modem, each after `per_stay` stream bytes
        int64_t per_stay;
        int64_t total;
    } cases[] = {
        {"sample configuration", 0, 0, 0, 4 << 20},
        {"1000 requests", 1000, 0, 0, 6 << 20},
        {"three returns", 0, 3, 1 << 20, 5 << 20},
        {"1000 requests, two returns", 1000, 2, 6 << 20, 16 << 20},
    };
    const std::vector<uint8_t> version = hex_bytes("00 78 f0 7e");
    const std::string reply(version.begin(), version.end());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        e2e_run run;
        const std::string link = run.dir.file("modem"), cfg = run.dir.file("long.cfg");
        std::vector<std::string> sim = {"--stream-delay-ms", "0", "--total", std::to_string(c.total)};
        if (c.returns)
            sim.insert(sim.end(), {"--link", link, "--vanish-after-bytes", std::to_string(c.per_stay),
                                   "--vanish-count", std::to_string(c.returns),
                                   "--return-after-ms", "300"});
        run.start_sim(sim);
        ASSERT_TRUE(c.requests == 0 || write_file(cfg, long_config(c.requests)));
        run.start_tool({"-c", c.requests ? cfg : sample_cfg, "-p", c.returns ? link : run.sim.diag,
                        "-d", run.dir.path, "-s", "1", "-start"});
        size_t at = 0;
        for (int i = 0; i < c.returns; i++)
            ASSERT_TRUE(run.tool.wait_output("port back, capture goes on\r\n", 120000, at, &at))
                << run.tool.output();
        wait_stream_read(run, c.returns ? link : run.sim.diag, c.total);
        ASSERT_EQ(0, run.stop_tool()) << run.tool.output();
        std::string sent = run.sent(), captured = run.captured();
        expect_exact_capture(sent, captured);
        // Each stay's configuration, then the stop.
        EXPECT_EQ((size_t)(c.requests ? c.requests : 5) * (c.returns + 1) + 5,
                  read_record(run.record()).size());
        if (!c.requests)
            continue;
        // Every reply is in the capture; the first playback's last one lies
        // past the first MiB.
        size_t replies = count_of(captured, "\x7e" + reply) + (captured.compare(0, 4, reply) == 0);
        EXPECT_EQ((size_t)c.requests * (c.returns + 1), replies);
        size_t last = 0;
        for (int i = 0; i < c.requests; i++)
            last = captured.find(reply, last) + reply.size();
        EXPECT_GT(last, 1u << 20);
    }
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
        expect_exact_capture(sent, run.captured());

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

// The log directory, the whole base directory or the capture file removed
// while the capture runs: one line says so, the directories are made again,
// and the new files hold everything, the removed file's bytes first. (One
// file from the start: the removed one held the whole capture so far.)
TEST(Edges, LogDirectoryRemovedMidCapture)
{
    enum { FILE_ONLY, LOG_DIR, BASE_DIR };
    for (int what : {FILE_ONLY, LOG_DIR, BASE_DIR}) {
        SCOPED_TRACE(what == FILE_ONLY ? "capture file" : what == LOG_DIR ? "log dir" : "base dir");
        e2e_run run;
        run.start_sim({"--stream-delay-ms", "0", "--rate", "2000000"});
        run.start_capture();
        std::vector<std::string> files = logged_capture_files(run.activity());
        ASSERT_EQ(1u, files.size());
        const std::string log_dir = files[0].substr(0, files[0].rfind('/') + 1);
        ASSERT_TRUE(wait_for([&] { return file_size(files[0]) > (1 << 20); }, 60000));
        std::error_code error;
        std::filesystem::remove_all(what == FILE_ONLY ? files[0] : what == LOG_DIR ? log_dir : run.base(),
                                    error);
        ASSERT_FALSE(error) << error.message();
        const std::string gone = "log dir <" + log_dir + "> gone, capture goes on in ";
        size_t at = 0;
        ASSERT_TRUE(run.tool.wait_output(gone, 30000, 0, &at)) << run.tool.output();
        // The pid record went with a removed base directory and is made
        // again, so that a stop from another shell still finds the capture.
        EXPECT_TRUE(wait_for([&] { return file_size(run.base() + "/diaglog.pid") > 0; }, 30000));
        int64_t removed_at = file_size(run.copy());
        ASSERT_TRUE(wait_for([&] { return file_size(run.copy()) > removed_at + (1 << 20); }, 60000));
        ASSERT_EQ(0, run.stop_tool()) << run.tool.output();

        std::string out = run.tool.output();
        std::vector<std::string> said = lines_with(out, gone);
        ASSERT_EQ(1u, said.size()) << out;
        std::string next = said[0].substr(said[0].find(gone) + gone.size());
        EXPECT_NE(std::string::npos, out.find("log file(" + next + ")\r\n", at)) << out;
        std::string activity = read_file(run.activity());
        EXPECT_NE(std::string::npos, activity.find("]: " + gone + next + "\n")) << activity;
        EXPECT_EQ(activity.size() - 13, activity.rfind("log stopped!\n"));
        // With the base directory its activity log went too: the new one
        // begins at the removal. Otherwise it names the lost file first.
        files = logged_capture_files(run.activity());
        size_t first_new = what == BASE_DIR ? 0 : 1;
        ASSERT_GT(files.size(), first_new);
        EXPECT_EQ(next, files[first_new]);
        if (first_new) {
            EXPECT_EQ(-1, file_size(files[0]));
        }
        std::string sent = run.sent();
        expect_exact_capture(sent, run.captured());
    }
}

// Waits until the capture has read all the modem's stream (`total` bytes)
// and a moment more: the pseudo-terminal held nothing for 50 ms.
static bool wait_all_read(e2e_run &run, int64_t total)
{
    int fd = open(run.sim.diag.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int quiet = 0;
    bool read = fd >= 0 && wait_for([&] {
        quiet = file_size(run.copy()) >= total && tty_unread(fd) == 0 ? quiet + 1 : 0;
        return quiet >= 5;
    }, 120000);
    if (fd >= 0)
        close(fd);
    return read;
}

// SIGTERM just after the modem vanished for good: on the capture's "port
// lost" line; on diagsim's "vanished"; and with the tool frozen from before
// the vanish until after the signal, so that the hang-up and the signal meet
// it at once. (diagsim goes 300 ms after its reader has taken the last byte;
// a tool frozen later makes that case one of the others.) The capture ends
// cleanly with all the modem sent, and nobody tells a modem that is gone to
// stop.
TEST(Edges, StopJustAfterTheModemVanished)
{
    enum { ON_PORT_LOST, ON_VANISH, FROZEN };
    const int64_t total = 1 << 20;
    for (int when : {ON_PORT_LOST, ON_VANISH, FROZEN}) {
        for (int round = 0; round < 3; round++) {
            SCOPED_TRACE((when == ON_PORT_LOST ? "on port lost" : when == ON_VANISH ? "on the vanish"
                                                                                  : "frozen") +
                         std::string(", round ") + std::to_string(round));
            e2e_run run;
            const std::string link = run.dir.file("modem");
            run.start_sim({"--stream-delay-ms", "0", "--link", link, "--total", std::to_string(total),
                           "--vanish-after-bytes", std::to_string(total)});
            run.start_tool({"-c", sample_cfg, "-p", link, "-d", run.dir.path, "-start"});
            if (when == FROZEN) {
                ASSERT_TRUE(wait_all_read(run, total)) << run.tool.output();
                run.tool.signal(SIGSTOP);
            }
            if (when == ON_PORT_LOST)
                ASSERT_TRUE(run.tool.wait_output("port lost", 120000)) << run.tool.output();
            else
                ASSERT_TRUE(run.sim.proc.wait_output("vanished", 120000)) << run.sim.proc.output();
            run.tool.signal(SIGTERM);
            run.tool.signal(SIGCONT);
            int st = run.tool.wait_exit(30000);
            ASSERT_TRUE(WIFEXITED(st)) << run.tool.output();
            EXPECT_EQ(0, WEXITSTATUS(st)) << run.tool.output();
            std::string out = run.tool.output();
            EXPECT_EQ(std::string::npos, out.find("please open port first!")) << out;
            EXPECT_EQ(std::string::npos, out.find("Log stop error.")) << out;
            std::string activity = read_file(run.activity());
            EXPECT_EQ(activity.size() - 13, activity.rfind("log stopped!\n")) << activity;
            std::string sent = run.sent(), captured = run.captured();
            EXPECT_EQ(sent.size(), captured.size());
            expect_exact_capture(sent, captured);
        }
    }
}
