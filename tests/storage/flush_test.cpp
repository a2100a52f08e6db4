// Capture files put on stable storage: the flushes are seen through the
// capture's fdatasync seam, by the identity (device, inode) of the file the
// descriptor holds, never by its number.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "capture/capture.h"
#include "harness/inproc.h"
#include "storage/storage_flush.h"
#include "storage/storage_record.h"

typedef std::pair<dev_t, ino_t> file_id;

static std::mutex flushed_lock;
static std::set<file_id> flushed;
static std::atomic<int> flush_hold{0};    // 1: every flush waits until it is 0
static std::atomic<int> flushes_waiting{0};

static int seen_fdatasync(int fd)
{
    struct stat st;
    if (fstat(fd, &st) == 0) {
        std::lock_guard<std::mutex> hold(flushed_lock);
        flushed.insert(file_id(st.st_dev, st.st_ino));
    }
    flushes_waiting++;
    while (flush_hold)
        usleep(1000);
    flushes_waiting--;
    return fdatasync(fd);
}

static bool was_flushed(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) < 0)
        return false;
    std::lock_guard<std::mutex> hold(flushed_lock);
    return flushed.count(file_id(st.st_dev, st.st_ino)) > 0;
}

// Descriptor number to what it leads to, for this process.
static std::map<int, std::string> open_descriptors()
{
    std::map<int, std::string> out;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return out;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(d))
            continue;
        char link[PATH_MAX];
        std::string path = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        out[atoi(e->d_name)] = n > 0 ? std::string(link, (size_t)n) : std::string();
    }
    closedir(d);
    return out;
}

static std::vector<unsigned char> block_of(size_t n, unsigned seed)
{
    std::vector<unsigned char> out(n);
    for (size_t i = 0; i < n; i++)
        out[i] = (unsigned char)(i * 7 + seed);
    return out;
}

struct Flush : ::testing::Test {
    pty_pair modem;
    temp_dir base;
    std::string dir;
    std::thread thread;
    std::unique_ptr<console_capture> console;
    void SetUp() override
    {
        reset_process_state();
        flushed.clear();
        flush_hold = 0;
        capture_sys_fdatasync = seen_fdatasync;
        // Only a test's move makes the two seconds of the current file's
        // flush pass.
        control_ticks = test_ticks_clock;
        dir = base.path + "/log";
        mkdir(dir.c_str(), 0700);
        snprintf(log_dir, sizeof log_dir, "%s/", dir.c_str());
        snprintf(activity_log_path, sizeof activity_log_path, "%s/activity.txt", base.path.c_str());
        ASSERT_EQ(0, serial_open_port(modem.slave_path.c_str()));
    }
    void start()
    {
        console.reset(new console_capture);
        thread = capture_thread_start();
    }
    // The capture and then its stop path, as log control runs them.
    void stop()
    {
        capture_thread_stop(thread);
        storage_flush_end();
        storage_record_close();
    }
    void TearDown() override
    {
        flush_hold = 0;
        stop();
        if (console && HasFailure())
            fprintf(stderr, "%s", console->text().c_str());
        console.reset();
        reset_process_state();
    }
    std::vector<std::string> files() { return logged_capture_files(activity_log_path); }
    std::string record() { return dir + "/" + STORAGE_RECORD_NAME; }
    // One block at a time, each in the files before the next comes, so that
    // each ends a file past a small log_file_size; the clock moved `ticks`
    // after each.
    void send_blocks(unsigned blocks, unsigned ticks)
    {
        for (unsigned seed = 0; seed < blocks; seed++) {
            modem.send(block_of(65536, seed));
            test_ticks += ticks;
            ASSERT_TRUE(wait_for([&] { return total_size(files()) == (seed + 1) * 65536u; }));
        }
    }
};

TEST_F(Flush, RotationFlushesTheClosedFileAndTheStopTheLastOne)
{
    log_file_size = 1000;
    start();
    ASSERT_NO_FATAL_FAILURE(send_blocks(3, 0));
    // The third block's file closed too: a fourth, empty, is current.
    ASSERT_TRUE(wait_for([&] { return files().size() == 4; }));
    std::vector<std::string> made = files();
    ASSERT_TRUE(wait_for([&] { return was_flushed(made[0]) && was_flushed(made[1]) && was_flushed(made[2]); }));
    // The clock has not moved: the current file waits for its interval.
    EXPECT_FALSE(was_flushed(made[3]));
    EXPECT_FALSE(was_flushed(record()));
    stop();
    EXPECT_TRUE(was_flushed(made[3]));
    EXPECT_TRUE(was_flushed(record()));
    EXPECT_EQ(0u, storage_flush_skipped.load());
}

TEST_F(Flush, CurrentFileAndRecordEveryTwoSeconds)
{
    start();
    modem.send(bytes_of({1, 2, 3, 0x7e}));
    ASSERT_TRUE(wait_for([&] { return files().size() == 1 && file_size(files()[0]) == 4; }));
    std::string current = files()[0];
    test_ticks += 2;
    EXPECT_TRUE(wait_for([&] { return was_flushed(current) && was_flushed(record()); }));
    // Bytes after the flush are flushed again at the next interval.
    {
        std::lock_guard<std::mutex> hold(flushed_lock);
        flushed.clear();
    }
    modem.send(bytes_of({4, 5}));
    ASSERT_TRUE(wait_for([&] { return file_size(current) == 6; }));
    test_ticks += 2;
    EXPECT_TRUE(wait_for([&] { return was_flushed(current); }));
}

TEST_F(Flush, FlushStuckInTheDiskNeverStopsTheCapture)
{
    log_file_size = 4096;
    flush_hold = 1;
    start();
    std::vector<unsigned char> sent;
    // Far more closed files than the flusher's queue holds while its first
    // flush hangs.
    for (unsigned seed = 0; seed < 40; seed++) {
        std::vector<unsigned char> block = block_of(65536, seed);
        modem.send(block);
        sent.insert(sent.end(), block.begin(), block.end());
        test_ticks += 1;
    }
    ASSERT_TRUE(wait_for([&] { return total_size(files()) == sent.size(); }));
    // One flush in the disk (the flusher may come to it late), no second.
    EXPECT_TRUE(wait_for([] { return flushes_waiting > 0; }));
    EXPECT_EQ(1, flushes_waiting.load());
    EXPECT_GT(storage_flush_skipped.load(), 0u);
    flush_hold = 0;
    stop();
    std::string joined = concat_files(files());
    EXPECT_TRUE(joined == std::string(sent.begin(), sent.end()));
    std::string said = std::to_string(storage_flush_skipped.load()) +
                       " log files closed without a flush to storage";
    EXPECT_NE(std::string::npos, console->text().find(said + "\r\n")) << console->text();
    EXPECT_NE(std::string::npos, read_file(record()).find(said + "\n"));
}

TEST_F(Flush, EndLeavesNoDescriptorOpen)
{
    std::map<int, std::string> before = open_descriptors();
    int port = serial_fd.load();
    log_file_size = 1000;
    // Rotations and the copies of the current file and the record alike.
    start();
    ASSERT_NO_FATAL_FAILURE(send_blocks(6, 2));
    stop();
    console.reset();
    std::map<int, std::string> after = open_descriptors();
    // The port goes with the capture, both its descriptors (the writes' and
    // the waiting reads'); nothing else may differ.
    std::string node = before[port];
    before.erase(port);
    int gone = 0;
    for (auto it = before.begin(); it != before.end();)
        if (it->second == node && !after.count(it->first)) {
            it = before.erase(it);
            gone++;
        } else {
            ++it;
        }
    EXPECT_EQ(1, gone);
    EXPECT_EQ(before, after);
}

