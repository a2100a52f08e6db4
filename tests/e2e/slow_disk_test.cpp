// Storage that stalls under the real diaglog (harness/slow_disk.h): the port's
// reader never waits for it. A disk that is slow now and then costs nothing;
// one that stalls longer than the stream's ring holds costs exactly the
// bytes that overflowed it, counted and said.
#include <stdio.h>

#include <filesystem>

#include "e2e.h"
#include "harness/procfs.h"
#include "harness/slow_disk.h"

// Every close of a file, every unlink and every tenth write take 200 ms, as
// on a phone's FUSE storage: at 2 MB/s with rotations every 2 MB the port is
// read all along (the tool's own longest unread time is far below a stall),
// the files hold the stream exactly, and nothing is lost.
TEST(SlowDisk, StallsCostNothing)
{
    SKIP_WITHOUT_PRELOAD();
    const long stall_ms = 200;
    const int64_t total = 16000000;
    e2e_run run;
    run.tool_env = slow_disk_env(stall_ms, 0);
    run.start_sim({"--nonblock", "--rate", std::to_string(test_rate(2000000)), "--total", std::to_string(total)});
    run.start_capture({"-s", "2"});
    ASSERT_NO_FATAL_FAILURE(wait_stream_done(run, 300000));
    ASSERT_TRUE(wait_for([&] { return total_size(logged_capture_files(run.activity())) >= (uint64_t)file_size(run.copy()); },
                         120000))
        << run.tool.output();
    ASSERT_EQ(0, run.stop_tool()) << run.tool.output();
    std::string sent = run.sent(), files = run.captured();
    expect_capture_of(sent, files);
    // A file rotates once a write takes it past its 2 MiB, so none holds
    // more than that and one write of at most 64 KiB: what the modem got into
    // the port (less on a loaded machine, where it drops) took at least that
    // many files, each closed on the slow disk.
    const size_t most = (2 << 20) + (64 << 10);
    EXPECT_GE(logged_capture_files(run.activity()).size(), (files.size() + most - 1) / most);
    EXPECT_GT(files.size(), (size_t)(2 << 20)) << "too little stream to rotate";
    capture_summary sum;
    ASSERT_TRUE(parse_capture_summary(run.tool.output(), sum)) << run.tool.output();
    EXPECT_EQ(0u, sum.lost);
    EXPECT_LT(sum.unread_ms, (uint64_t)stall_ms * unread_build_factor()) << run.tool.output();
}

// Writes held while far more than the ring's 32 MiB come: the reader reads
// on, and what the ring could not hold is one loss of a known range of the
// stream, said on the console and in the log's record, and the exit status
// is 1. The files are the stream with exactly that range left out. The modem
// waits for the port here: all 48 MiB go in only because the reader reads on
// (one that waited for the disk would hold the modem up and lose nothing),
// while one that drops would put in less the more loaded the machine is.
TEST(SlowDisk, StallLongerThanTheRingCountsTheOverflow)
{
    SKIP_WITHOUT_PRELOAD();
    const int64_t total = 48 << 20;
    e2e_run run;
    const std::string stall = run.dir.file("stall");
    run.tool_env = slow_disk_env(0, 0, stall);
    run.start_sim({"--rate", std::to_string(test_rate(4000000)), "--total", std::to_string(total)});
    run.start_capture();
    ASSERT_TRUE(wait_for([&] { return total_size(logged_capture_files(run.activity())) > 0; }, 60000));
    ASSERT_TRUE(write_file(stall, "held"));
    ASSERT_NO_FATAL_FAILURE(wait_stream_done(run, 300000));
    unlink(stall.c_str());
    ASSERT_TRUE(run.tool.wait_output("the storage fell behind\r\n", 120000)) << run.tool.output();
    std::string out = run.tool.output();
    size_t at = out.find("capture lost ");
    ASSERT_NE(std::string::npos, at) << out;
    unsigned long long lost = 0, from = 0, to = 0;
    ASSERT_EQ(3, sscanf(out.c_str() + at, "capture lost %llu bytes of the stream at %llu to %llu", &lost, &from, &to))
        << out.substr(at);
    EXPECT_EQ(std::string::npos, out.find("capture lost ", at + 1)) << "more than one loss: " << out.substr(at);
    const uint64_t sent_size = (uint64_t)file_size(run.copy());
    ASSERT_TRUE(wait_for([&] { return total_size(logged_capture_files(run.activity())) >= sent_size - lost; },
                         120000))
        << run.tool.output();
    // Stopped from another shell: the stop says the capture is not whole.
    std::string stop_out;
    const std::string pid = std::to_string(run.tool.pid());
    EXPECT_EQ(1, run_to_end({DIAGLOG_BIN, "-c", sample_cfg, "-d", run.dir.path, "-stop"}, stop_out)) << stop_out;
    EXPECT_NE(std::string::npos,
              stop_out.find("capture process " + pid + " ended with status 1: it could not keep every byte"))
        << stop_out;
    int st = run.tool.wait_exit(30000);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << run.tool.output();
    std::string sent = run.sent(), files = run.captured();
    ASSERT_EQ(to - from, lost);
    ASSERT_LE(to, sent.size());
    EXPECT_GT(lost, 0u);
    // The stream less the lost range (and, as always, but for replies to the
    // last stop requests that came after the capture's last read).
    expect_capture_of(sent.substr(0, from) + sent.substr(to), files);
    capture_summary sum;
    ASSERT_TRUE(parse_capture_summary(run.tool.output(), sum)) << run.tool.output();
    EXPECT_EQ(lost, sum.lost);
    EXPECT_EQ(files.size(), sum.bytes);
    // Every byte read is in the files, or in the range lost.
    EXPECT_EQ(files.size() + lost, sum.read);
    EXPECT_EQ(files.size(), sum.in_files);
    EXPECT_EQ(sum.read, sum.in_files + sum.lost);
    std::vector<std::string> made = logged_capture_files(run.activity());
    std::string record = read_file(made[0].substr(0, made[0].rfind('/') + 1) + "diaglog_record.txt");
    EXPECT_NE(std::string::npos, record.find("]: capture lost " + std::to_string(lost) + " bytes of the stream at " +
                                             std::to_string(from) + " to " + std::to_string(to)))
        << record;
}

// A file system that refuses to unlink the ring's files (a FUSE daemon's
// EIO): the ring cannot delete them, and they stay as they were. Whatever
// it does with them, the summary's bytes in files are the bytes that the
// log's files hold on the disk at the end, and a byte gone from the disk is
// never counted as in the files.
TEST(SlowDisk, RingWhoseUnlinksFailKeepsItsAccountTrue)
{
    SKIP_WITHOUT_PRELOAD();
    const int64_t total = 6 << 20;
    e2e_run run;
    run.tool_env = slow_disk_env(0, 0);
    run.tool_env.push_back("DIAGLOG_TEST_UNLINK_ERRNO=5");
    run.start_sim({"--total", std::to_string(total)});
    run.start_capture({"-n", "2", "-s", "1"});
    ASSERT_TRUE(wait_for([&] { return file_size(run.copy()) >= total; }, 120000)) << run.tool.output();
    ASSERT_TRUE(wait_drained(run.sim.diag, 120000));
    ASSERT_TRUE(run.tool.wait_output("remove log file <", 60000)) << run.tool.output();
    run.stop_tool();
    std::string out = run.tool.output();
    std::vector<std::string> made = logged_capture_files(run.activity());
    ASSERT_GT(made.size(), 2u);
    uint64_t on_disk = 0;
    for (const std::string &f : made)
        if (access(f.c_str(), F_OK) == 0)
            on_disk += (uint64_t)file_size(f);
    capture_summary sum;
    ASSERT_TRUE(parse_capture_summary(out, sum)) << out;
    EXPECT_EQ(on_disk, sum.in_files) << out;
    EXPECT_EQ(sum.read, sum.in_files + sum.ring + sum.with_removed + sum.lost) << out;
}

// The last of the tally "capture lost N bytes in K losses" in `text`, "" when
// it has none.
static std::string last_tally(const std::string &text)
{
    size_t at = text.rfind("capture lost ");
    while (at != std::string::npos && text.find(" losses", at) > text.find('\n', at))
        at = at ? text.rfind("capture lost ", at - 1) : std::string::npos;
    if (at == std::string::npos)
        return "";
    size_t end = text.find(" losses", at) + 7;
    return text.substr(at, end - at);
}

// A card whose flushes fail: the last file's flush fails after the capture
// has ended and tallied its losses. The log's record ends with the same
// tally the console gives at the end, that one's failure counted.
TEST(SlowDisk, FlushesThatFailAreInTheRecordsTally)
{
    SKIP_WITHOUT_PRELOAD();
    e2e_run run;
    run.tool_env = slow_disk_env(0, 300);
    run.tool_env.push_back("DIAGLOG_TEST_SYNC_ERRNO=5");
    run.start_sim({"--rate", std::to_string(test_rate(1000000))});
    run.start_capture();
    ASSERT_TRUE(run.tool.wait_output("log file flush failed", 60000)) << run.tool.output();
    EXPECT_EQ(1, run.stop_tool()) << run.tool.output();
    const std::string out = run.tool.output();
    std::vector<std::string> files = logged_capture_files(run.activity());
    ASSERT_FALSE(files.empty());
    std::string record;
    read_file(files[0].substr(0, files[0].rfind('/')) + "/diaglog_record.txt", record);
    ASSERT_NE("", last_tally(out)) << out;
    EXPECT_EQ(last_tally(out), last_tally(record)) << record << "\n" << out;
}

// A stop whose last flushes take long (a card that takes seconds for an
// fdatasync): the capture is there until they are done, and says so. A
// "-status" asked meanwhile is answered "stopping", with the account the
// summary gave, and a "-stop" from another shell is told the capture stops
// and then how it ended, instead of finding no one and signalling it, which
// would end it at once with its flushes and its exit status cut.
TEST(SlowDisk, StatusAndStopAnsweredWhileTheLastFlushesRun)
{
    SKIP_WITHOUT_PRELOAD();
    e2e_run run;
    const std::string held = run.dir.file("sync-held");
    run.tool_env = slow_disk_env(0, 0, "", held);
    run.start_sim({"--rate", std::to_string(test_rate(1000000))});
    run.start_capture();
    ASSERT_TRUE(wait_for([&] { return total_size(logged_capture_files(run.activity())) > 0; }, 60000));
    // Once the port's reader and the storage thread have ended, only the
    // end of the flushes is left.
    const std::string proc = "/proc/" + std::to_string(run.tool.pid()) + "/status";
    const uint64_t threads = proc_status_value(proc, "Threads");
    ASSERT_TRUE(write_file(held, "held"));
    run.tool.signal(SIGTERM);
    ASSERT_TRUE(run.tool.wait_output("longest unread ", 60000)) << run.tool.output();
    ASSERT_TRUE(wait_for([&] { return proc_status_value(proc, "Threads") == threads - 2; }, 60000))
        << threads << " threads at first";
    capture_summary sum;
    ASSERT_TRUE(parse_capture_summary(run.tool.output(), sum)) << run.tool.output();
    std::string status;
    EXPECT_EQ(0, run_to_end({DIAGLOG_BIN, "-status", "-d", run.dir.path}, status)) << status;
    EXPECT_NE(std::string::npos, status.find("\nstate: stopping\n")) << status;
    EXPECT_NE(std::string::npos, status.find("\nbytes read: " + std::to_string(sum.read) + "\n")) << status;
    child_proc stop;
    ASSERT_TRUE(stop.start({DIAGLOG_BIN, "-c", sample_cfg, "-d", run.dir.path, "-stop"}));
    const std::string pid = std::to_string(run.tool.pid());
    EXPECT_TRUE(stop.wait_output("stopping capture process " + pid, 30000)) << stop.output();
    unlink(held.c_str());
    int st = run.tool.wait_exit(60000);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << run.tool.output();
    EXPECT_EQ(1 << 8, stop.wait_exit(60000)) << stop.output();
    EXPECT_NE(std::string::npos, stop.output().find("capture process " + pid + " ended, every byte kept"))
        << stop.output();
}

// A capture that ended on its own (the modem came back where no file can be
// made: the base directory's name taken by a file) is ending too while its
// flushes run: "-status" by its port says "stopping", not "capturing".
TEST(SlowDisk, CaptureThatEndedOnItsOwnSaysStoppingWhileItsFlushesRun)
{
    SKIP_WITHOUT_PRELOAD();
    e2e_run run;
    const std::string held = run.dir.file("sync-held"), link = run.dir.file("modem");
    run.tool_env = slow_disk_env(0, 0, "", held);
    run.start_sim({"--link", link, "--vanish-after-bytes", std::to_string(1 << 20), "--return-after-ms", "2000",
                   "--stream-delay-ms", "0"});
    run.start_tool({"-c", sample_cfg, "-p", link, "-d", run.dir.path, "-start"});
    ASSERT_TRUE(run.tool.wait_output("port lost, waiting for the modem to come back\r\n", 120000))
        << run.tool.output();
    ASSERT_TRUE(write_file(held, "held"));
    std::error_code error;
    std::filesystem::remove_all(run.base(), error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(write_file(run.base(), "x"));
    ASSERT_TRUE(run.tool.wait_output("capture ended, telling the modem to stop logging\r\n", 120000))
        << run.tool.output();
    std::string status;
    EXPECT_EQ(0, run_to_end({DIAGLOG_BIN, "-status", "-p", link}, status)) << status;
    EXPECT_NE(std::string::npos, status.find("\nstate: stopping\n")) << status;
    unlink(held.c_str());
    int st = run.tool.wait_exit(60000);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st << "\n" << run.tool.output();
}
