// A capture onto a file system that fills up: the failed writes are
// reported once per throughput interval, earlier files stay intact, and the
// capture writes again as soon as there is room. Needs a mount of its own,
// so it runs inside tools/devns as root.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include "capture/capture.h"
#include "capture/capture_stats.h"
#include "harness/inproc.h"
#include "harness/mount.h"

// Bytes that differ at every offset, the same for the same seed.
static std::string noise(size_t n, uint64_t seed)
{
    std::string out(n, 0);
    uint64_t x = seed | 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        out[i] = (char)(x >> 56);
    }
    return out;
}

struct FullDisk : ::testing::Test {
    pty_pair modem;
    temp_dir base;
    std::unique_ptr<tmpfs_mount> disk;
    std::string dir, filler;
    std::thread thread;
    std::string stream; // every byte the modem sent, in order
    // Standard output while the capture runs; gtest's own failure lines land
    // here too, so a failure shows all of it on the error stream.
    std::unique_ptr<console_capture> console;

    void SetUp() override { mount_disk("size=4m"); }
    void mount_disk(const char *options)
    {
        // Mounting outside a private namespace would change the host's tree.
        if (!getenv("DIAGLOG_DEVNS"))
            GTEST_SKIP() << "runs inside tools/devns (root, private mount namespace)";
        reset_process_state();
        control_clock = test_clock;
        control_ticks = test_ticks_clock;
        disk.reset(new tmpfs_mount(base.path + "/disk", options));
        ASSERT_TRUE(disk->mounted) << "mount: errno " << errno;
        dir = disk->path + "/log";
        filler = disk->path + "/filler";
        ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
        snprintf(log_dir, sizeof log_dir, "%s/", dir.c_str());
        // The activity log stays off the small disk, so that it can be read.
        snprintf(activity_log_path, sizeof activity_log_path, "%s/activity.txt", base.path.c_str());
        log_file_size = 512 << 10;
        console_capture quiet;
        ASSERT_EQ(0, serial_open_port(modem.slave_path.c_str()));
    }
    void start()
    {
        console.reset(new console_capture);
        thread = capture_thread_start();
    }
    void TearDown() override
    {
        capture_thread_stop(thread);
        if (console && HasFailure())
            fprintf(stderr, "%s", console->text().c_str());
        console.reset();
        reset_process_state();
        if (disk)
            disk->unmount();
    }
    // Sends `data`, moving the clock on a second every 128 KiB so that files
    // get names of their own and throughput intervals pass. False when the
    // capture ended or took no bytes for a minute.
    bool feed(const std::string &data)
    {
        stream += data;
        // A blocking write to a terminal waits until all of it fits.
        fcntl(modem.master, F_SETFL, fcntl(modem.master, F_GETFL) | O_NONBLOCK);
        for (size_t off = 0, tick = 0; off < data.size();) {
            struct pollfd p = {modem.master, POLLOUT, 0};
            for (int waited = 0; poll(&p, 1, 100) <= 0; waited += 100)
                if (!capture_active || waited >= 60000)
                    return false;
            size_t piece = std::min<size_t>(65536, data.size() - off);
            ssize_t n = write(modem.master, data.data() + off, piece);
            if (n < 0 && errno != EAGAIN)
                return false;
            if (n > 0)
                off += (size_t)n;
            if (off / (128 << 10) != tick)
                tick = off / (128 << 10), test_now++, test_ticks++;
        }
        return true;
    }
    std::vector<std::string> files() { return logged_capture_files(activity_log_path); }
    int64_t on_disk() { return (int64_t)total_size(files()); }
};

TEST_F(FullDisk, ReportedRecoveredAndEarlierFilesIntact)
{
    start();
    const std::string before = noise(3 << 19, 1), after = noise(512 << 10, 2);
    ASSERT_TRUE(feed(before));
    ASSERT_TRUE(wait_for([&] { return on_disk() >= (int64_t)before.size() - (128 << 10); }))
        << on_disk();
    // What is on the disk now must survive everything below.
    std::vector<std::pair<std::string, int64_t>> written;
    for (const std::string &f : files())
        written.emplace_back(f, file_size(f));

    // Fill every page that is left.
    FILE *fill = fopen(filler.c_str(), "wb");
    ASSERT_NE(nullptr, fill);
    setvbuf(fill, nullptr, _IONBF, 0);
    std::string page(4096, 'f');
    while (fwrite(page.data(), 1, page.size(), fill) == page.size())
        ;
    EXPECT_EQ(ENOSPC, errno);
    fclose(fill);

    ASSERT_TRUE(feed(noise(1 << 20, 3)));
    const std::string failed = "write to capture file failed ";
    ASSERT_TRUE(wait_for([&] {
        test_ticks += 3;
        usleep(50000);
        return console->text().find(failed) != std::string::npos;
    })) << console->text();

    // Room again: the capture must write while it runs, not only at the stop.
    ASSERT_EQ(0, unlink(filler.c_str()));
    int64_t full = on_disk();
    ASSERT_TRUE(feed(after));
    ASSERT_TRUE(wait_for([&] { return on_disk() >= full + (int64_t)after.size() - (128 << 10); }))
        << on_disk() << " bytes on disk, " << full << " when it was full";
    // Two more intervals: a failure left over from the full disk is told in
    // the first at the latest; the last one must have none.
    for (int i = 0; i < 2; i++) {
        size_t seen = console->text().size();
        test_ticks += 3;
        ASSERT_TRUE(
            wait_for([&] { return console->text().find("B/S", seen) != std::string::npos; }));
    }
    size_t last_interval = console->text().rfind("recvd(");
    log_running = 0;
    thread.join();
    EXPECT_EQ(0, capture_active.load());
    EXPECT_EQ(0, serial_opened.load());
    EXPECT_NE(std::string::npos, read_file(activity_log_path).find("log stopped!"));

    // Files written before the disk filled hold the stream at their offsets.
    int64_t offset = 0;
    for (const auto &w : written) {
        std::string content = read_file(w.first);
        ASSERT_GE((int64_t)content.size(), w.second) << w.first;
        EXPECT_EQ(0, content.compare(0, (size_t)w.second, stream, (size_t)offset, (size_t)w.second))
            << w.first << " changed";
        offset += w.second;
    }
    EXPECT_GE(offset, 1 << 20);
    // The capture ends with everything sent after the space came back.
    std::string captured = concat_files(files());
    ASSERT_GE(captured.size(), after.size());
    EXPECT_TRUE(captured.compare(captured.size() - after.size(), after.size(), after) == 0);

    // Each failure line follows a throughput line (the storage thread's own
    // lines, a new file's, may come between), with the count and ENOSPC;
    // none once the writes worked again.
    std::string out = console->text();
    size_t reports = 0, previous = 0;
    for (size_t at = 0; (at = out.find(failed, at)) != std::string::npos; at++) {
        reports++;
        size_t interval = out.rfind("recvd(", at);
        EXPECT_TRUE(interval != std::string::npos && interval >= previous)
            << "no throughput line before this failure line:\n" << out.substr(previous, at - previous);
        previous = at;
        unsigned times = 0;
        int err = 0;
        EXPECT_EQ(2, sscanf(out.c_str() + at, "write to capture file failed %u times, errno(%d).",
                            &times, &err));
        EXPECT_GE(times, 1u);
        EXPECT_EQ(ENOSPC, err);
        EXPECT_LT(at, last_interval) << "failures after the space came back";
    }
    EXPECT_GE(reports, 1u);
}

// A file system can refuse a new file while the current one still grows
// (out of inodes here; a full f2fs or FAT card refuses it for want of space).
// A rotation due then must not end the capture: the bytes go on into the
// current file, and the next file is made once the file system allows it.
struct FullDiskInodes : FullDisk {
    void SetUp() override { mount_disk("size=4m,nr_inodes=16"); }
};

TEST_F(FullDiskInodes, RotationThatCannotCreateGoesOn)
{
    start();
    ASSERT_TRUE(wait_for([&] { return files().size() == 1 && file_size(files()[0]) == 0; }));
    std::vector<std::string> fillers;
    for (int i = 0;; i++) {
        std::string name = disk->path + "/inode" + std::to_string(i);
        int fd = open(name.c_str(), O_CREAT | O_WRONLY, 0600);
        if (fd < 0)
            break;
        close(fd);
        fillers.push_back(name);
    }
    ASSERT_EQ(ENOSPC, errno);
    ASSERT_FALSE(fillers.empty());

    ASSERT_TRUE(feed(noise(log_file_size + (256 << 10), 4))) << "the capture stopped reading";
    EXPECT_TRUE(wait_for([&] { return console->text().find("errno(28)") != std::string::npos; }))
        << "the refused file was not reported";
    ASSERT_EQ(1, capture_active.load()) << "the capture ended";
    for (const std::string &f : fillers)
        unlink(f.c_str());
    ASSERT_TRUE(feed(noise(256 << 10, 5)));
    ASSERT_TRUE(wait_for([&] { return files().size() >= 2; })) << "no next file";
    // Everything fed has been read before the stop: the throughput lines,
    // one per step of the test clock, add up to all of it.
    auto received = [&] {
        std::string out = console->text();
        size_t sum = 0;
        for (size_t at = 0; (at = out.find("recvd(", at)) != std::string::npos; at++)
            sum += strtoul(out.c_str() + at + 6, nullptr, 10);
        return sum;
    };
    for (int i = 0; i < 100 && received() < stream.size(); i++) {
        size_t seen = console->text().size();
        test_ticks += 3;
        ASSERT_TRUE(
            wait_for([&] { return console->text().find("B/S", seen) != std::string::npos; }));
    }
    ASSERT_EQ(stream.size(), received());
    log_running = 0;
    thread.join();
    std::string captured = concat_files(files());
    EXPECT_TRUE(captured == stream) << captured.size() << " of " << stream.size() << " bytes";
}

// With "-n" a full disk is made room on: the oldest files of the log go, the
// capture loses nothing of what the disk can hold and reports no failure.
TEST_F(FullDisk, RingMakesRoomAndLosesNothingOfTheTail)
{
    log_file_count = 100;
    start();
    ASSERT_TRUE(feed(noise(12 << 20, 6))) << "the capture stopped reading";
    // Written once the port falls quiet: the newest file that holds bytes ends
    // as the stream does. A last write that took its file past the limit makes
    // the next file at once, so the newest of all may still be empty.
    ASSERT_TRUE(wait_for([&] {
        std::vector<std::string> made = files();
        std::string last;
        while (!made.empty() && last.empty()) {
            if (!read_file(made.back(), last))
                return false;
            made.pop_back();
        }
        if (last.size() < 64)
            return false;
        return stream.compare(stream.size() - 64, 64, last, last.size() - 64, 64) == 0;
    }));
    log_running = 0;
    thread.join();
    std::string captured, out = console->text();
    size_t present = 0;
    for (const std::string &f : files())
        if (access(f.c_str(), F_OK) == 0)
            present++, captured += concat_files({f});
    EXPECT_GE(present, 2u);
    EXPECT_LT(captured.size(), stream.size());
    EXPECT_TRUE(stream.compare(stream.size() - captured.size(), captured.size(), captured) == 0)
        << "the files left are not the stream's tail";
    EXPECT_NE(std::string::npos, out.find("removed oldest log file(")) << out;
    EXPECT_EQ(std::string::npos, out.find("failed")) << out;
}

// A ring of one file whose file alone fills the disk: a new file takes its
// place and the old one goes, so the stream goes on and the newest bytes are
// kept; nothing fails, and the removals are in the log's record.
TEST_F(FullDisk, RingOfOneKeepsTheNewestBytes)
{
    log_file_count = 1;
    log_file_size = 64 << 20; // never reached on this disk
    start();
    ASSERT_TRUE(feed(noise(12 << 20, 7))) << "the capture stopped reading";
    ASSERT_TRUE(wait_for([&] {
        std::vector<std::string> made = files();
        std::string last;
        if (made.empty() || !read_file(made.back(), last) || last.size() < 64)
            return false;
        return stream.compare(stream.size() - 64, 64, last, last.size() - 64, 64) == 0;
    }));
    log_running = 0;
    thread.join();
    std::vector<std::string> made = files(), present;
    for (const std::string &f : made)
        if (access(f.c_str(), F_OK) == 0)
            present.push_back(f);
    ASSERT_GE(made.size(), 3u);
    ASSERT_EQ(1u, present.size());
    EXPECT_EQ(made.back(), present[0]);
    std::string kept = read_file(present[0]), out = console->text();
    EXPECT_GE(kept.size(), 256u << 10);
    EXPECT_TRUE(stream.compare(stream.size() - kept.size(), kept.size(), kept) == 0)
        << "the file left is not the stream's tail";
    EXPECT_EQ(std::string::npos, out.find("failed")) << out;
    EXPECT_EQ(0u, capture_bytes_lost.load());
    std::string record = read_file(dir + "/diaglog_record.txt");
    for (size_t i = 0; i + 1 < made.size(); i++) {
        EXPECT_NE(std::string::npos, out.find("removed oldest log file(" + made[i] + ")\r\n"));
        EXPECT_NE(std::string::npos, record.find("log file removed: " + made[i] + "\n"));
    }
}

// The same, with the file kept under a second name by someone (a backup that
// hard-links): the ring's deletion gives back no room and the rest is lost,
// and the account counts the old file's bytes once, as the ring's.
TEST_F(FullDisk, RingOfOneWhoseFileHasASecondNameCountsItOnce)
{
    log_file_count = 1;
    log_file_size = 64 << 20; // never reached on this disk
    start();
    ASSERT_TRUE(feed(noise(1 << 20, 8))) << "the capture stopped reading";
    ASSERT_TRUE(wait_for([&] { return on_disk() >= (1 << 20); }));
    std::string first = files().front(), keep = disk->path + "/keep";
    ASSERT_EQ(0, link(first.c_str(), keep.c_str())) << errno;
    ASSERT_TRUE(feed(noise(5 << 20, 9))) << "the capture stopped reading";
    // The stop reads the port empty and stores all it read.
    log_running = 0;
    thread.join();
    struct capture_account a;
    capture_stats_account(&a);
    EXPECT_EQ(stream.size(), a.read);
    EXPECT_EQ((uint64_t)on_disk(), a.in_files);
    EXPECT_EQ((uint64_t)file_size(keep), a.ring);
    EXPECT_EQ(a.read, a.in_files + a.ring + a.with_removed + a.lost);
    EXPECT_EQ(a.captured, a.in_files + a.ring + a.with_removed);
    EXPECT_NE(std::string::npos, console->text().find("removed oldest log file(" + first + ")"));
}
