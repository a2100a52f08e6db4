#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include "e2e.h"
#include "harness/procfs.h"
#include "live/local_socket.h"

// The last five frames the modem received are the stop packets. (Their pauses
// are checked where the writes can be timed; the modem's record stamps a frame
// when a busy modem gets round to it.)
static void expect_stop_packets(const std::vector<record_frame> &frames)
{
    ASSERT_GE(frames.size(), 5u);
    size_t first = frames.size() - 5;
    for (size_t i = 0; i < 5; i++) {
        const record_frame &f = frames[first + i];
        EXPECT_EQ("ok", f.status);
        EXPECT_EQ(hex_bytes(stop_packet_hex[i]), f.raw) << i;
    }
}

// A capture in the middle of a fast stream ends on SIGTERM with every byte the
// modem sent up to the moment the stop switched its stream off.
TEST(Stop, SignalEndsTheCaptureCleanly)
{
    e2e_run run;
    run.start_sim({});
    run.start_capture();
    ASSERT_TRUE(wait_for([&] { return file_size(run.copy()) > (8 << 20); }, 120000));
    auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(0, run.stop_tool()) << run.tool.output();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
    std::string sent = run.sent(), captured = run.captured();
    EXPECT_GT(sent.size(), 8u << 20);
    expect_capture_of(sent, captured);
    expect_stop_packets(read_record(run.record()));
    std::string activity;
    read_file(run.activity(), activity);
    EXPECT_EQ(activity.size() - 13, activity.rfind("log stopped!\n"));
    EXPECT_NE(std::string::npos, run.tool.output().find("Log stopped, dir<"));
    EXPECT_NE(0, access((run.base() + "/diaglog.pid").c_str(), F_OK));
    // The summary counts what the files hold.
    capture_summary sum;
    ASSERT_TRUE(parse_capture_summary(run.tool.output(), sum)) << run.tool.output();
    EXPECT_EQ(captured.size(), sum.bytes);
    EXPECT_EQ(logged_capture_files(run.activity()).size(), sum.files);
    EXPECT_EQ(0u, sum.removed);
    EXPECT_EQ(0u, sum.resets);
    EXPECT_EQ(0u, sum.lost);
    EXPECT_NE(std::string::npos, activity.find("]: captured " + std::to_string(sum.bytes) + " bytes in "));
    // The port's longest unread time goes into the log's record with the
    // summary, not into the activity log.
    std::vector<std::string> files = logged_capture_files(run.activity());
    ASSERT_FALSE(files.empty());
    std::string record = read_file(files[0].substr(0, files[0].rfind('/') + 1) + "diaglog_record.txt");
    EXPECT_NE(std::string::npos, record.find("]: longest unread " + std::to_string(sum.unread_ms) + " ms\n"))
        << record;
    EXPECT_EQ(std::string::npos, activity.find("longest unread")) << activity;
}

// "-stop" from a second process with the same base directory stops the capture.
TEST(Stop, StopModeStopsTheCaptureOfItsBaseDirectory)
{
    e2e_run run;
    run.start_sim({});
    run.start_capture();
    ASSERT_TRUE(wait_for([&] { return file_size(run.copy()) > (4 << 20); }, 120000));
    child_proc stopper;
    ASSERT_TRUE(stopper.start({DIAGLOG_BIN, "-c", sample_cfg, "-d", run.dir.path, "-stop"}));
    int st = stopper.wait_exit(60000);
    ASSERT_TRUE(WIFEXITED(st)) << stopper.output();
    EXPECT_EQ(1, WEXITSTATUS(st)) << stopper.output();
    st = run.tool.wait_exit(30000);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st)) << run.tool.output();
    std::string sent = run.sent(), captured = run.captured();
    expect_capture_of(sent, captured);
    expect_stop_packets(read_record(run.record()));
}

// A copy of build/diaglog at `path`, executable: another file, the same program.
static bool copy_tool(const std::string &path)
{
    std::string program;
    return read_file(DIAGLOG_BIN, program) && write_file(path, program) && chmod(path.c_str(), 0755) == 0;
}

// The tool renamed (as devices often carry it) still stops its own capture:
// what proves the capture is the executable file, not the name.
TEST(Stop, RenamedBinaryStopsItsCapture)
{
    temp_dir bin;
    const std::string renamed = bin.file("diaglog64");
    ASSERT_TRUE(copy_tool(renamed));
    e2e_run run;
    run.start_sim({});
    child_proc capture;
    ASSERT_TRUE(
        capture.start({renamed, "-c", sample_cfg, "-p", run.sim.diag, "-d", run.dir.path, "-start"}));
    ASSERT_TRUE(capture.wait_output("log file(", 60000)) << capture.output();
    child_proc stopper;
    ASSERT_TRUE(stopper.start({renamed, "-c", sample_cfg, "-d", run.dir.path, "-stop"}));
    int st = stopper.wait_exit(60000);
    ASSERT_TRUE(WIFEXITED(st)) << stopper.output();
    EXPECT_EQ(1, WEXITSTATUS(st)) << stopper.output();
    EXPECT_NE(std::string::npos, stopper.output().find("stopping capture process " +
                                                       std::to_string(capture.pid())))
        << stopper.output();
    st = capture.wait_exit(30000);
    ASSERT_TRUE(WIFEXITED(st)) << capture.output();
    EXPECT_EQ(0, WEXITSTATUS(st)) << capture.output();
    expect_stop_packets(read_record(run.record()));
}

// A copy of the tool (another file, so no proof by the executable) run by
// the capture's user stops it through its status channel, found by "-d" or
// by "-p" with another "-d": the kernel names the user at the other end,
// and the capture's own answer names the process.
TEST(Stop, CopyOfTheToolStopsTheCapture)
{
    temp_dir bin;
    const std::string copy = bin.file("diaglog-copy");
    ASSERT_TRUE(copy_tool(copy));
    for (bool by_port : {false, true}) {
        SCOPED_TRACE(by_port ? "by -p" : "by -d");
        e2e_run run;
        run.start_sim({});
        run.start_capture();
        temp_dir elsewhere;
        std::vector<std::string> args = {copy, "-c", sample_cfg, "-d", by_port ? elsewhere.path : run.dir.path};
        if (by_port)
            args.insert(args.end(), {"-p", run.sim.diag});
        args.push_back("-stop");
        std::string out;
        EXPECT_EQ(1, run_to_end(args, out)) << out;
        EXPECT_NE(std::string::npos, out.find("stopping capture process " + std::to_string(run.tool.pid()) + "\r\n"))
            << out;
        EXPECT_NE(std::string::npos,
                  out.find("capture process " + std::to_string(run.tool.pid()) + " ended, every byte kept\r\n"))
            << out;
        const std::string held = "port <" + run.sim.diag + "> is held by the capture of <" + run.base() +
                                 "> (pid " + std::to_string(run.tool.pid()) + ")\r\n";
        EXPECT_EQ(by_port, out.find(held) != std::string::npos) << out;
        int st = run.tool.wait_exit(30000);
        ASSERT_TRUE(WIFEXITED(st)) << run.tool.output();
        EXPECT_EQ(0, WEXITSTATUS(st)) << run.tool.output();
        EXPECT_NE(std::string::npos, run.tool.output().find("stop asked for by process ")) << run.tool.output();
        std::string sent = run.sent(), captured = run.captured();
        expect_capture_of(sent, captured);
        expect_stop_packets(read_record(run.record()));
        EXPECT_TRUE(list_dir(elsewhere.path).empty());
    }
}

// Reads `fd` until the peer closes it, at most 30 s.
static std::string read_to_end(int fd)
{
    std::string got;
    char buf[4096];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0)
            break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    return got;
}

// The stop asked for on the status channel: the capture answers with its
// pid and base directory, says "stopping" to a status asked meanwhile (the
// capture is held still so that the question comes before its end), and
// keeps the stopper's connection until it has ended.
TEST(Stop, AskedOnTheStatusChannel)
{
    e2e_run run;
    run.start_sim({"--rate", "300000"});
    run.start_capture();
    char name[64];
    ASSERT_EQ(0, local_socket_name(name, sizeof name, "status", run.base().c_str()));
    int stopper = local_socket_connect(name);
    ASSERT_GE(stopper, 0) << strerror(errno);
    ASSERT_EQ(5, send(stopper, "stop\n", 5, MSG_NOSIGNAL));
    const std::string first = "stopping: " + std::to_string(run.tool.pid()) + "\nbase dir: " + run.base() + "\n";
    std::string got;
    char buf[256];
    while (got.size() < first.size()) {
        struct pollfd p = {stopper, POLLIN, 0};
        ssize_t n = poll(&p, 1, 30000) > 0 ? read(stopper, buf, first.size() - got.size()) : 0;
        ASSERT_GT(n, 0) << got;
        got.append(buf, (size_t)n);
    }
    EXPECT_EQ(first, got);
    run.tool.signal(SIGSTOP);
    int asker = local_socket_connect(name);
    ASSERT_GE(asker, 0) << strerror(errno);
    ASSERT_EQ(7, send(asker, "status\n", 7, MSG_NOSIGNAL));
    run.tool.signal(SIGCONT);
    std::string status = read_to_end(asker);
    close(asker);
    EXPECT_EQ(0u, status.find("state: stopping\n")) << status;
    EXPECT_EQ("ended: 0\nlosses: 0\n", read_to_end(stopper));
    close(stopper);
    int st = run.tool.wait_exit(30000);
    ASSERT_TRUE(WIFEXITED(st)) << run.tool.output();
    EXPECT_EQ(0, WEXITSTATUS(st)) << run.tool.output();
    std::string sent = run.sent(), captured = run.captured();
    expect_capture_of(sent, captured);
    expect_stop_packets(read_record(run.record()));
}

// "-stop -p" finds the capture by its port even with another "-d": it says
// which capture holds the port and stops it cleanly, as "-stop" does.
TEST(Stop, StopByPortWithAnotherBaseDirectory)
{
    e2e_run run;
    run.start_sim({});
    run.start_capture();
    ASSERT_TRUE(wait_for([&] { return file_size(run.copy()) > (2 << 20); }, 120000));
    temp_dir elsewhere;
    std::string out;
    // Stop mode's status is log stop's result: 1 when it stopped the capture.
    EXPECT_EQ(1, run_to_end({DIAGLOG_BIN, "-c", sample_cfg, "-d", elsewhere.path, "-p", run.sim.diag,
                             "-stop"},
                            out))
        << out;
    EXPECT_NE(std::string::npos, out.find("port <" + run.sim.diag + "> is held by the capture of <" +
                                          run.base() + "> (pid " + std::to_string(run.tool.pid()) +
                                          ")\r\n"))
        << out;
    int st = run.tool.wait_exit(30000);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st)) << run.tool.output();
    std::string sent = run.sent(), captured = run.captured();
    expect_capture_of(sent, captured);
    expect_stop_packets(read_record(run.record()));
    // The other base directory was never made.
    EXPECT_TRUE(list_dir(elsewhere.path).empty());
}

// A modem that stops reading: the configuration fills its port, so the stop
// packets cannot be written either. The capture kept every byte but ends
// with 1 after "Log stop error."; the stop says so, and never that bytes
// were lost.
TEST(Stop, ModemThatCannotBeToldToStop)
{
    e2e_run run;
    std::string cfg = "-- more requests than a modem that reads nothing can hold\n";
    for (int i = 0; i < 20000; i++)
        cfg += "pkt req\n4b 04 0e 00 0d d3 7e\npkt rsp\n";
    const std::string cfg_path = run.dir.file("many.cfg");
    ASSERT_TRUE(write_file(cfg_path, cfg));
    run.start_sim({"--no-read-after", "0"});
    run.start_tool({"-c", cfg_path, "-p", run.sim.diag, "-d", run.dir.path, "-start"});
    ASSERT_TRUE(run.tool.wait_output("log file(", 120000)) << run.tool.output();
    ASSERT_NE(std::string::npos, run.tool.output().find("modem stopped taking requests")) << run.tool.output();
    const std::string pid = std::to_string(run.tool.pid());
    std::string out;
    EXPECT_EQ(1, run_to_end({DIAGLOG_BIN, "-c", sample_cfg, "-d", run.dir.path, "-stop"}, out)) << out;
    int st = run.tool.wait_exit(30000);
    ASSERT_TRUE(WIFEXITED(st)) << run.tool.output();
    EXPECT_EQ(1, WEXITSTATUS(st)) << run.tool.output();
    EXPECT_NE(std::string::npos, run.tool.output().find("Log stop error.\r\n")) << run.tool.output();
    EXPECT_NE(std::string::npos, run.tool.output().find(", 0 bytes lost;")) << run.tool.output();
    EXPECT_NE(std::string::npos,
              out.find("capture process " + pid + " ended with status 1, every byte kept; something else failed, "
                       "such as telling the modem to stop logging (its console says what)\r\n"))
        << out;
    EXPECT_EQ(std::string::npos, out.find("could not keep every byte")) << out;
}

// With no capture running, stop mode says so, opens the port, sends nothing
// and ends with 1.
TEST(Stop, StopModeWithoutACapture)
{
    e2e_run run;
    run.start_sim({});
    run.start_tool({"-c", sample_cfg, "-p", run.sim.diag, "-d", run.dir.path, "-stop"});
    int st = run.tool.wait_exit(60000);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(1, WEXITSTATUS(st));
    std::string out = run.tool.output();
    EXPECT_NE(std::string::npos, out.find("no capture runs in " + run.base() + "\r\n")) << out;
    EXPECT_NE(std::string::npos, out.find("port[" + run.sim.diag + "] connected!\r\n")) << out;
    EXPECT_EQ(std::string::npos, out.find("Log st")) << out;
    run.stop_sim();
    EXPECT_TRUE(read_record(run.record()).empty());
}

// Only the kernel's lock on the record names the capture to stop: a record
// whose id names a live process of ours holding no lock (a program under the
// tool's name, the capture of another base directory) is stale, nobody is
// signalled, and stop mode does what it does without a capture.
TEST(Stop, ForgedRecordSignalsNobody)
{
    e2e_run other;
    other.start_sim({});
    other.start_capture();
    temp_dir bin;
    std::string program;
    ASSERT_TRUE(read_file("/bin/sleep", program));
    ASSERT_TRUE(write_file(bin.file("diaglog"), program));
    chmod(bin.file("diaglog").c_str(), 0755);
    child_proc named;
    ASSERT_TRUE(named.start({bin.file("diaglog"), "60"}));
    for (pid_t pid : {named.pid(), other.tool.pid()}) {
        e2e_run run;
        mkdir(run.base().c_str(), 0700);
        write_file(run.base() + "/diaglog.pid", std::to_string(pid) + "\n");
        run.start_tool({"-c", sample_cfg, "-p", "/nonexistent/port", "-d", run.dir.path, "-stop"});
        int st = run.tool.wait_exit(60000);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(0, WEXITSTATUS(st));
        std::string out = run.tool.output();
        EXPECT_EQ(std::string::npos, out.find("stopping capture process")) << out;
        EXPECT_NE(std::string::npos, out.find("Log stop error.")) << out;
    }
    EXPECT_TRUE(process_running(named.pid()));
    EXPECT_TRUE(process_running(other.tool.pid()));
    ASSERT_TRUE(wait_for([&] { return file_size(other.copy()) > (1 << 20); }, 60000));
    ASSERT_EQ(0, other.stop_tool()) << other.tool.output();
    std::string sent = other.sent(), captured = other.captured();
    expect_capture_of(sent, captured);
}

// A second signal while the stop is under way ends the process at once.
TEST(Stop, SecondSignalEndsAtOnce)
{
    e2e_run run;
    run.start_sim({});
    run.start_capture();
    run.tool.signal(SIGTERM);
    ASSERT_TRUE(run.tool.wait_output("serial opened already!\r\n", 30000)) << run.tool.output();
    run.tool.signal(SIGTERM);
    int st = run.tool.wait_exit(30000);
    ASSERT_TRUE(WIFSIGNALED(st)) << run.tool.output();
    EXPECT_EQ(SIGTERM, WTERMSIG(st));
}


// Waits until the capture has read all the modem's stream (`total` bytes)
// and a moment more: the pseudo-terminal held nothing for 50 ms; or until the
// modem vanished already (a loaded machine may take longer than its 300 ms
// to look), which makes the case one of the others.
static bool wait_all_read(e2e_run &run, int64_t total)
{
    int fd = open(run.sim.diag.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int quiet = 0;
    bool read = wait_for([&] {
        if (run.sim.proc.output().find("vanished") != std::string::npos)
            return true;
        quiet = fd >= 0 && file_size(run.copy()) >= total && tty_unread(fd) == 0 ? quiet + 1 : 0;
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
// cleanly with all the modem sent, nobody tells a modem that is gone to
// stop, and a capture that saw it go says so at its end.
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
            // A modem seen gone: the end says that nothing came since.
            if (when == ON_PORT_LOST) {
                EXPECT_NE(std::string::npos, out.find("\nthe modem was away at the stop: nothing captured since "))
                    << out;
            }
            std::string activity = read_file(run.activity());
            EXPECT_EQ(activity.size() - 13, activity.rfind("log stopped!\n")) << activity;
            std::string sent = run.sent(), captured = run.captured();
            EXPECT_EQ(sent.size(), captured.size());
            expect_capture_of(sent, captured);
        }
    }
}

// A capture whose base directory was moved (an archive made while it runs)
// goes on in it; a second capture then starts in the base directory's old
// name and holds its pid record there. "-stop" and "-status" of that base
// directory are about the capture that runs in it now, not about the one
// that was moved away.
TEST(Stop, MovedBaseDirectoryIsNotTheOneAsked)
{
    e2e_run moved, here;
    moved.start_sim({"--rate", "100000"});
    here.start_sim({"--rate", "100000"});
    moved.start_capture();
    const std::string base = moved.base(), archive = moved.dir.file("archive");
    ASSERT_EQ(0, rename(base.c_str(), archive.c_str()));
    here.start_tool({"-c", sample_cfg, "-p", here.sim.diag, "-d", moved.dir.path, "-start"});
    ASSERT_TRUE(here.tool.wait_output("log file(", 60000)) << here.tool.output();
    std::string out;
    EXPECT_EQ(0, run_to_end({DIAGLOG_BIN, "-status", "-d", moved.dir.path}, out)) << out;
    EXPECT_NE(std::string::npos, out.find("\npid: " + std::to_string(here.tool.pid()) + "\n")) << out;
    EXPECT_EQ(1, run_to_end({DIAGLOG_BIN, "-c", sample_cfg, "-d", moved.dir.path, "-stop"}, out)) << out;
    EXPECT_NE(std::string::npos, out.find("stopping capture process " + std::to_string(here.tool.pid()) + "\r\n"))
        << out;
    EXPECT_TRUE(process_running(moved.tool.pid())) << "the moved capture was stopped";
    for (e2e_run *r : {&here, &moved}) {
        r->tool.signal(SIGTERM);
        r->tool.wait_exit(30000);
        r->stop_sim();
    }
}

// "-status -p" and "-stop -p" while the modem is away after a reset, from
// another working directory (the port named as the capture named it, and by
// a relative path): the capture that waits for that port answers and is the
// one stopped, not "no capture runs", and the stop says how it ended.
TEST(Stop, ByPortWhileTheModemIsAway)
{
    e2e_run run;
    const std::string link = run.dir.file("modem");
    run.start_sim({"--link", link, "--rate", "100000", "--vanish-after-bytes", std::to_string(1 << 18),
                   "--return-after-ms", "600000"});
    run.start_tool({"-c", sample_cfg, "-p", link, "-d", run.dir.path, "-start"});
    ASSERT_TRUE(run.tool.wait_output("port lost, waiting for the modem to come back\r\n", 120000))
        << run.tool.output();
    const std::string pid = std::to_string(run.tool.pid());
    temp_dir elsewhere;
    // The same port as a path from the asker's working directory.
    const size_t cut = run.dir.path.rfind('/');
    ASSERT_EQ(run.dir.path.substr(0, cut), elsewhere.path.substr(0, elsewhere.path.rfind('/')));
    const std::string relative = ".." + run.dir.path.substr(cut) + "/modem";
    struct ask {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> said;
    };
    const ask asks[] = {
        {{"-status", "-p", link}, 0, {"state: waiting for the modem since ", "\npid: " + pid + "\n"}},
        {{"-status", "-p", relative}, 0, {"\npid: " + pid + "\n"}},
        {{"-c", sample_cfg, "-p", link, "-stop"},
         1,
         {"stopping capture process " + pid + "\r\n", "capture process " + pid + " ended, every byte kept\r\n"}},
    };
    int status = -1;
    for (const ask &a : asks) {
        const std::string label = a.args[0] + " " + a.args[2];
        std::string out;
        std::vector<std::string> args = a.args;
        args.insert(args.begin(), DIAGLOG_BIN);
        status = run_to_end(args, out, elsewhere.path);
        EXPECT_EQ(a.status, status) << label << "\n" << out;
        for (const std::string &s : a.said)
            EXPECT_NE(std::string::npos, out.find(s)) << label << "\n" << out;
        EXPECT_EQ(std::string::npos, out.find("no capture runs in")) << label << "\n" << out;
    }
    if (status != 1)
        run.tool.signal(SIGTERM);
    int st = run.tool.wait_exit(30000);
    EXPECT_TRUE(WIFEXITED(st)) << run.tool.output();
}
