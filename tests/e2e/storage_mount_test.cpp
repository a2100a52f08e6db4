// The edges of a capture that need file systems of their own: a read-only
// base directory and a full disk, against the real binaries. Mounting
// outside a private namespace would change the host's tree, so this runs
// inside tools/devns as root.
#include <errno.h>
#include <fcntl.h>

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

// A base directory that user nobody made on a tmpfs (a file system with
// real owners) is refused by root's start with its one line, exit 1, before
// the modem is touched; nothing is made in it.
TEST_F(EdgesMount, ForeignBaseDirectoryOnTmpfs)
{
    e2e_run run;
    tmpfs_mount disk(run.dir.file("disk"), "size=1m,mode=0777");
    ASSERT_TRUE(disk.mounted) << "mount: errno " << errno;
    const std::string base = disk.path + "/qxdmlog";
    chmod(run.dir.path.c_str(), 0755); // so that nobody reaches the disk
    pid_t pid = fork();
    if (pid == 0)
        _exit(become_nobody() && mkdir(base.c_str(), 0777) == 0 ? 0 : 1);
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "nobody could not make " << base;
    run.start_sim({});
    run.start_tool({"-c", sample_cfg, "-p", run.sim.diag, "-d", disk.path, "-start"});
    st = run.tool.wait_exit(60000);
    ASSERT_TRUE(WIFEXITED(st)) << run.tool.output();
    EXPECT_EQ(1, WEXITSTATUS(st)) << run.tool.output();
    std::string out = run.tool.output();
    EXPECT_NE(std::string::npos, out.find("base dir <" + base + "> belongs to another user (uid 65534), refused\r\n"))
        << out;
    EXPECT_TRUE(list_dir(base).empty());
    run.stop_sim();
    EXPECT_TRUE(read_record(run.record()).empty()) << "the modem was configured";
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
    // The stream's tail, to the end (but for the replies to the last stop
    // requests, which may come after the capture's last read).
    EXPECT_NE(std::string::npos, expect_capture_from(sent, kept)) << "the file left is not the stream's tail";
    EXPECT_EQ(std::string::npos, out.find("failed")) << out;
    EXPECT_EQ(std::string::npos, out.find("capture lost")) << out;
}

// How often `what` stands in `text`.
static size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        n++;
    return n;
}

// Files that take every inode left on the disk at `dir`; removed when this goes.
struct inode_filler {
    std::vector<std::string> names;
    explicit inode_filler(const std::string &dir)
    {
        for (int i = 0;; i++) {
            std::string name = dir + "/inode" + std::to_string(i);
            int fd = open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            if (fd < 0)
                break;
            close(fd);
            names.push_back(name);
        }
        EXPECT_EQ(ENOSPC, errno);
    }
    void release()
    {
        for (const std::string &n : names)
            unlink(n.c_str());
        names.clear();
    }
    ~inode_filler() { release(); }
};

// The inodes used up right after the first file: no next file can be made.
// The failure is said once, on the console and in the log's record. With
// "-n 3 -s 1" the ring's bound holds: the file stops at two files' worth, so
// that the next one fits beside it, and what does not fit is lost, said and
// counted (exit status 1). Without "-n" the file grows on and nothing is lost.
// Either way the next file comes once an inode is free again.
TEST_F(EdgesMount, RotationThatKeepsFailing)
{
    for (bool ring : {true, false}) {
        SCOPED_TRACE(ring ? "-n 3" : "no -n");
        e2e_run run;
        tmpfs_mount disk(run.dir.file("disk"), "size=64m,nr_inodes=64");
        ASSERT_TRUE(disk.mounted) << "mount: errno " << errno;
        const std::string base = disk.path + "/qxdmlog";
        run.start_sim({"--nonblock", "--rate", std::to_string(test_rate(500000))});
        std::vector<std::string> args = {"-c", sample_cfg, "-p", run.sim.diag, "-d", disk.path, "-s", "1"};
        if (ring)
            args.insert(args.end(), {"-n", "3"});
        args.push_back("-start");
        run.start_tool(args);
        ASSERT_TRUE(run.tool.wait_output("log file(", 60000)) << run.tool.output();
        inode_filler filler(disk.path);
        std::vector<std::string> files = logged_capture_files(base + "/trevalon_log.txt");
        ASSERT_EQ(1u, files.size()) << "a second file came before the inodes were used up";
        const std::string failed = "create log file failed, errno(28), capture goes on in " + files[0];
        ASSERT_TRUE(run.tool.wait_output(failed + "\r\n", 60000)) << run.tool.output();
        const int64_t mib = 1 << 20;
        if (ring) {
            ASSERT_TRUE(run.tool.wait_output("write to capture file failed ", 60000)) << run.tool.output();
            EXPECT_EQ(2 * mib, file_size(files[0]));
        } else {
            ASSERT_TRUE(wait_for([&] { return file_size(files[0]) > 3 * mib; }, 60000)) << run.tool.output();
        }
        filler.release();
        ASSERT_TRUE(wait_for([&] { return logged_capture_files(base + "/trevalon_log.txt").size() >= 2; }, 60000))
            << run.tool.output();
        int64_t free_at = file_size(run.copy());
        ASSERT_TRUE(wait_for([&] { return file_size(run.copy()) > free_at + mib; }, 60000));
        EXPECT_EQ(ring ? 1 : 0, run.stop_tool()) << run.tool.output();
        std::string out = run.tool.output();
        std::string log = files[0].substr(0, files[0].rfind('/') + 1);
        std::string record = read_file(log + "diaglog_record.txt");
        EXPECT_EQ(1u, count_of(out, failed + "\r\n")) << out;
        EXPECT_EQ(1u, count_of(record, "]: " + failed + "\n")) << record;
        files = logged_capture_files(log + "diaglog_record.txt");
        run.stop_sim();
        // What could not be written is the capture's loss, counted; what
        // it read meanwhile it read in time.
        ASSERT_NO_FATAL_FAILURE(expect_port_never_waited(out, ring));
        if (!ring) {
            EXPECT_EQ(std::string::npos, out.find("write to capture file failed")) << out;
            expect_capture_of(run.sent(), concat_files(files));
            continue;
        }
        // The ring: never more on the disk than three files' worth (each
        // may pass the size by a last block), and the losses in the record
        // come to what the last console line says.
        EXPECT_LE(total_size(files), (uint64_t)(4 * mib)) << record;
        EXPECT_NE(std::string::npos, record.find("errno(28), ")) << record;
        size_t last = out.rfind("capture lost ");
        ASSERT_NE(std::string::npos, last) << out;
        EXPECT_EQ(out.size(), out.find("\r\n", last) + 2) << out;
        EXPECT_NE(std::string::npos, record.find("]: " + out.substr(last, out.size() - last - 2))) << record;
    }
}

// The modem resets while the disk has no inode left: the first file after
// its return cannot be made. That is no first file of the log: the capture
// must go on as at a rotation that cannot create (one line, tried again),
// and take the modem's stream into a new file once an inode is free again,
// not end the whole capture for a room that comes back a moment later.
TEST_F(EdgesMount, FileAfterTheModemsReturnThatCannotBeMadeAtFirst)
{
    e2e_run run;
    tmpfs_mount disk(run.dir.file("disk"), "size=64m,nr_inodes=64");
    ASSERT_TRUE(disk.mounted) << "mount: errno " << errno;
    const std::string link = run.dir.file("modem"), base = disk.path + "/qxdmlog";
    run.start_sim({"--link", link, "--rate", std::to_string(test_rate(300000)), "--vanish-after-bytes",
                   std::to_string(1 << 20), "--return-after-ms", "3000"});
    run.start_tool({"-c", sample_cfg, "-p", link, "-d", disk.path, "-start"});
    ASSERT_TRUE(run.tool.wait_output("port lost, waiting for the modem to come back\r\n", 120000))
        << run.tool.output();
    inode_filler filler(disk.path);
    ASSERT_TRUE(run.tool.wait_output("port back, capture goes on\r\n", 120000)) << run.tool.output();
    ASSERT_TRUE(run.tool.wait_output("create log file failed, errno(28), capture waits for room", 60000))
        << run.tool.output();
    filler.release();
    // Room again: the stream after the return reaches a second file.
    bool second = wait_for(
        [&] {
            std::vector<std::string> made = logged_capture_files(base + "/trevalon_log.txt");
            for (size_t i = 1; i < made.size(); i++)
                if (file_size(made[i]) > 0)
                    return true;
            return false;
        },
        30000);
    EXPECT_TRUE(second) << "no file after the return once an inode was free\n" << run.tool.output();
    EXPECT_EQ(std::string::npos, run.tool.output().find("capture ended, telling the modem to stop logging"))
        << run.tool.output();
    ASSERT_EQ(0, run.stop_tool()) << run.tool.output();
    // The stream waited in its ring meanwhile: the files the activity log
    // names hold all of it, and the refusal was said once, however many
    // seconds it was tried again.
    const std::string out = run.tool.output();
    expect_capture_of(run.sent(), concat_files(logged_capture_files(base + "/trevalon_log.txt")));
    size_t said = 0;
    for (size_t at = 0; (at = out.find("create log file failed", at)) != std::string::npos; at++)
        said++;
    EXPECT_EQ(1u, said) << out;
}

// A rotation refused once (no inode for a second), in a ring of "-n 4" that
// holds only its first file: that file grows a little past its size while
// the creation is tried again, and counts as what it took. The ring must
// not delete it while fewer than four files are there: it held under
// two files' worth, not the three that the ring allowed it.
TEST_F(EdgesMount, RotationRefusedOnceKeepsTheRingsFiles)
{
    e2e_run run;
    tmpfs_mount disk(run.dir.file("disk"), "size=64m,nr_inodes=64");
    ASSERT_TRUE(disk.mounted) << "mount: errno " << errno;
    const std::string base = disk.path + "/qxdmlog", activity = base + "/trevalon_log.txt";
    run.start_sim({"--rate", std::to_string(test_rate(300000))});
    run.start_tool({"-c", sample_cfg, "-p", run.sim.diag, "-d", disk.path, "-s", "1", "-n", "4", "-start"});
    ASSERT_TRUE(run.tool.wait_output("log file(", 60000)) << run.tool.output();
    std::vector<std::string> files;
    {
        inode_filler filler(disk.path);
        files = logged_capture_files(activity);
        ASSERT_EQ(1u, files.size()) << "a second file came before the inodes were used up";
        ASSERT_TRUE(run.tool.wait_output("create log file failed, errno(28), capture goes on in " + files[0], 60000))
            << run.tool.output();
        // Held a little longer than the retry's second, so that the file
        // takes a block or more past its size.
        const int64_t at = file_size(files[0]);
        ASSERT_TRUE(wait_for([&] { return file_size(files[0]) >= at + (64 << 10); }, 60000));
        usleep(1200000);
    }
    // Three files in all: the first one, grown, is still one of them.
    ASSERT_TRUE(wait_for([&] { return logged_capture_files(activity).size() >= 3; }, 120000)) << run.tool.output();
    const int64_t mib = 1 << 20;
    ASSERT_LT(file_size(files[0]), 2 * mib) << "grown to two files' worth: choose a slower rate";
    EXPECT_EQ(std::string::npos, run.tool.output().find("removed oldest log file(" + files[0] + ")"))
        << "deleted with " << logged_capture_files(activity).size() << " of 4 files made\n"
        << run.tool.output();
    run.stop_tool();
}

// A disk out of inodes right after the log directory: neither the record nor
// the activity log can be made, and the console's one line about it names
// that cause, not the record that is missing because of it.
TEST_F(EdgesMount, OutOfInodesSaysWhyNothingIsRecorded)
{
    e2e_run run;
    // The root, the base directory, the pid record and the log directory.
    tmpfs_mount disk(run.dir.file("disk"), "size=2m,nr_inodes=4");
    ASSERT_TRUE(disk.mounted) << "mount: errno " << errno;
    run.start_sim({});
    run.start_tool({"-c", sample_cfg, "-p", run.sim.diag, "-d", disk.path, "-start"});
    int st = run.tool.wait_exit(60000);
    ASSERT_TRUE(WIFEXITED(st)) << run.tool.output();
    EXPECT_EQ(1, WEXITSTATUS(st)) << run.tool.output();
    std::string out = run.tool.output();
    const std::string neither = "neither the log's record nor the activity log can be written, errno(";
    size_t at = out.find(neither);
    ASSERT_NE(std::string::npos, at) << out;
    EXPECT_EQ(ENOSPC, atoi(out.c_str() + at + neither.size())) << out;
    run.stop_sim();
}
