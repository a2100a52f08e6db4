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
    int console[2];
    ASSERT_EQ(0, pipe2(console, O_CLOEXEC));
    spawn_options opt;
    opt.argv = {DIAGLOG_BIN, "-c", sample_cfg, "-p", run.sim.diag, "-d", run.dir.path, "-start"};
    opt.cwd = run.dir.path;
    opt.fds = {{console[1], 1}};  // stdout on the pipe, stderr stays with the harness
    std::string error;
    bool started = run.tool.start(opt, &error);
    close(console[1]);
    if (!started)
        close(console[0]);
    ASSERT_TRUE(started) << error;
    std::string head;
    while (lines_in(head) < 3 && read_some(console[0], head, 60000)) {
    }
    close(console[0]);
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
