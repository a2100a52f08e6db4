// A large capture file removed under a capture, on a file system of its own
// (a tmpfs in a private mount namespace, so that its use is the capture's
// alone). Mounting outside a private namespace would change the host's
// tree, so this runs inside tools/devns as root.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/statvfs.h>

#include <filesystem>

#include "e2e.h"
#include "harness/mount.h"

struct Removal : ::testing::Test {
    void SetUp() override
    {
        if (!getenv("DIAGLOG_DEVNS"))
            GTEST_SKIP() << "runs inside tools/devns (root, private mount namespace)";
    }
};

// Bytes in use on the file system of `path`, -1 when it cannot be asked.
static int64_t disk_used(const std::string &path)
{
    struct statvfs vfs;
    if (statvfs(path.c_str(), &vfs) < 0)
        return -1;
    return (int64_t)(vfs.f_blocks - vfs.f_bfree) * (int64_t)vfs.f_frsize;
}

// Bytes the files below `dir` take on the disk (blocks, reserved room
// included); a file that goes meanwhile counts nothing.
static int64_t taken_below(const std::string &dir)
{
    int64_t sum = 0;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        struct stat st;
        if (lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            sum += (int64_t)st.st_blocks * 512;
    }
    return sum;
}

// Files of `pid` that are open and removed.
static int removed_open_files(pid_t pid)
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    int n = 0;
    for (const std::string &fd : list_dir(fds)) {
        char to[4096];
        ssize_t len = readlink((fds + "/" + fd).c_str(), to, sizeof to - 1);
        if (len > 10 && std::string(to, (size_t)len).rfind(" (deleted)") == (size_t)len - 10)
            n++;
    }
    return n;
}

// The log directory removed under a large file while a modem that never
// waits (as a USB port drops what is not taken at once) streams: the new file
// begins with the removed file's last bytes only (those since the capture
// last found it linked, about a second of stream), the port is read all along
// (the capture's own longest unread time stays short), the removed file's
// space is freed once they are copied and stays free, and the files hold the
// stream from there on exactly. The disk could not hold a copy of the whole
// removed file beside it.
TEST_F(Removal, LargeFileTakesOnlyItsLastBytes)
{
    const int64_t rate = test_rate(500000), large = (8 << 20) / test_slowdown();
    e2e_run run;
    tmpfs_mount disk(run.dir.file("disk"), "size=14m");
    ASSERT_TRUE(disk.mounted) << "mount: errno " << errno;
    const std::string activity = disk.path + "/qxdmlog/trevalon_log.txt";
    run.start_sim({"--nonblock", "--rate", std::to_string(rate), "--stream-delay-ms", "0"});
    run.start_tool({"-c", sample_cfg, "-p", run.sim.diag, "-d", disk.path, "-start"});
    ASSERT_TRUE(run.tool.wait_output("log file(", 60000)) << run.tool.output();
    std::vector<std::string> files = logged_capture_files(activity);
    ASSERT_EQ(1u, files.size()) << read_file(activity);
    const std::string log_dir = files[0].substr(0, files[0].rfind('/') + 1);
    ASSERT_TRUE(wait_for([&] { return file_size(files[0]) >= large; }, 120000)) << run.tool.output();

    // Held open by the test across the removal, so that its size and bytes
    // at the end can be read; let go once the capture has moved on.
    int held = open(files[0].c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_LE(0, held) << errno;
    std::error_code error;
    std::filesystem::remove_all(log_dir, error);
    const std::string gone = "log dir <" + log_dir + "> gone, capture goes on in ";
    bool moved_on = !error && run.tool.wait_output(gone, 30000);
    std::string removed = moved_on ? read_file("/proc/self/fd/" + std::to_string(held)) : "";
    close(held);
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(moved_on) << run.tool.output();
    ASSERT_GE((int64_t)removed.size(), large);

    // The removed file is closed once its last bytes are copied; from then
    // on what is on the disk is what its files hold, and that is far less
    // than the removed file.
    pid_t pid = run.tool.pid();
    ASSERT_TRUE(wait_for([&] { return removed_open_files(pid) == 0; }, 30000)) << run.tool.output();
    std::vector<std::string> after;
    ASSERT_TRUE(wait_for([&] {
        after = logged_capture_files(activity);
        return after.size() == 2 && file_size(after[1]) >= 2 * rate;
    }, 60000)) << run.tool.output();
    int64_t used = disk_used(disk.path), taken = taken_below(disk.path);
    EXPECT_LE(used, taken + (256 << 10)) << "space held by removed files";
    EXPECT_LT(taken, (int64_t)removed.size() / 2) << "the removed file was taken again";

    ASSERT_EQ(0, run.stop_tool()) << run.tool.output();
    std::string sent = run.sent();
    ASSERT_NO_FATAL_FAILURE(expect_port_never_waited(run.tool.output()));
    EXPECT_EQ(0, sent.compare(0, removed.size(), removed)) << "the removed file is not the stream's start";
    size_t from = expect_capture_from(sent, concat_files(logged_capture_files(activity)));
    ASSERT_NE(std::string::npos, from);
    // Its last bytes: no gap after the removed file, and no more than the
    // stream since the check of about a second before (two, on a loaded
    // machine).
    EXPECT_LE(from, removed.size()) << "bytes between the removed file and the next are missing";
    EXPECT_GE((int64_t)from, (int64_t)removed.size() - 2 * rate) << "more than the last bytes were copied";

    // The account, with the removed file's bytes before its last ones.
    std::vector<std::string> present;
    for (const std::string &f : logged_capture_files(activity))
        if (access(f.c_str(), F_OK) == 0)
            present.push_back(f);
    expect_account_after_removal(run.tool.output(), files[0], from, present);
}
