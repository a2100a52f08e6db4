// A ring ("-n") on a full disk whose flushes take seconds (harness/slow_disk.h):
// a file the ring deletes gives its room back at once, even while a slow
// flush still holds a copy of its descriptor, so the ring keeps the disk's
// worth of the newest stream instead of deleting file after file for room
// that never comes. Needs its own tmpfs: root, a private mount namespace.
#include <errno.h>

#include "e2e.h"
#include "harness/mount.h"
#include "harness/slow_disk.h"

// Eight files of 1 MiB on a 6 MiB disk, every flush 3 s: the disk fills long
// before the ring does, and each deletion must make room.
TEST(SlowDiskMount, RingOnAFullDiskWithSlowFlushesKeepsItsFiles)
{
    if (!getenv("DIAGLOG_DEVNS"))
        GTEST_SKIP() << "runs inside tools/devns (root, private mount namespace)";
    SKIP_WITHOUT_PRELOAD();
    e2e_run run;
    tmpfs_mount disk(run.dir.file("disk"), "size=6m");
    ASSERT_TRUE(disk.mounted) << "mount: errno " << errno;
    const int64_t total = 14 << 20, mib = 1 << 20;
    run.tool_env = slow_disk_env(0, 3000);
    run.start_sim({"--rate", "2000000", "--total", std::to_string(total)});
    run.start_tool({"-c", sample_cfg, "-p", run.sim.diag, "-d", disk.path, "-n", "8", "-s", "1", "-start"});
    ASSERT_TRUE(run.tool.wait_output("log file(", 60000)) << run.tool.output();
    ASSERT_NO_FATAL_FAILURE(wait_stream_done(run, 300000));
    const std::string activity = disk.path + "/qxdmlog/trevalon_log.txt";
    ASSERT_TRUE(wait_for([&] { return run.tool.output().find("removed oldest log file(") != std::string::npos; },
                         60000))
        << run.tool.output();
    // The stop waits for the flusher, 3 s a file it was given.
    ASSERT_EQ(0, run.stop_tool(180000)) << run.tool.output();
    std::string out = run.tool.output();
    std::vector<std::string> present;
    for (const std::string &f : logged_capture_files(activity))
        if (access(f.c_str(), F_OK) == 0)
            present.push_back(f);
    std::string kept = concat_files(present), sent = run.sent();
    // The disk less the record, the activity log and a last block of slack.
    EXPECT_GE((int64_t)kept.size(), 4 * mib) << out;
    ASSERT_LE(kept.size(), sent.size());
    // The stream's tail, to the end (but for the replies to the last stop
    // requests, which may come after the capture's last read).
    EXPECT_NE(std::string::npos, expect_capture_from(sent, kept)) << "the files left are not the stream's tail";
    capture_summary sum;
    ASSERT_TRUE(parse_capture_summary(out, sum)) << out;
    EXPECT_EQ(0u, sum.lost) << out;
    EXPECT_EQ(std::string::npos, out.find("capture lost")) << out;
}
