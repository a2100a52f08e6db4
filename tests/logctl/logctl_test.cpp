#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "capture/capture.h"
#include "capture/capture_stats.h"
#include "harness/harness.h"
#include "harness/inproc.h"
#include "logctl/answers.h"
#include "logctl/logctl.h"
#include "logctl/logdir.h"
#include "storage/storage_dir.h"

static std::vector<std::vector<unsigned char>> writes;
static std::vector<std::chrono::steady_clock::time_point> write_times;
static int fail_write_at;
static ssize_t recording_write(int fd, const void *buf, size_t len)
{
    if ((int)writes.size() + 1 == fail_write_at) {
        errno = EIO;
        return -1;
    }
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    writes.emplace_back(p, p + len);
    write_times.push_back(std::chrono::steady_clock::now());
    return write(fd, buf, len);
}

struct LogControl : ::testing::Test {
    pty_pair modem;
    temp_dir dir;
    void SetUp() override
    {
        reset_process_state();
        writes.clear();
        write_times.clear();
        fail_write_at = 0;
        serial_sys_write = recording_write;
        serial_port_name = strdup(modem.slave_path.c_str());
        logctl_answer_wait_ms = 0; // nothing answers here
    }
    void TearDown() override
    {
        log_running = 0;
        wait_for([] { return capture_active == 0; });
        reset_process_state();
    }
};

TEST(LogDir, NameFromBaseAndLocalTime)
{
    struct tm t = {};
    t.tm_year = 124, t.tm_mon = 2, t.tm_mday = 5, t.tm_hour = 14, t.tm_min = 7, t.tm_sec = 5;
    char out[1024];
    logctl_name_log_dir(out, sizeof out, "./qxdmlog", &t);
    EXPECT_STREQ("./qxdmlog/qxdmlog_1240205140705/", out);
    t.tm_mon = 0;
    logctl_name_log_dir(out, sizeof out, "/data/logs//qxdmlog", &t);
    EXPECT_STREQ("/data/logs//qxdmlog/qxdmlog_1240005140705/", out);
}

TEST(LogDir, EveryDirectoryAlongThePath)
{
    temp_dir dir;
    struct row {
        std::string base;
        std::vector<std::string> made;
        std::vector<std::string> not_made;
    } rows[] = {
        {dir.path + "/a/qxdmlog", {"/a", "/a/qxdmlog"}, {}},
        {dir.path + "/b//qxdmlog/", {"/b", "/b/qxdmlog"}, {}},
        // A backslash is part of a name: no stray "/c" is made.
        {dir.path + "/c\\d/qxdmlog", {"/c\\d", "/c\\d/qxdmlog"}, {"/c"}},
        {dir.path + "/a/qxdmlog", {"/a/qxdmlog"}, {}},
    };
    for (const row &r : rows) {
        int fd = storage_dir_open_path(r.base.c_str());
        ASSERT_GE(fd, 0) << r.base;
        close(fd);
        for (const std::string &m : r.made) {
            struct stat st;
            ASSERT_EQ(0, stat((dir.path + m).c_str(), &st)) << m;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << m;
            EXPECT_EQ(0700u, st.st_mode & 0777) << m;
        }
        for (const std::string &m : r.not_made)
            EXPECT_NE(0, access((dir.path + m).c_str(), F_OK)) << m;
    }
    // The base directory is never taken through a symlink.
    ASSERT_EQ(0, symlink((dir.path + "/a").c_str(), (dir.path + "/link").c_str()));
    EXPECT_EQ(-1, storage_dir_open_path((dir.path + "/link").c_str()));
    EXPECT_EQ(-1, storage_dir_open_path((dir.path + "/link/").c_str()));
    // On the way to it a symlink of our own (or root's) is followed, one of
    // another user's is not, and nothing is made behind it.
    int fd = storage_dir_open_path((dir.path + "/link/qxdmlog").c_str());
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        close(fd);
    if (geteuid() == 0) {
        ASSERT_EQ(0, lchown((dir.path + "/link").c_str(), 65534, 65534));
        errno = 0;
        EXPECT_EQ(-1, storage_dir_open_path((dir.path + "/link/other").c_str()));
        EXPECT_EQ(ELOOP, errno);
        EXPECT_NE(0, access((dir.path + "/a/other").c_str(), F_OK));
    }
}

// Someone else's directory on the way is swapped again and again with a
// symlink of theirs (renameat2's exchange, in a directory they can write):
// however the swaps fall between our steps, the directory made is never one
// behind their symlink.
TEST(LogDir, SwappedForASymlinkOnTheWayIsNeverFollowed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give the names to another user";
    temp_dir dir;
    const std::string mid = dir.path + "/mid", alt = dir.path + "/alt", behind = dir.path + "/behind";
    ASSERT_EQ(0, mkdir(mid.c_str(), 0777));
    ASSERT_EQ(0, mkdir(behind.c_str(), 0755));
    ASSERT_EQ(0, symlink("behind", alt.c_str()));
    ASSERT_EQ(0, chown(mid.c_str(), 65534, 65534));
    ASSERT_EQ(0, lchown(alt.c_str(), 65534, 65534));
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        while (!done)
            syscall(SYS_renameat2, AT_FDCWD, mid.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE);
    });
    const std::string base = mid + "/qxdmlog", made = behind + "/qxdmlog";
    for (int i = 0; i < 20000 && access(made.c_str(), F_OK) != 0; i++) {
        int fd = storage_dir_open_path(base.c_str());
        if (fd >= 0)
            close(fd);
    }
    done = true;
    swapper.join();
    EXPECT_NE(0, access(made.c_str(), F_OK)) << "a directory was made behind the symlink";
}

TEST(LogDir, LastComponentOfAPath)
{
    struct row {
        const char *path, *leaf;
        size_t len;
    } rows[] = {
        {"/tmp/x/a\\b", "a\\b", 3},  {"/base/qxdmlog_1/", "qxdmlog_1/", 9},
        {"a//b//", "b//", 1},           {"diaglog", "diaglog", 7},
        {"/", "", 0},                   {"", "", 0},
        {"./trevalon_log.txt", "trevalon_log.txt", 16},
    };
    for (const row &r : rows) {
        size_t len = 99;
        EXPECT_STREQ(r.leaf, storage_path_leaf(r.path, &len)) << r.path;
        EXPECT_EQ(r.len, len) << r.path;
    }
}

TEST_F(LogControl, StartCapturesIntoANewLogDirectory)
{
    std::string cfg = dir.path + "/cfg";
    write_file(cfg, "--\npkt req\n4b 04 0e 00 0d d3 7e\npkt rsp\n");
    std::string base = dir.path + "/qxdmlog";
    console_capture console;
    ASSERT_EQ(0, qualcomm_serial_log_start(cfg.c_str(), base.c_str()));
    EXPECT_EQ(1u, log_running.load());
    EXPECT_EQ(base + "/trevalon_log.txt", activity_log_path);
    ASSERT_EQ(0, strncmp(log_dir, (base + "/qxdmlog_").c_str(), base.size() + 9));
    EXPECT_EQ(base.size() + 9 + 14, strlen(log_dir));
    EXPECT_EQ('/', log_dir[strlen(log_dir) - 1]);
    EXPECT_EQ(std::vector<std::vector<unsigned char>>(
                  {bytes_of({0x4b, 0x04, 0x0e, 0x00, 0x0d, 0xd3, 0x7e})}),
              writes);
    std::string out = console.text();
    EXPECT_NE(std::string::npos,
              out.find("------------------------------------------\r\n"
                       "configuration: 1 requests, 0 answered, 0 rejected, 1 unanswered\r\n"
                       "Log startted, config<" + cfg + ">, log dir<" + log_dir + ">\r\n"));
    log_running = 0;
    EXPECT_TRUE(wait_for([] { return capture_active == 0; }));
    // The report's line, written once the reader had the port.
    std::string activity = read_file(activity_log_path);
    EXPECT_NE(std::string::npos, activity.find("]: configuration: 1 requests, 0 answered, 0 rejected, 1 unanswered\n"))
        << activity;
    EXPECT_NE(std::string::npos, activity.find("log stopped!"));
}

TEST_F(LogControl, StartFailures)
{
    std::string base = dir.path + "/qxdmlog";
    std::string missing = dir.path + "/missing.cfg";
    {
        console_capture console;
        EXPECT_EQ(-1, qualcomm_serial_log_start(missing.c_str(), base.c_str()));
        EXPECT_NE(std::string::npos,
                  console.text().find("read configuration file <" + missing +
                                      "> failed, errno(2)!\r\nLog start error.\r\n"));
    }
    EXPECT_EQ(1u, log_running.load());
    EXPECT_EQ(-1, serial_fd.load());
    // The base directory is made before the modem is touched; the failed
    // log's own directory does not stay behind in it.
    EXPECT_EQ(0, rmdir(base.c_str()));
    close(log_base_fd.exchange(-1));

    std::string cfg = dir.path + "/cfg";
    write_file(cfg, "--\npkt req\n7e\npkt rsp\n");
    free(serial_port_name.exchange(strdup("/nonexistent/port")));
    console_capture console;
    EXPECT_EQ(-1, qualcomm_serial_log_start(cfg.c_str(), base.c_str()));
    EXPECT_EQ("no port found at </nonexistent/port>! errno[2]\r\nLog start error.\r\n", console.text());
}

// A log directory name that stays taken (the clock does not move on) fails
// the start with the log directory's own line, before the modem is touched.
TEST_F(LogControl, TakenLogDirectoryFailsTheStart)
{
    control_clock = test_clock;
    std::string cfg = dir.path + "/cfg", base = dir.path + "/qxdmlog";
    write_file(cfg, "--\npkt req\n4b 04 0e 00 0d d3 7e\npkt rsp\n");
    ASSERT_EQ(0, mkdir(base.c_str(), 0700));
    struct tm t;
    control_local_time(&t);
    char name[1024];
    logctl_name_log_dir(name, sizeof name, base.c_str(), &t);
    ASSERT_EQ(0, mkdir(name, 0700));
    console_capture console;
    EXPECT_EQ(-1, qualcomm_serial_log_start(cfg.c_str(), base.c_str()));
    std::string out = console.text();
    EXPECT_EQ("create log dir <" + std::string(name) + "> failed, errno(17)\r\nLog start error.\r\n", out);
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(0, rmdir(name)); // still there, still empty
}

TEST_F(LogControl, StopSendsTheFivePackets)
{
    console_capture quiet;
    ASSERT_EQ(0, serial_find_and_open());
    log_running = 1;
    snprintf(log_dir, sizeof log_dir, "./qxdmlog/qxdmlog_1240205140705/");
    console_capture console;
    EXPECT_EQ(1, qualcomm_serial_log_stop());
    EXPECT_EQ("serial opened already!\r\nLog stopped, dir<./qxdmlog/qxdmlog_1240205140705/>.\r\n",
              console.text());
    std::vector<std::vector<unsigned char>> expect;
    std::vector<unsigned char> wire;
    for (const char *hex : stop_packet_hex) {
        expect.push_back(hex_bytes(hex));
        wire.insert(wire.end(), expect.back().begin(), expect.back().end());
    }
    EXPECT_EQ(expect, writes);
    EXPECT_EQ(wire, modem.receive());
    for (size_t i = 1; i < write_times.size(); i++)
        EXPECT_GE(write_times[i] - write_times[i - 1], std::chrono::milliseconds(100));
    EXPECT_EQ(0u, log_running.load());
    EXPECT_EQ(-1, serial_fd.load());
}

TEST_F(LogControl, StopFailsAtTheThirdPacket)
{
    log_running = 1;
    fail_write_at = 3;
    console_capture console;
    EXPECT_EQ(0, qualcomm_serial_log_stop());
    EXPECT_EQ(2u, writes.size());
    EXPECT_NE(std::string::npos, console.text().find("write error! errno[5]\r\nLog stop error.\r\n"));
    EXPECT_EQ(1u, log_running.load());
    EXPECT_EQ(-1, serial_fd.load());
}

TEST_F(LogControl, StopWithoutALogSendsNothing)
{
    console_capture console;
    EXPECT_EQ(1, qualcomm_serial_log_stop());
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(std::string::npos, console.text().find("Log st"));
    EXPECT_EQ(-1, serial_fd.load());

    free(serial_port_name.exchange(strdup("/nonexistent/port")));
    console_capture none;
    EXPECT_EQ(0, qualcomm_serial_log_stop());
    EXPECT_EQ("no port found at </nonexistent/port>! errno[2]\r\nLog stop error.\r\n", none.text());
}

// The modem streams as soon as the configuration went out. Its ring is made
// before the port is opened; a ring that could not be had then is made by
// the capture thread with the modem streaming, and the time until the first
// read counts as unread in the capture's own account. The allocation seam
// fails the first time and makes the second slowly (touching 32 MiB of
// pages takes tens of milliseconds on a phone): the modem's bytes wait in
// the port meanwhile.
static const pty_pair *held_modem;
static std::atomic<int> held_unread{-1}, rings_before_port{0};
static const useconds_t held_us = 300000;
static void *ring_made_slowly(size_t len)
{
    if (len != capture_stream_size)
        return malloc(len);
    if (serial_fd.load() < 0) {
        rings_before_port++;
        return nullptr;
    }
    if (held_unread.load() < 0) {
        held_modem->send(std::vector<unsigned char>(1000, 0x5a));
        // In the port first (a loaded machine moves them late), then left.
        bool there = wait_for([] { return held_modem->unread() == 1000; });
        usleep(held_us);
        held_unread = there && held_modem->unread() == 1000 ? 1 : 0;
    }
    return malloc(len);
}

TEST_F(LogControl, UnreadTimeAfterThePlaybackIsCounted)
{
    std::string cfg = dir.path + "/cfg";
    write_file(cfg, "--\npkt req\n4b 04 0e 00 0d d3 7e\npkt rsp\n");
    std::string base = dir.path + "/qxdmlog";
    held_modem = &modem;
    held_unread = -1;
    rings_before_port = 0;
    capture_sys_malloc = ring_made_slowly;
    std::string out;
    int started;
    {
        console_capture console;
        started = qualcomm_serial_log_start(cfg.c_str(), base.c_str());
        if (started == 0)
            wait_for([&] { return total_size(logged_capture_files(activity_log_path)) == 1000; });
        log_running = 0;
        wait_for([] { return capture_active == 0; });
        out = console.text();
    }
    ASSERT_EQ(0, started) << out;
    EXPECT_EQ(1, rings_before_port.load()) << "the ring was not made before the port was opened";
    EXPECT_EQ(0, capture_active.load());
    EXPECT_EQ(std::string(1000, 0x5a), concat_files(logged_capture_files(activity_log_path))) << out;
    ASSERT_EQ(1, held_unread.load()) << "the modem's bytes were not left in the port";
    // The bytes sat in the port, unread, for the whole of the seam's wait.
    EXPECT_GE(capture_longest_unread_ms.load(), (uint64_t)(held_us / 1000)) << out;
}
