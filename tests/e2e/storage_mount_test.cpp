// The edges of a capture that need file systems of their own: a read-only
// base directory and a full disk, against the real binaries. Mounting
// outside a private namespace would change the host's tree, so this runs
// inside tools/devns as root.
#include <errno.h>

#include <algorithm>

#include "e2e.h"
#include "harness/mount.h"

struct EdgesMount : ::testing::Test {
    void SetUp() override
    {
        if (!getenv("DIAGLOG_DEVNS"))
            GTEST_SKIP() << "runs inside tools/devns (root, private mount namespace)";
    }
};

// A start that cannot write its logs says why in one line and ends with 1
// before it touches the modem: the modem receives nothing.
TEST_F(EdgesMount, ReadOnlyBaseDirectory)
{
    for (bool base_there : {false, true}) {
        SCOPED_TRACE(base_there ? "base directory on a read-only mount" : "-d a read-only mount");
        e2e_run run;
        tmpfs_mount ro(run.dir.file("ro"), "size=1m");
        ASSERT_TRUE(ro.mounted) << "mount: errno " << errno;
        const std::string base = ro.path + "/qxdmlog";
        ASSERT_TRUE(!base_there || mkdir(base.c_str(), 0700) == 0);
        ASSERT_TRUE(ro.read_only()) << "remount: errno " << errno;
        run.start_sim({});
        run.start_tool({"-c", sample_cfg, "-p", run.sim.diag, "-d", ro.path, "-start"});
        int st = run.tool.wait_exit(60000);
        ASSERT_TRUE(WIFEXITED(st)) << run.tool.output();
        EXPECT_EQ(1, WEXITSTATUS(st)) << run.tool.output();
        // Where the base directory is there, the pid record is the first
        // thing that cannot be made in it.
        const std::string said = base_there ? "open pid record <" + base + "/diaglog.pid> failed, errno(30)\r\n"
                                            : "create base dir <" + base + "> failed, errno(30)\r\n";
        std::string out = run.tool.output();
        EXPECT_NE(std::string::npos, out.find(said)) << out;
        EXPECT_EQ(std::string::npos, out.find("Log startted")) << out;
        run.stop_sim();
        EXPECT_TRUE(read_record(run.record()).empty());
    }
}

// The disk fills up under a capture: what is on it is the stream's first
// bytes exactly, every lost byte is counted in the log's own record (its room
// was reserved at the start), the exit status is 1 with the count on the last
// console line, and diagcheck calls the log BAD for it. The same when the
// activity log cannot be written at all (another user planted a directory
// under its name).
TEST_F(EdgesMount, FullDisk)
{
    for (bool activity_ok : {true, false}) {
        SCOPED_TRACE(activity_ok ? "activity log writable" : "activity log planted as a directory");
        e2e_run run;
        tmpfs_mount disk(run.dir.file("disk"), "size=2m");
        ASSERT_TRUE(disk.mounted) << "mount: errno " << errno;
        const std::string base = disk.path + "/qxdmlog", activity_path = base + "/trevalon_log.txt";
        if (!activity_ok) {
            ASSERT_EQ(0, mkdir(base.c_str(), 0700));
            ASSERT_EQ(0, mkdir(activity_path.c_str(), 0755));
        }
        const int64_t total = 4 << 20;
        run.start_sim({"--stream-delay-ms", "0", "--total", std::to_string(total)});
        run.start_tool({"-c", sample_cfg, "-p", run.sim.diag, "-d", disk.path, "-start"});
        ASSERT_TRUE(wait_for([&] { return file_size(run.copy()) >= total; }, 120000)) << run.tool.output();
        ASSERT_TRUE(wait_drained(run.sim.diag, 120000));
        ASSERT_EQ(1, run.stop_tool()) << run.tool.output();

        std::vector<std::string> dirs = list_dir(base);
        dirs.erase(std::remove_if(dirs.begin(), dirs.end(),
                                  [](const std::string &d) { return d.compare(0, 8, "qxdmlog_") != 0; }),
                   dirs.end());
        ASSERT_EQ(1u, dirs.size());
        const std::string log = base + "/" + dirs[0], record_path = log + "/diaglog_record.txt";
        std::vector<std::string> files = logged_capture_files(record_path);
        ASSERT_FALSE(files.empty()) << read_file(record_path);
        if (activity_ok) {
            EXPECT_EQ(files, logged_capture_files(activity_path));
        }
        std::string sent = run.sent(), captured = concat_files(files);
        EXPECT_LT(captured.size(), sent.size());
        EXPECT_GT(captured.size(), 1u << 20);
        EXPECT_EQ(0, sent.compare(0, captured.size(), captured)) << "what is on the disk is not the stream's start";

        // The record: the losses with their bytes, which add up to what is
        // missing from the disk, and the same count at the end.
        std::string record = read_file(record_path);
        const std::string lost = "]: capture lost data in " + files.back() + ": ";
        uint64_t bytes = 0;
        for (size_t at = 0; (at = record.find(lost, at)) != std::string::npos; at += lost.size()) {
            unsigned count = 0;
            int err = 0;
            unsigned long long some = 0;
            EXPECT_EQ(3, sscanf(record.c_str() + at + lost.size(), "%u failed writes, errno(%d), %llu bytes lost",
                                &count, &err, &some))
                << record.substr(at);
            EXPECT_GE(count, 1u);
            EXPECT_EQ(ENOSPC, err);
            bytes += some;
        }
        EXPECT_EQ(sent.size() - captured.size(), bytes) << record;
        const std::string summary = "capture lost " + std::to_string(bytes) + " bytes in ";
        EXPECT_NE(std::string::npos, record.find("]: " + summary)) << record;
        std::string out = run.tool.output();
        size_t last = out.rfind("\r\n", out.size() - 3);
        EXPECT_EQ(0u, out.compare(last == std::string::npos ? 0 : last + 2, summary.size(), summary)) << out;
        EXPECT_EQ(std::string::npos, out.find("neither the log's record")) << out;

        child_proc check;
        spawn_options opt;
        opt.argv = {DIAGCHECK_BIN, log};
        opt.use_pty = false;
        ASSERT_TRUE(check.start(opt));
        int st = check.wait_exit(60000);
        ASSERT_TRUE(WIFEXITED(st)) << check.output();
        EXPECT_EQ(1, WEXITSTATUS(st)) << check.output();
        EXPECT_EQ(0u, check.output().find("BAD: ")) << check.output();
        EXPECT_NE(std::string::npos, check.output().find("the capture recorded losses")) << check.output();
    }
}

// A ring of one file (-n 1) whose file alone fills the disk: the capture
// starts a new file and deletes the full one each time, so the disk ends up
// holding the stream's newest bytes; that is the ring doing its job, not a
// loss (exit 0, no failed write).
TEST_F(EdgesMount, RingOfOneOnAFullDisk)
{
    e2e_run run;
    tmpfs_mount disk(run.dir.file("disk"), "size=3m");
    ASSERT_TRUE(disk.mounted) << "mount: errno " << errno;
    const int64_t total = 10 << 20;
    run.start_sim({"--stream-delay-ms", "0", "--total", std::to_string(total)});
    run.start_tool({"-c", sample_cfg, "-p", run.sim.diag, "-d", disk.path, "-n", "1", "-s", "64", "-start"});
    ASSERT_TRUE(wait_for([&] { return file_size(run.copy()) >= total; }, 120000)) << run.tool.output();
    ASSERT_TRUE(wait_drained(run.sim.diag, 120000));
    ASSERT_EQ(0, run.stop_tool()) << run.tool.output();

    std::string out = run.tool.output();
    std::vector<std::string> made = logged_capture_files(disk.path + "/qxdmlog/trevalon_log.txt"), present;
    for (const std::string &f : made)
        if (access(f.c_str(), F_OK) == 0)
            present.push_back(f);
    ASSERT_GE(made.size(), 3u) << out;
    ASSERT_EQ(1u, present.size()) << out;
    EXPECT_EQ(made.back(), present[0]);
    for (size_t i = 0; i + 1 < made.size(); i++)
        EXPECT_NE(std::string::npos, out.find("removed oldest log file(" + made[i] + ")\r\n")) << out;
    std::string sent = run.sent(), kept = read_file(present[0]);
    EXPECT_GE(kept.size(), 1u << 20);
    ASSERT_LE(kept.size(), sent.size());
    EXPECT_EQ(0, sent.compare(sent.size() - kept.size(), kept.size(), kept)) << "the file left is not the stream's tail";
    EXPECT_EQ(std::string::npos, out.find("failed")) << out;
    EXPECT_EQ(std::string::npos, out.find("capture lost")) << out;
}
