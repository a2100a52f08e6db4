#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "capture/capture.h"
#include "capture/capture_stats.h"
#include "harness/inproc.h"
#include "logctl/logctl.h"
#include "serial/serial_sys.h"
#include "storage/storage_file.h"
#include "storage/storage_record.h"

struct Capture : ::testing::Test {
    pty_pair modem;
    temp_dir base;
    std::string dir;
    std::thread thread;
    void SetUp() override
    {
        reset_process_state();
        setenv("TZ", "UTC", 1);
        tzset();
        dir = base.path + "/log";
        mkdir(dir.c_str(), 0700);
        snprintf(log_dir, sizeof log_dir, "%s/", dir.c_str());
        snprintf(activity_log_path, sizeof activity_log_path, "%s/activity.txt", base.path.c_str());
        console_capture quiet;
        ASSERT_EQ(0, serial_open_port(modem.slave_path.c_str()));
        log_running = 1;
    }
    void start() { thread = capture_thread_start(); }
    void stop() { capture_thread_stop(thread); }
    void TearDown() override
    {
        if (thread.joinable())
            stop();
        reset_process_state();
    }
    std::string activity() { return read_file(activity_log_path); }
    // The capture files in the order they were made.
    std::vector<std::string> files() { return logged_capture_files(activity_log_path); }
};

static std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 31 + seed + (i >> 12)) & 0xff);
    return s;
}

TEST_F(Capture, EveryByteReachesTheFilesInOrder)
{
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
    ASSERT_TRUE(wait_for([&] { return total_size(files()) == data.size(); }));
    stop();
    std::vector<std::string> files = this->files();
    ASSERT_GE(files.size(), 2u);
    std::string joined;
    for (size_t i = 0; i < files.size(); i++) {
        std::string part = read_file(files[i]);
        if (i + 1 < files.size()) {
            EXPECT_GT(part.size(), (size_t)log_file_size) << files[i];
        }
        joined += part;
    }
    EXPECT_TRUE(joined == data) << "captured " << joined.size() << " of " << data.size();
    EXPECT_EQ(0, serial_opened.load());
    EXPECT_EQ(0, capture_active.load());
}

TEST_F(Capture, NamesActivityLinesAndTail)
{
    control_clock = test_clock;
    test_now = 1709647629; // 5 March 2024 14:07:09 UTC
    control_ticks = test_ticks_clock;
    console_capture console;
    start();
    modem.send(bytes_of({1, 2, 3, 0x7e}));
    std::string name = dir + "/1240205140709.qmdl";
    // Fewer than 64 KiB: they are written once the port is quiet.
    ASSERT_TRUE(wait_for([&] { return read_file(name) == std::string("\x01\x02\x03\x7e"); }));
    stop();
    const std::string summary =
        "captured 4 bytes in 1 files (0 removed by the ring) in 0 s, 0 modem resets, 0 bytes lost; "
        "read 4 = 4 in files + 0 removed by the ring + 0 with removed files + 0 lost";
    EXPECT_EQ("[124/02/05/ 14:07:09]: log started!\n"
              "[124/02/05/ 14:07:09]: log file: " + name + "\n"
              "[124/02/05/ 14:07:09]: " + summary + "\n"
              "[124/02/05/ 14:07:09]: log stopped!\n",
              activity());
    // The summary's own line after it: the port's longest unread time.
    EXPECT_EQ("log file(" + name + ")\r\n" + summary + "\r\nlongest unread " +
                  std::to_string(capture_longest_unread_ms.load()) + " ms\r\n",
              console.text());
}

// The playback's bytes come first, those of its file (in several pieces)
// before those in memory, then the stream. A file that cannot be read loses
// its bytes, counted, and nothing else; so do those memory could not keep.
static void playback_bytes_first(Capture &t, bool readable, uint64_t memory_lost = 0)
{
    const std::string in_file = pattern(700 << 10, 3), in_memory = pattern(5000, 4);
    const std::string stream = pattern(3000, 5), path = t.base.file("kept");
    ASSERT_TRUE(write_file(path, in_file));
    capture_first_fd = open(path.c_str(), (readable ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    ASSERT_LE(0, capture_first_fd);
    capture_first_bytes = static_cast<unsigned char *>(malloc(in_memory.size()));
    memcpy(capture_first_bytes, in_memory.data(), in_memory.size());
    capture_first_len = in_memory.size();
    capture_first_lost = memory_lost;
    console_capture console;
    t.start();
    t.modem.send(std::vector<unsigned char>(stream.begin(), stream.end()));
    const std::string want = (readable ? in_file : "") + in_memory + stream;
    ASSERT_TRUE(wait_for([&] { return total_size(t.files()) == want.size(); }));
    t.stop();
    EXPECT_TRUE(concat_files(t.files()) == want);
    EXPECT_EQ((readable ? 0 : in_file.size()) + memory_lost, capture_bytes_lost.load());
    EXPECT_EQ(-1, capture_first_fd);
    EXPECT_EQ(nullptr, capture_first_bytes);
    std::string record = read_file(t.dir + "/diaglog_record.txt");
    EXPECT_EQ(memory_lost > 0, record.find("capture lost " + std::to_string(memory_lost) +
                                           " bytes read while the modem was configured: not kept, "
                                           "as the console said then\n") != std::string::npos)
        << record;
}

TEST_F(Capture, PlaybackBytesComeFirst) { playback_bytes_first(*this, true); }
TEST_F(Capture, PlaybackBytesOfAnUnreadableFileAreLost) { playback_bytes_first(*this, false); }
TEST_F(Capture, PlaybackBytesMemoryCouldNotKeepAreLost) { playback_bytes_first(*this, true, 4096); }

// The playback's file goes in pieces, and the port is read while they are
// copied: a stream that runs meanwhile is not left waiting while tens of MB
// are copied. The seam sends the modem's bytes at the first piece and holds
// the second until the port was read (or ten seconds passed).
static const pty_pair *pieces_modem;
static std::atomic<int> pieces_read{0}, port_unread_at_second{-1};
static ssize_t pread_seeing_port(int fd, void *buf, size_t len, off_t at)
{
    struct pollfd in = {pieces_modem->slave, POLLIN, 0};
    if (++pieces_read == 1) {
        pieces_modem->send(std::vector<unsigned char>(1000, 0x55));
        poll(&in, 1, 10000);
    } else if (pieces_read == 2) {
        // The storage thread holds here: the port's reader takes the bytes
        // all the same.
        port_unread_at_second = wait_for([&] { return poll(&in, 1, 0) == 0; }, 10000) ? 0 : 1;
    }
    return pread(fd, buf, len, at);
}

TEST_F(Capture, PortIsReadWhileThePlaybackFileIsCopied)
{
    const std::string in_file = pattern(1 << 20, 6), path = base.file("kept");
    ASSERT_TRUE(write_file(path, in_file));
    capture_first_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_LE(0, capture_first_fd);
    pieces_modem = &modem;
    pieces_read = 0;
    capture_sys_pread = pread_seeing_port;
    console_capture console;
    start();
    const std::string want = in_file + std::string(1000, 0x55);
    ASSERT_TRUE(wait_for([&] { return total_size(files()) == want.size(); }));
    stop();
    EXPECT_TRUE(concat_files(files()) == want);
    EXPECT_GT(pieces_read.load(), 2);
    EXPECT_EQ(0, port_unread_at_second.load()) << "the port went unread while the storage copied";
}

TEST_F(Capture, TakenNameIsNeverOverwritten)
{
    control_clock = test_clock;
    test_now = 946684800; // 1 January 2000 00:00:00 UTC
    std::string taken = dir + "/1000001000000.qmdl";
    write_file(taken, "earlier");
    console_capture console;
    start();
    modem.send(bytes_of({9, 9}));
    ASSERT_TRUE(wait_for([&] { return read_file(dir + "/1000001000000_1.qmdl") == "\x09\x09"; }));
    stop();
    EXPECT_EQ("earlier", read_file(taken));
    EXPECT_NE(std::string::npos, activity().find("log file: " + dir + "/1000001000000_1.qmdl\n"));
}

// The playback's bytes had no file to go to: lost, and said so.
TEST_F(Capture, StoppedBeforeTheFirstPass)
{
    capture_first_bytes = static_cast<unsigned char *>(malloc(10));
    memset(capture_first_bytes, 7, 10);
    capture_first_len = 10;
    capture_first_lost = 5;
    thread = capture_thread_start(false);
    thread.join();
    EXPECT_EQ(15u, capture_bytes_lost.load());
    EXPECT_NE(std::string::npos,
              read_file(dir + "/diaglog_record.txt")
                  .find("capture lost 15 bytes read while the modem was configured: no file took them\n"));
    // No capture file: the log's record alone, which says the same.
    EXPECT_EQ(std::vector<std::string>{"diaglog_record.txt"}, list_dir(dir));
    for (const std::string &lines : {activity(), read_file(dir + "/diaglog_record.txt")}) {
        EXPECT_NE(std::string::npos, lines.find("log started!\n")) << lines;
        EXPECT_NE(std::string::npos, lines.find("log stopped!\n")) << lines;
    }
    EXPECT_EQ(-1, serial_fd.load());
}

TEST_F(Capture, MissingDirectory)
{
    snprintf(log_dir, sizeof log_dir, "%s/missing/", base.path.c_str());
    console_capture console;
    start();
    thread.join();
    EXPECT_EQ(0u, console.text().find("create log file failed, errno(2).\r\ncaptured 0 bytes in 0 files"))
        << console.text();
    std::string lines = activity();
    size_t started = lines.find("log started!"), file = lines.find("log file: "),
           stopped = lines.find("log stopped!");
    EXPECT_TRUE(started < file && file < stopped && stopped != std::string::npos) << lines;
    EXPECT_EQ(1u, log_running.load());
    EXPECT_EQ(-1, serial_fd.load());
    EXPECT_EQ(0, capture_active.load());
}

static std::atomic<size_t> refused_bytes;
static ssize_t full_disk(int, const void *, size_t len)
{
    refused_bytes += len;
    errno = ENOSPC;
    return -1;
}

// Moves the clock 3 s on and waits for the throughput line of the interval.
// The capture's first pass takes the clock as the start of its first
// interval: when that pass came only after the move, no line comes, and the
// next move gives it.
static void next_interval(console_capture &console)
{
    size_t seen = console.text().size();
    auto told = [&] { return console.text().find("B/S", seen) != std::string::npos; };
    test_ticks += 3;
    if (wait_for(told, 10000))
        return;
    test_ticks += 3;
    ASSERT_TRUE(wait_for(told)) << console.text();
}

TEST_F(Capture, ThroughputAndFailedWrites)
{
    control_clock = test_clock;
    control_ticks = test_ticks_clock;
    test_now = 1000;
    refused_bytes = 0;
    capture_sys_write = full_disk;
    console_capture console;
    start();
    ASSERT_TRUE(wait_for([&] { return console.text().find("log file(") != std::string::npos; }));
    ASSERT_NO_FATAL_FAILURE(next_interval(console));
    EXPECT_NE(std::string::npos, console.text().find("recvd(0), tick(3), 0B/S\r\n"));
    // One block: written (and failing) as one write however it is read.
    modem.send(std::vector<unsigned char>(65536, 0x55));
    ASSERT_TRUE(wait_for([] { return refused_bytes == 65536; }));
    ASSERT_NO_FATAL_FAILURE(next_interval(console));
    ASSERT_TRUE(wait_for([&] { return console.text().find("failed") != std::string::npos; }));
    stop();
    std::string out = console.text();
    EXPECT_NE(std::string::npos, out.find("recvd(65536), tick(3), 21845B/S\r\n"
                                          "write to capture file failed 1 times, errno(28).\r\n"))
        << out;
}

// The wall clock jumps a day forward, then two back: the intervals are the
// monotonic clock's, so every throughput line covers its three seconds and
// counts what came in them.
TEST_F(Capture, WallClockJumpsLeaveTheThroughputSane)
{
    control_clock = test_clock;
    control_ticks = test_ticks_clock;
    test_now = 1709647629;
    console_capture console;
    start();
    ASSERT_TRUE(wait_for([&] { return console.text().find("log file(") != std::string::npos; }));
    ASSERT_NO_FATAL_FAILURE(next_interval(console));
    for (time_t jump : {86400, -2 * 86400}) {
        test_now += jump;
        modem.send(std::vector<unsigned char>(3000, 0x11));
        ASSERT_TRUE(wait_for([&] { return modem.unread() == 0; }));
        ASSERT_NO_FATAL_FAILURE(next_interval(console));
    }
    stop();
    std::string out = console.text();
    std::vector<std::string> lines;
    for (size_t at = 0; (at = out.find("recvd(", at)) != std::string::npos; at++)
        lines.push_back(out.substr(at, out.find("\r\n", at) - at));
    ASSERT_EQ(3u, lines.size()) << out;
    EXPECT_EQ("recvd(0), tick(3), 0B/S", lines[0]);
    EXPECT_EQ("recvd(3000), tick(3), 1000B/S", lines[1]);
    EXPECT_EQ("recvd(3000), tick(3), 1000B/S", lines[2]);
}

// Every loss goes into the log's own record with its bytes, beside the files
// it made (name, identity, size) and the stop, whether or not the activity
// log can be written; when neither can, the console says so once.
struct CaptureRecord : Capture {
    void run(bool activity_ok, bool record_ok)
    {
        if (!activity_ok) {
            ASSERT_EQ(0, mkdir(activity_log_path, 0700));
        }
        const std::string record = dir + "/diaglog_record.txt";
        if (!record_ok) {
            ASSERT_EQ(0, mkdir(record.c_str(), 0700));
        }
        control_clock = test_clock;
        control_ticks = test_ticks_clock;
        test_now = 1000;
        refused_bytes = 0;
        capture_sys_write = full_disk;
        std::string out;
        {
            console_capture console;
            start();
            ASSERT_TRUE(wait_for([&] { return console.text().find("log file(") != std::string::npos; }));
            modem.send(std::vector<unsigned char>(65536, 0x55));
            ASSERT_TRUE(wait_for([] { return refused_bytes == 65536; }));
            ASSERT_NO_FATAL_FAILURE(next_interval(console));
            ASSERT_TRUE(wait_for([&] { return console.text().find("failed 1 times") != std::string::npos; }));
            modem.send(std::vector<unsigned char>(65536, 0x66));
            ASSERT_TRUE(wait_for([] { return refused_bytes == 131072; }));
            stop();
            out = console.text();
        }
        EXPECT_EQ(131072u, capture_bytes_lost.load());
        EXPECT_EQ(2u, storage_loss_count.load());
        const std::string neither = "neither the log's record nor the activity log can be written";
        size_t said = out.find(neither);
        EXPECT_EQ(!activity_ok && !record_ok, said != std::string::npos) << out;
        EXPECT_TRUE(said == std::string::npos || out.find(neither, said + 1) == std::string::npos) << out;
        if (!record_ok)
            return;
        std::vector<std::string> files = logged_capture_files(record);
        ASSERT_EQ(1u, files.size());
        struct stat id;
        ASSERT_EQ(0, stat(files[0].c_str(), &id));
        std::string lines = read_file(record);
        std::vector<std::string> expected = {
            "log started!\n",
            "log file: " + files[0] + " (device " + std::to_string(id.st_dev) + ", inode " +
                std::to_string(id.st_ino) + ")\n",
            "capture lost data in " + files[0] + ": 1 failed writes, errno(28), 65536 bytes lost\n",
            "log file closed: " + files[0] + ", 0 bytes\n",
            "capture lost data in " + files[0] + ": 1 failed writes, errno(28), 65536 bytes lost\n",
            "log stopped!\n",
            "capture lost 131072 bytes in 2 losses\n"};
        size_t at = 0;
        for (const std::string &line : expected) {
            size_t found = lines.find("]: " + line, at);
            ASSERT_NE(std::string::npos, found) << "no " << line << " in order in\n" << lines;
            at = found + line.size();
        }
    }
};

TEST_F(CaptureRecord, BothWritable) { run(true, true); }
TEST_F(CaptureRecord, ActivityLogADirectory) { run(false, true); }
TEST_F(CaptureRecord, Neither) { run(false, false); }

TEST_F(Capture, NoBuffer)
{
    capture_sys_malloc = test_no_memory;
    console_capture console;
    start();
    thread.join();
    EXPECT_EQ("malloc 33554432 bytes error, errno(12)!\r\n", console.text());
    EXPECT_EQ("", activity());
    EXPECT_EQ(1, serial_opened.load());
    EXPECT_EQ(0, capture_active.load());
}

// Log stop and the end of the capture both release the port: the descriptor
// is closed once, the name freed once, and the stop packets reach the modem
// while the capture still reads.
TEST_F(Capture, StopWhileCapturing)
{
    serial_port_name = strdup(modem.slave_path.c_str());
    console_capture console;
    start();
    modem.send(std::vector<unsigned char>(100000, 0x11));
    ASSERT_TRUE(wait_for([&] { return console.text().find("log file(") != std::string::npos; }));
    EXPECT_EQ(1, qualcomm_serial_log_stop());
    thread.join();
    EXPECT_EQ(-1, serial_fd.load());
    EXPECT_EQ(nullptr, serial_port_name.load());
    EXPECT_EQ(42u, modem.receive().size());
    std::vector<std::string> files = this->files();
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(std::string(100000, 0x11), read_file(files[0]));
}

// A reader that the machine holds back at the stop: the port is full by then
// and each read of its drain comes late. All it held still reaches the files.
// At the stop the port holds what the reader did not get to: its line
// discipline a few KiB, the tty layer the rest behind it, handed on only as
// reads make room. All of it still reaches the files, also when each read of
// the drain comes late.
static std::atomic<bool> reads_held{false};
static std::atomic<int> held_reads{0};
static std::atomic<useconds_t> drain_late_us{0};
static std::atomic<size_t> read_most{65536};
static ssize_t held_read(int fd, void *buf, size_t len)
{
    if (reads_held) {
        held_reads++;
        while (reads_held)
            usleep(1000);
    }
    if (!log_running && drain_late_us)
        usleep(drain_late_us);
    return read(fd, buf, std::min(len, read_most.load()));
}

// The reader is held while the modem fills the port, then the log stops;
// with `last_after_us` the modem's last bytes come that long after the stop
// (its answers to the stop, frames still on their way).
static void stop_with_the_port_full(Capture &t, useconds_t late_us, size_t most, useconds_t last_after_us = 0)
{
    fcntl(t.modem.master, F_SETFL, fcntl(t.modem.master, F_GETFL) | O_NONBLOCK);
    serial_port_name = strdup(t.modem.slave_path.c_str());
    console_capture console;
    reads_held = false;
    held_reads = 0;
    drain_late_us = 0;
    read_most = most;
    serial_sys_read = held_read;
    t.start();
    ASSERT_TRUE(wait_for([&] { return console.text().find("log file(") != std::string::npos; }));
    reads_held = true;
    ASSERT_TRUE(wait_for([] { return held_reads > 0; }));
    // As much as the pseudo-terminal takes unread.
    std::string sent;
    const std::string block = pattern(1024, 7);
    for (ssize_t n; (n = write(t.modem.master, block.data(), block.size())) > 0;)
        sent.append(block, 0, (size_t)n);
    bool full = sent.size() > 4096 && wait_for([&] { return t.modem.unread() > 0; });
    drain_late_us = late_us;
    log_running = 0;
    reads_held = false;
    if (last_after_us) {
        usleep(last_after_us);
        const std::string last = pattern(3000, 9);
        t.modem.send(std::vector<unsigned char>(last.begin(), last.end()));
        sent += last;
    }
    ASSERT_TRUE(full) << sent.size();
    t.thread.join();
    std::vector<std::string> files = t.files();
    ASSERT_EQ(1u, files.size());
    EXPECT_TRUE(sent == read_file(files[0])) << read_file(files[0]).size() << " of " << sent.size();
    EXPECT_EQ(0u, capture_bytes_lost.load());
}

TEST_F(Capture, StopDrainsAFullPort) { stop_with_the_port_full(*this, 0, 65536); }
TEST_F(Capture, StopDrainsAPortTheReaderCameLateTo) { stop_with_the_port_full(*this, 100000, 2048); }
TEST_F(Capture, StopTakesTheModemsLastBytes) { stop_with_the_port_full(*this, 0, 65536, 20000); }

static void *report_policy(void *arg)
{
    int policy;
    struct sched_param param;
    pthread_getschedparam(pthread_self(), &policy, &param);
    *static_cast<int *>(arg) = policy == SCHED_RR ? param.sched_priority : -1;
    return nullptr;
}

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
    ASSERT_TRUE(wait_for([] { return seen_priority != 0; }));
    // Whether this process may use real-time scheduling depends on where
    // the test runs; either way the outcome must be the one reported.
    if (console.text().empty())
        EXPECT_EQ(42, seen_priority.load());
    else
        EXPECT_EQ(-1, seen_priority.load()) << console.text();
}

// A quiet modem's few bytes reach the file while the capture goes on, and a
// stop on a quiet port ends the capture.
TEST_F(Capture, QuietModemBytesReachTheFileWithoutAStop)
{
    console_capture console;
    start();
    modem.send(std::vector<unsigned char>(300, 0x42));
    ASSERT_TRUE(wait_for([&] {
        std::vector<std::string> files = this->files();
        return files.size() == 1 && read_file(files[0]).size() == 300;
    }));
    EXPECT_EQ(1, capture_active.load());
    log_running = 0;
    ASSERT_TRUE(wait_for([] { return capture_active == 0; }));
    thread.join();
    EXPECT_EQ(std::string(300, 0x42), read_file(files()[0]));
}

// Idle, the capture sleeps in the kernel instead of spinning. The bound is
// loose on purpose; the figure itself is the benchmark's.
TEST_F(Capture, IdleCaptureSleeps)
{
    console_capture console;
    start();
    ASSERT_TRUE(wait_for([&] { return console.text().find("log file(") != std::string::npos; }));
    struct rusage before, after;
    struct timespec t0, t1;
    getrusage(RUSAGE_SELF, &before);
    clock_gettime(CLOCK_MONOTONIC, &t0);
    sleep(2);
    getrusage(RUSAGE_SELF, &after);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    auto secs = [](const struct timeval &tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
    double cpu = secs(after.ru_utime) + secs(after.ru_stime) - secs(before.ru_utime) -
                 secs(before.ru_stime);
    double wall = (double)(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
    EXPECT_LT(cpu, 0.2 * wall) << cpu << " s of CPU in " << wall << " s";
    stop();
}

// A fast stream with every rotation in the same second: no file grows past
// the limit by more than one write, the names of the second are numbered,
// and with "-n" only the newest `count` files stay. Either way the files in
// creation order are the stream (its tail, for the ring).
struct Rotation : Capture {
    void run(int32_t count)
    {
        control_clock = test_clock;
        test_now = 946684800; // 1 January 2000 00:00:00 UTC
        log_file_size = 1 << 20;
        log_file_count = count;
        std::string data = pattern(6 << 20, 3), out;
        {
            console_capture console;
            start();
            for (size_t off = 0; off < data.size(); off += 65536)
                modem.send(
                    std::vector<unsigned char>(data.begin() + off, data.begin() + off + 65536));
            // Written once the port falls quiet: the newest file ends as the stream does.
            ASSERT_TRUE(wait_for([&] {
                std::vector<std::string> made = files();
                std::string last = made.empty() ? "" : read_file(made.back());
                return last.size() >= 64 && data.compare(data.size() - 64, 64, last,
                                                         last.size() - 64, 64) == 0;
            }));
            stop();
            out = console.text();
        }
        std::vector<std::string> made = files();
        std::string lines = activity();
        ASSERT_GE(made.size(), 6u);
        std::string joined;
        for (size_t i = 0; i < made.size(); i++) {
            std::string stamp = dir + "/1000001000000";
            EXPECT_EQ(i ? stamp + "_" + std::to_string(i) + ".qmdl" : stamp + ".qmdl", made[i]);
            bool kept = !count || i + count >= made.size();
            EXPECT_EQ(kept, access(made[i].c_str(), F_OK) == 0) << made[i];
            std::string part = read_file(made[i]);
            if (i + 1 < made.size() && kept) {
                EXPECT_GT(part.size(), (size_t)log_file_size) << made[i];
                EXPECT_LE(part.size(), (size_t)log_file_size + (1 << 20)) << made[i];
            }
            if (!kept) {
                EXPECT_NE(std::string::npos,
                          out.find("removed oldest log file(" + made[i] + ")\r\n"));
                EXPECT_NE(std::string::npos, lines.find("]: log file removed: " + made[i] + "\n"));
            }
            joined += part;
        }
        ASSERT_LE(joined.size(), data.size());
        EXPECT_TRUE(data.compare(data.size() - joined.size(), joined.size(), joined) == 0);
        if (!count) {
            EXPECT_EQ(data.size(), joined.size());
        }
        EXPECT_EQ(std::string::npos, out.find("failed")) << out;
    }
};

TEST_F(Rotation, WithinOneSecondNumberedNames) { run(0); }
TEST_F(Rotation, RingKeepsTheNewestFiles) { run(3); }

// The ring deletes a file only while its name still leads to the file it
// made. A user deletes the oldest file and the clock comes back to its
// second, so a new file takes the old name; another ring file is replaced
// by a file of the user's. Neither is deleted, and both old entries leave
// the count, so "-n 3" keeps three of the capture's own files.
TEST_F(Rotation, ReusedAndReplacedNamesAreNeverDeleted)
{
    control_clock = test_clock;
    const time_t t = 946684800; // 1 January 2000 00:00:00 UTC
    test_now = t;
    log_file_size = 65536;
    log_file_count = 3;
    console_capture console;
    start();
    ASSERT_TRUE(wait_for([&] { return files().size() == 1; }));
    // One file past the limit, the next one named after second `at`.
    auto rotate_at = [&](time_t at) {
        size_t had = files().size();
        test_now = at;
        modem.send(std::vector<unsigned char>(70000, (unsigned char)had));
        return wait_for([&] { return files().size() == had + 1; });
    };
    ASSERT_TRUE(rotate_at(t + 1));
    std::vector<std::string> made = files();
    ASSERT_EQ(0, unlink(made[0].c_str()));
    ASSERT_TRUE(rotate_at(t));
    made = files();
    ASSERT_EQ(made[0], made[2]) << "the new file did not take the deleted one's name";
    std::string theirs = base.path + "/theirs";
    write_file(theirs, "not the capture's");
    ASSERT_EQ(0, rename(theirs.c_str(), made[1].c_str()));
    ASSERT_TRUE(rotate_at(t + 2));
    ASSERT_TRUE(rotate_at(t + 3));
    // Entries made: gone, replaced, reused name, and the three newest.
    EXPECT_EQ(0, access(made[2].c_str(), F_OK)) << "the file with the reused name was deleted";
    EXPECT_EQ("not the capture's", read_file(made[1]));
    EXPECT_EQ(std::string::npos, console.text().find("removed oldest")) << console.text();
    ASSERT_TRUE(rotate_at(t + 4));
    stop();
    made = files();
    ASSERT_EQ(6u, made.size());
    EXPECT_EQ("not the capture's", read_file(made[1]));
    EXPECT_NE(0, access(made[2].c_str(), F_OK)) << "four files of the capture kept";
    for (size_t i = 3; i < made.size(); i++)
        EXPECT_EQ(0, access(made[i].c_str(), F_OK)) << made[i];
    std::string out = console.text();
    EXPECT_NE(std::string::npos, out.find("removed oldest log file(" + made[2] + ")\r\n")) << out;
    EXPECT_EQ(out.find("removed oldest"), out.rfind("removed oldest")) << out;
    if (HasFailure())
        fprintf(stderr, "%s", out.c_str());
}

// A read seam that hands over `pread_budget` bytes in all, then fails with
// `pread_errno` (0: finds nothing, as at the end of a file).
static std::atomic<int64_t> pread_budget;
static std::atomic<int> pread_errno;
static ssize_t scarce_pread(int fd, void *buf, size_t len, off_t at)
{
    int64_t left = pread_budget;
    if (left <= 0) {
        errno = pread_errno;
        return pread_errno ? -1 : 0;
    }
    ssize_t n = pread(fd, buf, (size_t)std::min((int64_t)len, left), at);
    if (n > 0)
        pread_budget -= n;
    return n;
}

// A descriptor of this process still leads to the file `id`.
static bool open_here(const struct stat &id)
{
    for (const std::string &fd : list_dir("/proc/self/fd")) {
        struct stat st;
        if (stat(("/proc/self/fd/" + fd).c_str(), &st) == 0 && st.st_dev == id.st_dev &&
            st.st_ino == id.st_ino)
            return true;
    }
    return false;
}

// The current file removed before any check found bytes in it: all it holds
// goes first into the next file, as far as it can be read, and the bytes
// read from the port meanwhile follow. What cannot be read is lost: counted
// with its errno (EIO for a file that ends early), said on the console and
// in the record. The removed file is closed once its rescue is over.
struct CaptureRescue : Capture {
    void run(int64_t readable, int err)
    {
        control_ticks = test_ticks_clock;
        capture_sys_pread = scarce_pread;
        pread_budget = readable;
        pread_errno = err;
        const std::string removed_bytes = pattern(300000, 5), later = pattern(70000, 9);
        size_t kept = (size_t)std::min((int64_t)removed_bytes.size(), readable);
        std::string out;
        std::vector<std::string> made;
        {
            console_capture console;
            start();
            ASSERT_TRUE(wait_for([&] { return files().size() == 1; }));
            modem.send(std::vector<unsigned char>(removed_bytes.begin(), removed_bytes.end()));
            ASSERT_TRUE(wait_for([&] { return read_file(files()[0]) == removed_bytes; }));
            struct stat id;
            ASSERT_EQ(0, stat(files()[0].c_str(), &id));
            ASSERT_EQ(0, unlink(files()[0].c_str()));
            test_ticks += 1;
            const std::string gone = "log dir <" + dir + "/> gone, capture goes on in ";
            ASSERT_TRUE(wait_for([&] { return console.text().find(gone) != std::string::npos; }))
                << console.text();
            modem.send(std::vector<unsigned char>(later.begin(), later.end()));
            // The line comes as the new file is made, its activity-log line
            // right after.
            ASSERT_TRUE(wait_for([&] { return (made = files()).size() == 2; })) << made.size() << " files";
            const std::string expected = removed_bytes.substr(0, kept) + later;
            ASSERT_TRUE(wait_for([&] { return read_file(made[1]) == expected; }))
                << read_file(made[1]).size() << " bytes of " << expected.size();
            EXPECT_TRUE(wait_for([&] { return !open_here(id); })) << "the removed file is still open";
            stop();
            out = console.text();
        }
        uint64_t lost = removed_bytes.size() - kept;
        EXPECT_EQ(lost, capture_bytes_lost.load());
        EXPECT_EQ(lost ? 1u : 0u, storage_loss_count.load());
        const std::string code = std::to_string(err ? err : EIO);
        const std::string said = "write to capture file failed 1 times, errno(" + code + ").\r\n";
        EXPECT_EQ(lost != 0, out.find(said) != std::string::npos) << out;
        std::string record = read_file(dir + "/diaglog_record.txt");
        const std::string noted = "]: capture lost data in " + made[1] + ": 1 failed writes, errno(" + code +
                                  "), " + std::to_string(lost) + " bytes lost\n";
        EXPECT_EQ(lost != 0, record.find(noted) != std::string::npos) << record;
    }
};

TEST_F(CaptureRescue, AllRead) { run(INT64_MAX, EIO); }
TEST_F(CaptureRescue, ReadFailsAtOnce) { run(0, EIO); }
TEST_F(CaptureRescue, ReadFailsHalfway) { run(150000, EIO); }
TEST_F(CaptureRescue, FileEndsEarly) { run(100000, 0); }

// The modem went and came back: log control opened the port again and
// played the configuration, and the modem streams from then on. The time
// from log control's last read until the capture reads the port again is
// time the port goes unread with the modem there, and the capture's longest
// unread time holds it. Here log control (the test) holds the hand-over back
// a while after the port is open again and the modem's bytes wait in it.
TEST_F(Capture, UnreadTimeAfterTheModemCameBackIsCounted)
{
    const useconds_t held_us = 300000;
    pty_pair back;
    bool held = false;
    std::string out;
    {
        console_capture console;
        start();
        modem.send(std::vector<unsigned char>(2000, 0x31));
        bool first = wait_for([&] { return total_size(files()) == 2000; });
        // The modem resets: its side of the port goes away.
        close(modem.master);
        modem.master = -1;
        bool lost = first && wait_for([] { return capture_port_waiting == 1; });
        if (lost) {
            serial_close();
            lost = serial_open_port(back.slave_path.c_str()) == 0;
        }
        if (lost) {
            capture_hand_over();
            back.send(std::vector<unsigned char>(3000, 0x32));
            // In the port first (a loaded machine moves them late), then
            // left there: the reader must not take them before the port is
            // given back.
            held = wait_for([&] { return back.unread() == 3000; });
            usleep(held_us);
            held = held && back.unread() == 3000;
            capture_port_back();
            wait_for([&] { return total_size(files()) == 5000; });
        }
        stop();
        out = console.text();
    }
    EXPECT_EQ(std::string(2000, 0x31) + std::string(3000, 0x32), concat_files(files())) << out;
    EXPECT_EQ(1u, capture_port_returns.load());
    ASSERT_TRUE(held) << "the modem's bytes did not wait in the port";
    // They sat in the open port, unread, for the whole of the test's wait.
    EXPECT_GE(capture_longest_unread_ms.load(), (uint64_t)(held_us / 1000)) << out;
}
