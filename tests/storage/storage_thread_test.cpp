// The storage thread driven alone: the test fills and marks the run's stream
// as the port's reader would, and plays log control between the marks, so
// that the order in which the storage thread meets them is the test's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "capture/capture_stats.h"
#include "capture/stream.h"
#include "harness/inproc.h"
#include "live/live_state.h"
#include "storage/storage.h"

struct StorageThread : ::testing::Test {
    temp_dir base;
    struct stream_buf s = {};
    struct storage_state *st = nullptr;
    bool running = false;
    void SetUp() override
    {
        reset_process_state();
        setenv("TZ", "UTC", 1);
        tzset();
        // A directory of its own for each case of a table.
        static int cases;
        std::string dir = base.path + "/log" + std::to_string(++cases);
        ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
        snprintf(log_dir, sizeof log_dir, "%s/", dir.c_str());
        // As log start leaves it: the base directory held, for a log
        // directory made again.
        log_base_fd = open(base.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        snprintf(activity_log_path, sizeof activity_log_path, "%s/activity%d.txt", base.path.c_str(), cases);
        log_running = 1;
        capture_stats_reset();
        ASSERT_EQ(0, stream_open(&s, 1 << 20));
        st = static_cast<struct storage_state *>(calloc(1, sizeof *st));
        st->stream = &s;
    }
    void start()
    {
        ASSERT_EQ(0, storage_start(st));
        running = true;
    }
    void TearDown() override
    {
        end();
        stream_close(&s);
        free(st);
        reset_process_state();
    }
    // The reader has ended: the storage thread stores the rest and ends.
    void end()
    {
        if (!running)
            return;
        s.ended = 1;
        stream_wake(&s);
        storage_join();
        running = false;
    }
    // Bytes read from the port (a read at a time), counted as the reader
    // counts them.
    void put(const std::string &bytes)
    {
        for (size_t at = 0; at < bytes.size();) {
            size_t room;
            unsigned char *to = stream_room(&s, &room);
            ASSERT_GT(room, 0u);
            size_t n = std::min(room, bytes.size() - at);
            memcpy(to, bytes.data() + at, n);
            stream_put(&s, n);
            at += n;
        }
        capture_bytes_read += bytes.size();
    }
    void mark(int kind) { ASSERT_EQ(0, stream_mark(&s, kind)); }
    std::vector<std::string> files() { return logged_capture_files(activity_log_path); }
    // The files' bytes in order; a name the activity log gives twice (a
    // creation that failed, then one that did) is one file.
    std::string stored()
    {
        std::string all;
        std::vector<std::string> seen;
        for (const std::string &f : files()) {
            if (std::find(seen.begin(), seen.end(), f) == seen.end())
                all += read_file(f);
            seen.push_back(f);
        }
        return all;
    }
};

static unsigned char *heap_copy(const std::string &bytes)
{
    unsigned char *b = static_cast<unsigned char *>(malloc(bytes.size()));
    memcpy(b, bytes.data(), bytes.size());
    return b;
}

// The modem comes back, takes its configuration and goes again before it
// sends anything, and the storage thread meets both marks in one look: the
// first return's kept bytes still get a file of their own before log control
// brings the port back with the next return's.
TEST_F(StorageThread, AReturnThatGoesAgainAtOnceKeepsItsKeptBytes)
{
    const std::string first(1000, 'S'), kept_a(5000, 'A'), kept_b(7000, 'B'), after(3000, 'C');
    for (bool no_file : {false, true}) {
        SCOPED_TRACE(no_file ? "no file can be made for it" : "a file of its own");
        TearDown();
        SetUp();
        console_capture console;
        start();
        put(first);
        mark(stream_port_lost);
        stream_wake(&s);
        ASSERT_TRUE(wait_for([&] { return s.lost_done.load() == 1; }, 30000)) << console.text();
        // The log directory gone, and no base directory to make it again in.
        int base_fd = log_base_fd.exchange(-1);
        std::error_code error;
        if (no_file)
            std::filesystem::remove_all(std::string(log_dir), error);
        ASSERT_FALSE(error);
        capture_first_bytes = heap_copy(kept_a);
        capture_first_len = kept_a.size();
        capture_port_waiting = 0;
        mark(stream_port_back);
        mark(stream_port_lost);
        stream_wake(&s);
        ASSERT_TRUE(wait_for([&] { return s.lost_done.load() == 2; }, 30000)) << console.text();
        log_base_fd = base_fd;
        capture_first_bytes = heap_copy(kept_b);
        capture_first_len = kept_b.size();
        capture_port_waiting = 0;
        mark(stream_port_back);
        put(after);
        end();
        const uint64_t all = first.size() + kept_a.size() + kept_b.size() + after.size();
        EXPECT_EQ(all, capture_bytes_read.load());
        // Every byte has its place, those lost included.
        EXPECT_EQ(all, st->stream_at);
        if (no_file) {
            EXPECT_TRUE(stored() == kept_b + after) << stored().size() << " " << stored().substr(0, 8);
            EXPECT_EQ(kept_a.size(), capture_bytes_lost.load());
            EXPECT_EQ(kept_b.size() + after.size(), capture_stats_in_files());
        } else {
            EXPECT_TRUE(stored() == first + kept_a + kept_b + after) << stored().size();
            EXPECT_EQ(3u, files().size());
            EXPECT_EQ(all, capture_stats_in_files());
            EXPECT_EQ(0u, capture_bytes_lost.load());
        }
    }
}

// The current file removed within the tick of the stop, too late for the
// look once a tick: the stop looks once more, so its bytes are said to have
// gone with it and are not counted in files.
TEST_F(StorageThread, AFileRemovedJustBeforeTheStopIsNotCountedInFiles)
{
    control_ticks = test_ticks_clock;
    const std::string bytes(300000, 'x');
    console_capture console;
    // All of it in the first pass, which then finds the file linked.
    put(bytes);
    s.quiet_at = s.head.load();
    start();
    // Asleep with all of them written: it has looked at the file since.
    ASSERT_TRUE(wait_for([&] { return files().size() == 1 && file_size(files()[0]) == (int64_t)bytes.size() &&
                                      s.sleeping.load(); },
                         30000));
    const std::string removed = files()[0];
    ASSERT_EQ(0, unlink(removed.c_str()));
    end();
    std::string out = console.text();
    EXPECT_EQ(bytes.size(), capture_bytes_read.load());
    // It was last found linked with all of them: they went with it.
    EXPECT_EQ(0u, capture_stats_in_files()) << out;
    EXPECT_EQ(bytes.size(), capture_removed_bytes.load()) << out;
    EXPECT_NE(std::string::npos, out.find("300000 bytes went with the removed log file " + removed)) << out;
}

// The bytes in the files still there, of those the activity log names.
static uint64_t present_bytes(const std::vector<std::string> &names)
{
    uint64_t sum = 0;
    for (const std::string &f : names)
        if (file_size(f) > 0)
            sum += (uint64_t)file_size(f);
    return sum;
}

static void expect_account(const std::string &out, uint64_t present)
{
    EXPECT_EQ(present, capture_stats_in_files()) << out;
    EXPECT_EQ(capture_bytes_read.load(), capture_stats_in_files() + capture_ring_bytes.load() +
                                             capture_removed_bytes.load() + capture_bytes_lost.load())
        << out;
}

// Files closed before someone removed them, with the log directory or (in a
// ring) alone, while the capture goes on or just before the stop: their
// bytes are no longer counted in files, and a line says where they went.
TEST_F(StorageThread, ClosedFilesThatWereRemovedAreNotCountedInFiles)
{
    enum { WHOLE_DIR, RING_FILE, RING_FILE_AT_STOP, RING_NEWEST_WHILE_AWAY };
    for (int what : {WHOLE_DIR, RING_FILE, RING_FILE_AT_STOP, RING_NEWEST_WHILE_AWAY}) {
        SCOPED_TRACE(what == WHOLE_DIR           ? "the log directory"
                     : what == RING_FILE         ? "a file of the ring"
                     : what == RING_FILE_AT_STOP ? "at the stop"
                                                 : "the newest, while the modem is away");
        bool whole_dir = what == WHOLE_DIR;
        TearDown();
        SetUp();
        log_file_size = 100000;
        log_file_count = whole_dir ? 0 : 5;
        console_capture console;
        start();
        // Blocks of 64 KiB: files of 131072 bytes, then the current one.
        put(std::string(300000, 'x'));
        s.quiet_at = s.head.load();
        stream_wake(&s);
        ASSERT_TRUE(wait_for([&] { return capture_bytes_written.load() == 300000; }, 30000)) << console.text();
        std::vector<std::string> before = files();
        ASSERT_EQ(3u, before.size()) << console.text();
        std::string expected;
        if (whole_dir) {
            std::error_code error;
            std::filesystem::remove_all(before[0].substr(0, before[0].rfind('/')), error);
            ASSERT_FALSE(error) << error.message();
            expected = "262144 bytes went with the removed log dir <" + std::string(log_dir) + ">, in 2 closed log files";
        } else if (what == RING_NEWEST_WHILE_AWAY) {
            // The port is lost: the file being written is closed, and then
            // it is removed.
            mark(stream_port_lost);
            stream_wake(&s);
            ASSERT_TRUE(wait_for([&] { return s.lost_done.load() == 1; }, 30000));
            ASSERT_EQ(0, unlink(before[2].c_str()));
            expected = "37856 bytes went with the removed log file " + before[2];
        } else {
            ASSERT_EQ(0, unlink(before[1].c_str()));
            expected = "131072 bytes went with the removed log file " + before[1];
        }
        // More stream, into new files (the ring looks at its files as it
        // makes one), or the stop at once.
        if (what == WHOLE_DIR || what == RING_FILE) {
            put(std::string(300000, 'y'));
            s.quiet_at = s.head.load();
            stream_wake(&s);
            ASSERT_TRUE(wait_for([&] { return capture_bytes_written.load() >= 600000; }, 30000)) << console.text();
        }
        end();
        std::string out = console.text();
        EXPECT_NE(std::string::npos, out.find(expected + "\r\n")) << out;
        expect_account(out, present_bytes(files()));
        EXPECT_EQ(0u, capture_bytes_lost.load()) << out;
    }
}

// Live clients are fed while the test runs alone: what the storage thread
// hands over and offers is looked at as it happens.
static std::atomic<uint64_t> offers_while_kept{0};
static std::atomic<int> writes_seen{0};
static ssize_t full_once(int fd, const void *buf, size_t len)
{
    if (++writes_seen == 2) {
        errno = ENOSPC;
        return -1;
    }
    return write(fd, buf, len);
}
static ssize_t kept_read(int fd, void *buf, size_t len, off_t at)
{
    offers_while_kept += live_offers_made.load();
    return pread(fd, buf, len, at);
}

// The configuration's kept bytes in a file, copied into the first file of a
// ring of one whose disk fills during the copy: the ring starts a new file,
// and the live clients are offered the stream only after the last kept byte.
TEST_F(StorageThread, AFullDiskDuringTheKeptBytesOffersTheStreamAfterThem)
{
    log_file_count = 1;
    writes_seen = 0;
    offers_while_kept = 0;
    capture_sys_write = full_once;
    capture_sys_pread = kept_read;
    live_feed_reset();
    live_serving = 1;
    temp_dir kept_dir;
    const std::string kept(1 << 20, 'k');
    capture_first_fd = open(kept_dir.path.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_LE(0, capture_first_fd);
    ASSERT_EQ((ssize_t)kept.size(), write(capture_first_fd, kept.data(), kept.size()));
    console_capture console;
    start();
    ASSERT_TRUE(wait_for([&] { return live_offers_made.load() == 1; }, 30000)) << console.text();
    // The serving thread would let the stream go at the end; none runs here.
    live_serving = 0;
    live_feed_reset();
    end();
    live_kept_release();
    EXPECT_GE(writes_seen.load(), 2) << "the disk never filled";
    EXPECT_EQ(0u, offers_while_kept.load()) << "the stream was offered before the kept bytes were all read";
    EXPECT_EQ(kept.size(), capture_bytes_read.load());
    EXPECT_EQ(0u, capture_bytes_lost.load()) << console.text();
    // The restarted file's bytes are the ring's, once.
    expect_account(console.text(), present_bytes(files()));
    EXPECT_LT(0u, capture_ring_bytes.load());
}

// The configuration's kept bytes (a fast stream during a long playback:
// tens of MB) go into files of the size asked for, as the stream does: no
// file is ever larger than the limit by more than one write (1 MiB), with a
// ring (whose bound on the disk is N such files) or without, whether they
// wait in their file or (it could not be made) in memory.
TEST_F(StorageThread, KeptBytesAreRotatedLikeTheStream)
{
    for (int32_t ring : {0, 2})
    for (bool in_memory : {false, true}) {
        SCOPED_TRACE(ring ? "a ring of two" : "no ring");
        SCOPED_TRACE(in_memory ? "kept in memory" : "kept in a file");
        TearDown();
        SetUp();
        log_file_size = 100000;
        log_file_count = ring;
        temp_dir kept_dir;
        const std::string kept(3 << 20, 'k');
        if (in_memory) {
            capture_first_bytes = heap_copy(kept);
            capture_first_len = kept.size();
        } else {
            capture_first_fd = open(kept_dir.path.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
            ASSERT_LE(0, capture_first_fd);
            ASSERT_EQ((ssize_t)kept.size(), write(capture_first_fd, kept.data(), kept.size()));
        }
        const std::string stream(300000, 's');
        {
            console_capture console;
            start();
            put(stream);
            end();
        }
        EXPECT_EQ(kept.size() + stream.size(), capture_bytes_read.load());
        EXPECT_EQ(0u, capture_bytes_lost.load());
        // Each file's size as it was closed, from the log's record.
        std::string record = read_file(std::string(log_dir) + "diaglog_record.txt");
        const std::string key = "log file closed: ";
        int closed = 0;
        for (size_t at = 0; (at = record.find(key, at)) != std::string::npos; at += key.size()) {
            size_t comma = record.find(", ", at);
            long long size = atoll(record.c_str() + comma + 2);
            EXPECT_LE(size, (long long)log_file_size + (1 << 20)) << record.substr(at, record.find('\n', at) - at);
            closed++;
        }
        EXPECT_GE(closed, 2) << record;
        // The files there hold the bytes in order: all of them, or a ring's
        // newest ones in at most its two files.
        const std::vector<std::string> names = files();
        size_t present = std::count_if(names.begin(), names.end(),
                                       [](const std::string &f) { return access(f.c_str(), F_OK) == 0; });
        const std::string all = kept + stream, held = stored();
        if (ring) {
            EXPECT_GE((size_t)ring, present);
            EXPECT_TRUE(!held.empty() && held.size() <= all.size() &&
                        all.compare(all.size() - held.size(), held.size(), held) == 0);
        } else {
            EXPECT_TRUE(held == all) << held.size() << " bytes of " << all.size();
        }
    }
}
