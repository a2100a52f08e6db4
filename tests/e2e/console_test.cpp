// End to end, the console: a reader that goes away costs the capture nothing.
#include <fcntl.h>

#include "e2e.h"

static size_t lines_in(const std::string &text)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2)
        n++;
    return n;
}

// Starts the usual capture with its standard output on a pipe (stderr stays
// with the harness); `prepare` gets the pipe's write end first. The read end
// goes to `console`.
static void start_on_pipe(e2e_run &run, int *console, void (*prepare)(int))
{
    int ends[2];
    ASSERT_EQ(0, pipe2(ends, O_CLOEXEC));
    if (prepare)
        prepare(ends[1]);
    spawn_options opt;
    opt.argv = {DIAGLOG_BIN, "-c", sample_cfg, "-p", run.sim.diag, "-d", run.dir.path, "-start"};
    opt.cwd = run.dir.path;
    opt.fds = {{ends[1], 1}};
    // As on a phone: the capture thread at real-time priority where this
    // may, so that a loaded test machine is not taken for a stalled capture.
    opt.no_realtime = false;
    std::string error;
    bool started = run.tool.start(opt, &error);
    close(ends[1]);
    if (!started)
        close(ends[0]);
    ASSERT_TRUE(started) << error;
    *console = ends[0];
}

// The console piped into a reader that leaves after the first lines (as
// `| head -n 3` does): the lines reach it as they are printed, and the
// capture goes on and ends cleanly, with every byte, though each later line
// meets a closed pipe.
TEST(Console, ReaderThatLeavesCostsTheCaptureNothing)
{
    const int64_t total = 4 << 20;
    e2e_run run;
    // Some seconds of stream: throughput lines come after the reader left.
    run.start_sim({"--total", std::to_string(total), "--rate", "1000000"});
    int console = -1;
    ASSERT_NO_FATAL_FAILURE(start_on_pipe(run, &console, nullptr));
    std::string head;
    while (lines_in(head) < 3 && read_some(console, head, 60000)) {
    }
    close(console);
    ASSERT_GE(lines_in(head), 3u) << head;
    EXPECT_EQ(0u, head.find("run mode 0\r\n")) << head;

    ASSERT_TRUE(wait_for([&] { return file_size(run.copy()) >= total; }, 120000))
        << file_size(run.copy());
    ASSERT_TRUE(wait_drained(run.sim.diag, 120000));
    ASSERT_EQ(0, run.stop_tool()) << run.tool.output();
    expect_capture_of(run.sent(), run.captured());
    std::string activity = read_file(run.activity());
    EXPECT_EQ(activity.size() - 13, activity.rfind("log stopped!\n")) << activity;
}

// The console on a pipe that nobody reads and that is full from the start
// (the reader took an earlier run's lines, then stopped), while a modem that
// never waits (as a USB port drops what is not taken at once) streams at
// 1 MB/s: the capture takes every byte it is handed, and SIGTERM ends the
// process within its time for the console's last lines, though none of them
// can go out.
TEST(Console, PipeNobodyReadsHoldsUpNothing)
{
    const int64_t total = (6 << 20) / test_slowdown();
    e2e_run run;
    run.start_sim({"--nonblock", "--rate", std::to_string(test_rate(1000000)), "--total", std::to_string(total)});
    int console = -1;
    ASSERT_NO_FATAL_FAILURE(start_on_pipe(run, &console, [](int w) {
        fcntl(w, F_SETPIPE_SZ, 4096);
        fcntl(w, F_SETFL, O_NONBLOCK);
        while (write(w, "earlier\r\n", 9) > 0) {
        }
        fcntl(w, F_SETFL, 0);
    }));
    ASSERT_TRUE(wait_for(
        [&] { return read_file(run.activity()).find("log file: ") != std::string::npos; }, 60000));
    ASSERT_NO_FATAL_FAILURE(wait_stream_done(run));
    run.tool.signal(SIGTERM);
    // Far more than the second the console gets; a stop that waited on the
    // pipe would never end.
    int st = run.tool.wait_exit(20000);
    close(console);
    ASSERT_TRUE(WIFEXITED(st)) << "status " << st;
    EXPECT_EQ(0, WEXITSTATUS(st));
    run.stop_sim();
    // A capture held up by the console would leave the port unread from its
    // first throughput line on, seconds. Its account is in the log's record:
    // the console took none of its last lines.
    std::vector<std::string> files = logged_capture_files(run.activity());
    ASSERT_FALSE(files.empty());
    const std::string record = files[0].substr(0, files[0].rfind('/') + 1) + "diaglog_record.txt";
    ASSERT_NO_FATAL_FAILURE(expect_port_never_waited(read_file(record)));
    expect_capture_of(run.sent(), run.captured());
    std::string activity = read_file(run.activity());
    EXPECT_EQ(activity.size() - 13, activity.rfind("log stopped!\n")) << activity;
}
