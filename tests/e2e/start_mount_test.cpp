// The start on a disk of its own that is full before it begins: refused in
// one line before the modem is touched. Mounting outside a private namespace
// would change the host's tree, so this runs inside tools/devns as root.
#include <errno.h>
#include <fcntl.h>

#include "e2e.h"
#include "harness/mount.h"

// Fills the disk at `dir` with one file until it takes no more. True when
// it is full.
static bool fill_disk(const std::string &dir)
{
    int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    static const char block[65536] = {0};
    while (write(fd, block, sizeof block) > 0) {
    }
    // The last bytes a page at a time, then what a partial page takes.
    while (write(fd, block, 4096) > 0) {
    }
    bool full = errno == ENOSPC;
    close(fd);
    return full;
}

TEST(StartMount, FullDiskRefusesTheStart)
{
    if (!getenv("DIAGLOG_DEVNS"))
        GTEST_SKIP() << "runs inside tools/devns (root, private mount namespace)";
    e2e_run run;
    tmpfs_mount disk(run.dir.file("disk"), "size=1m");
    ASSERT_TRUE(disk.mounted) << "mount: errno " << errno;
    ASSERT_TRUE(fill_disk(disk.path));
    run.start_sim({"--rate", "100000"});
    std::string out;
    EXPECT_EQ(1, run_to_end({DIAGLOG_BIN, "-c", sample_cfg, "-p", run.sim.diag, "-d", disk.path, "-start"}, out))
        << out;
    EXPECT_NE(std::string::npos, out.find("no room for a log in <" + disk.path + "/qxdmlog>: 0 bytes free, "
                                          "the log's record needs 262144\r\n"))
        << out;
    EXPECT_EQ(std::string::npos, out.find("connecting...")) << out;
    // No log directory, and the modem got nothing.
    EXPECT_EQ(std::vector<std::string>{}, list_dir(disk.path + "/qxdmlog"));
    run.stop_sim();
    EXPECT_TRUE(read_record(run.record()).empty());
}
