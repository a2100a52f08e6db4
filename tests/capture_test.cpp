/*
 * Runs the capture thread against a pseudo-terminal that plays the modem and compares the bytes
 * sent with the capture files, the activity log and the console text. The fixture opens the slave
 * side as the serial port and sets the process-wide variables the thread reads. A test then swaps
 * in its clock, write or malloc hook, calls start(), feeds the master side and joins the thread
 * before it looks at the files. Because the thread works on globals, whatever a test changes has
 * to be set before start(), apart from the fake time, which one test moves on during the run.
 */
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "capture/capture.h"
#include "capture/capture_file.h"
#include "logctl/logctl.h"
#include "test_util.h"

// Full paths of the capture files in name order; a directory that cannot be opened gives an empty
// list. The match is on ".qmdl" anywhere in the name.
static std::vector<std::string> capture_files(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    for (struct dirent *e; (e = readdir(d));)
        if (strstr(e->d_name, ".qmdl"))
            names.push_back(dir + "/" + e->d_name);
    closedir(d);
    // readdir gives no useful order. The stamps in the names have a fixed width, so sorting by
    // name is sorting by time, which the joining of the files below relies on.
    std::sort(names.begin(), names.end());
    return names;
}

struct Capture : ::testing::Test {
    pty_pair modem;
    temp_dir base;
    std::string dir;
    std::thread thread;
    void SetUp() override
    {
        reset_process_state();
        // File names and activity stamps are made from local time; with UTC the expected strings
        // hold on any machine.
        setenv("TZ", "UTC", 1);
        tzset();
        dir = base.path + "/log";
        mkdir(dir.c_str(), 0700);
        // The trailing slash matters: the expected file names are this text with the stamp
        // directly behind it.
        snprintf(log_dir, sizeof log_dir, "%s/", dir.c_str());
        snprintf(activity_log_path, sizeof activity_log_path, "%s/activity.txt", base.path.c_str());
        console_capture quiet;
        // A fatal failure here skips the test body but not TearDown, which then finds no thread to
        // join.
        ASSERT_EQ(0, serial_open_port(modem.slave_path.c_str()));
        // Set here and not in start(), so that a test can clear it before the thread exists.
        log_running = 1;
    }
    void start()
    {
        // Set before the thread is created: a thread that ends at once leaves 0 here, and a later
        // store would put the 1 back.
        capture_active = 1;
        thread = std::thread(log_thread, nullptr);
    }
    void stop()
    {
        log_running = 0;
        thread.join();
    }
    void TearDown() override
    {
        // A failed ASSERT leaves the test body with the thread still running, and destroying a
        // joinable std::thread ends the process. Tests that joined it themselves skip this.
        if (thread.joinable())
            stop();
        // After the join, because the thread uses the same globals.
        reset_process_state();
    }
    std::string activity() { return read_file(activity_log_path); }
};

// Test data in which a lost or repeated block shows. i * 31 alone repeats after 256 bytes; i >> 12
// adds one more for each 4096. With seed 7, byte 0 is 7, byte 1 is 38 and byte 4096 is 8. The
// whole repeats after 1 MiB, so there the length has to tell.
static std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 31 + seed + (i >> 12)) & 0xff);
    return s;
}

TEST_F(Capture, EveryByteReachesTheFilesInOrder)
{
    // In bytes. The 3 MiB below are sent as 48 pieces of 64 KiB, 40 ms apart, which is about 1.9
    // seconds.
    log_file_size = 200000;
    std::string data = pattern(3 << 20, 7);
    console_capture console;
    start();
    // Fed over about two seconds so that the clock's second changes and the
    // files rotate.
    for (size_t off = 0; off < data.size(); off += 65536) {
        modem.send(std::vector<unsigned char>(data.begin() + off,
                                              data.begin() + std::min(off + 65536, data.size())));
        usleep(40000);
    }
    // Gives the thread time to take what the terminal still holds before it is told to stop.
    usleep(200000);
    stop();
    std::vector<std::string> files = capture_files(dir);
    ASSERT_GE(files.size(), 2u);
    std::string joined;
    for (size_t i = 0; i < files.size(); i++) {
        std::string part = read_file(files[i]);
        if (i + 1 < files.size()) {
            // A file is left for the next one when it has passed the limit; the last file may have
            // any size.
            EXPECT_GT(part.size(), (size_t)log_file_size) << files[i];
        }
        joined += part;
    }
    // Compared as a bool so that a mismatch prints two sizes and not megabytes of data.
    EXPECT_TRUE(joined == data) << "captured " << joined.size() << " of " << data.size();
    EXPECT_EQ(0, serial_opened.load());
    EXPECT_EQ(0, capture_active.load());
}

TEST_F(Capture, NamesActivityLinesAndTail)
{
    control_clock = test_clock;
    test_now = 1709647629; // 5 March 2024 14:07:09 UTC
    console_capture console;
    start();
    modem.send(bytes_of({1, 2, 3, 0x7e}));
    // The stamp is made of raw struct tm fields: year 124 is 2024 - 1900, and month 02 is March,
    // counted from 0.
    std::string name = dir + "/1240205140709.qmdl";
    // The console line tells that the file is open; the pause after it lets the four bytes be read
    // before the stop.
    ASSERT_TRUE(eventually([&] { return console.text().find("log file(") != std::string::npos; }));
    usleep(100000);
    stop();
    // Fewer than 64 KiB were pending: they are written at the stop.
    EXPECT_EQ(std::string("\x01\x02\x03\x7e"), read_file(name));
    EXPECT_EQ("[124/02/05/ 14:07:09]: log started!\n"
              "[124/02/05/ 14:07:09]: log file: " + name + "\n"
              "[124/02/05/ 14:07:09]: log stopped!\n",
              activity());
    // Console lines end in CR LF, those of the activity log in LF alone.
    EXPECT_EQ("log file(" + name + ")\r\n", console.text());
}

TEST_F(Capture, TakenNameIsNeverOverwritten)
{
    control_clock = test_clock;
    test_now = 946684800; // 1 January 2000 00:00:00 UTC
    std::string taken = dir + "/1000001000000.qmdl";
    // Takes the name the pinned clock leads to, so the capture has to move on to the suffix _1.
    write_file(taken, "earlier");
    console_capture console;
    start();
    modem.send(bytes_of({9, 9}));
    ASSERT_TRUE(eventually([&] { return console.text().find("log file(") != std::string::npos; }));
    usleep(100000);
    stop();
    EXPECT_EQ("earlier", read_file(taken));
    EXPECT_EQ(std::string("\x09\x09"), read_file(dir + "/1000001000000_1.qmdl"));
    EXPECT_NE(std::string::npos, activity().find("log file: " + dir + "/1000001000000_1.qmdl\n"));
}

TEST_F(Capture, StoppedBeforeTheFirstPass)
{
    // Cleared before the thread starts: it still writes both activity lines and releases the port,
    // but makes no file.
    log_running = 0;
    start();
    thread.join();
    EXPECT_TRUE(capture_files(dir).empty());
    std::string lines = activity();
    EXPECT_NE(std::string::npos, lines.find("log started!\n"));
    EXPECT_NE(std::string::npos, lines.find("log stopped!\n"));
    EXPECT_EQ(-1, serial_fd.load());
}

TEST_F(Capture, MissingDirectory)
{
    // Replaces the path from SetUp. The activity log lies in the base directory, which exists, so
    // its lines can still be written.
    snprintf(log_dir, sizeof log_dir, "%s/missing/", base.path.c_str());
    console_capture console;
    start();
    thread.join();
    EXPECT_EQ("create log file failed, errno(2).\r\n", console.text());
    std::string lines = activity();
    size_t started = lines.find("log started!"), file = lines.find("log file: "),
           stopped = lines.find("log stopped!");
    // npos is the largest size_t, so a missing "started" or "file" line fails a comparison by
    // itself; a missing "stopped" line would pass and needs its own check.
    EXPECT_TRUE(started < file && file < stopped && stopped != std::string::npos) << lines;
    // The thread ended by itself on the error and left the run flag as it was.
    EXPECT_EQ(1u, log_running.load());
    EXPECT_EQ(-1, serial_fd.load());
    EXPECT_EQ(0, capture_active.load());
}

// Stands in for write(): each call fails with ENOSPC, which is 28 on Linux.
static ssize_t full_disk(int, const void *, size_t)
{
    errno = ENOSPC;
    return -1;
}

TEST_F(Capture, ThroughputAndFailedWrites)
{
    control_clock = test_clock;
    test_now = 1000;
    capture_sys_write = full_disk;
    console_capture console;
    start();
    // The thread has to be running at time 1000 before the clock moves, or the first interval
    // would not be 3 seconds.
    ASSERT_TRUE(eventually([&] { return console.text().find("log file(") != std::string::npos; }));
    usleep(50000);
    test_now = 1003;
    ASSERT_TRUE(eventually([&] { return console.text().find("B/S") != std::string::npos; }));
    EXPECT_NE(std::string::npos, console.text().find("recvd(0), tick(3), 0B/S\r\n"));
    // One block: written (and failing) as one write however it is read.
    modem.send(std::vector<unsigned char>(65536, 0x55));
    // The block must be counted before the clock jumps to 1006, so that it falls into the second
    // interval: 65536 / 3 gives 21845 in whole numbers.
    usleep(200000);
    test_now = 1006;
    // Waits for "failed", since "B/S" is already on the console from the first report.
    ASSERT_TRUE(eventually([&] { return console.text().find("failed") != std::string::npos; }));
    stop();
    std::string out = console.text();
    EXPECT_NE(std::string::npos, out.find("recvd(65536), tick(3), 21845B/S\r\n"
                                          "write to capture file failed 1 times, errno(28).\r\n"))
        << out;
}

// Without its buffer the thread ends before the first activity line. Unlike the other endings it
// leaves the port open; the active flag is cleared all the same.
TEST_F(Capture, NoBuffer)
{
    capture_sys_malloc = test_no_memory;
    console_capture console;
    start();
    thread.join();
    EXPECT_EQ("malloc 1048576 bytes error, errno(12)!\r\n", console.text());
    EXPECT_EQ("", activity());
    EXPECT_EQ(1, serial_opened.load());
    EXPECT_EQ(0, capture_active.load());
}

// Log stop and the end of the capture both release the port: the descriptor
// is closed once, the name freed once, and the stop packets reach the modem
// while the capture still reads.
TEST_F(Capture, StopWhileCapturing)
{
    // A heap copy, because the release passes the name to free(); the string's own buffer must not
    // go there.
    serial_port_name = strdup(modem.slave_path.c_str());
    console_capture console;
    start();
    modem.send(std::vector<unsigned char>(100000, 0x11));
    ASSERT_TRUE(eventually([&] { return console.text().find("log file(") != std::string::npos; }));
    EXPECT_EQ(1, qualcomm_serial_log_stop());
    // The test does not clear log_running itself: the join returns because the stop call ended the
    // capture.
    thread.join();
    EXPECT_EQ(-1, serial_fd.load());
    EXPECT_EQ(nullptr, serial_port_name.load());
    EXPECT_EQ(42u, modem.receive().size());
    std::vector<std::string> files = capture_files(dir);
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(std::string(100000, 0x11), read_file(files[0]));
}

// Stores the calling thread's priority through arg if it runs under SCHED_RR, otherwise -1.
static void *report_policy(void *arg)
{
    int policy;
    struct sched_param param;
    pthread_getschedparam(pthread_self(), &policy, &param);
    *static_cast<int *>(arg) = policy == SCHED_RR ? param.sched_priority : -1;
    return nullptr;
}

// 0 means that the thread has not reported yet. It cannot be mistaken for a result, which is -1 or
// a round-robin priority of at least 1.
static std::atomic<int> seen_priority{0};
static void *record_priority(void *)
{
    int prio = 0;
    report_policy(&prio);
    seen_priority = prio;
    return nullptr;
}

// Real-time scheduling takes effect where it is allowed, and its refusal
// does not keep the thread from running.
TEST(RealTime, PolicyTakesEffectOrFallsBack)
{
    seen_priority = 0;
    console_capture console;
    pthread_t id;
    ASSERT_EQ(0, control_thread_start(&id, record_priority, 42));
    ASSERT_TRUE(eventually([] { return seen_priority != 0; }));
    // Whether this process may use real-time scheduling depends on where
    // the test runs; either way the outcome must be the one reported.
    if (console.text().empty())
        EXPECT_EQ(42, seen_priority.load());
    else
        EXPECT_EQ(-1, seen_priority.load()) << console.text();
}
