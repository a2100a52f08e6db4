// The counters the status and the summary read: the rate over the last ten
// seconds, the current file's name, the summary's words.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "capture/capture_stats.h"
#include "harness/inproc.h"

struct CaptureStats : testing::Test {
    void SetUp() override
    {
        reset_process_state();
        control_ticks = test_ticks_clock;
        test_ticks = 1000;
        capture_stats_reset();
    }
    void TearDown() override { reset_process_state(); }
};

TEST_F(CaptureStats, RateOverTheLastTenSeconds)
{
    // Young: measured over its own life, the second it began in left out
    // once there is a whole one.
    capture_stats_count(1000, 1000);
    EXPECT_EQ(1000u, capture_stats_rate(1000));
    capture_stats_count(3000, 1001);
    capture_stats_count(3000, 1002);
    EXPECT_EQ(3000u, capture_stats_rate(1002));
    // Ten seconds of 1000 a second, then a second slot reused.
    for (uint64_t t = 1003; t < 1020; t++)
        capture_stats_count(1000, t);
    EXPECT_EQ(1000u, capture_stats_rate(1019));
    // The second under way has had only part of its bytes: it does not pull
    // a steady rate down.
    capture_stats_count(300, 1020);
    EXPECT_EQ(1000u, capture_stats_rate(1020));
    capture_stats_count(10700, 1020);
    EXPECT_EQ(2000u, capture_stats_rate(1021));
    // Quiet seconds count as nothing: the old slots fall out of the window.
    EXPECT_EQ(0u, capture_stats_rate(1031));
}

TEST_F(CaptureStats, SummaryWords)
{
    // Written 1,234,567 + 1,000 again by a rescue of a removed file that
    // held 5,000, of which 4,000 went with it; 3 files of 300,000 the ring
    // removed; 77 lost.
    capture_bytes_written = 1235567;
    capture_removed_held = 5000;
    capture_removed_bytes = 4000;
    capture_ring_bytes = 900000;
    capture_bytes_lost = 77;
    capture_bytes_read = 1234644;
    capture_files_made = 12;
    capture_files_removed = 3;
    capture_port_returns = 2;
    test_ticks = 1000 + 3600;
    char text[256];
    capture_stats_summary(text, sizeof text);
    EXPECT_STREQ("captured 1234567 bytes in 12 files (3 removed by the ring) in 3600 s, 2 modem resets, "
                 "77 bytes lost; read 1234644 = 330567 in files + 900000 removed by the ring + 4000 with "
                 "removed files + 77 lost",
                 text);
}

// A current file removed with no directory left to take a new one: while
// the storage writes on into it, the account already counts it as its close
// will, removed with what its remover saw and lost for the rest, never kept.
TEST_F(CaptureStats, StrandedFileCountsAsItsCloseWill)
{
    // An older closed file of 5,000, then the current one, seen linked at 600
    // of its 1,000 when it was removed; 400 more go into it after that.
    capture_bytes_read = capture_bytes_written = 6000;
    capture_files_made = 2;
    capture_stats_stranded(1000, 600);
    capture_bytes_read += 400;
    capture_stats_wrote(400);
    struct capture_account now, end;
    capture_stats_account(&now);
    // Its close: let go, then the bytes its remover did not see are lost.
    capture_stats_current_removed(1400, 600);
    capture_bytes_lost += 800;
    capture_stats_account(&end);
    struct row {
        const char *what;
        uint64_t now, end, want;
    } rows[] = {
        {"in files", now.in_files, end.in_files, 5000},
        {"with removed files", now.with_removed, end.with_removed, 600},
        {"lost", now.lost, end.lost, 800},
        {"captured", now.captured, end.captured, 5600},
        {"read", now.read, end.read, 6400},
        {"removed files", now.removed_files, end.removed_files, 1},
    };
    for (const row &r : rows) {
        EXPECT_EQ(r.want, r.now) << r.what << " while stranded";
        EXPECT_EQ(r.want, r.end) << r.what << " after the close";
    }
    EXPECT_TRUE(now.stranded);
    EXPECT_FALSE(end.stranded);
}

// The longest unread time is the longest of those told, from a fresh start.
TEST_F(CaptureStats, LongestUnreadKeepsTheLongest)
{
    char text[64];
    capture_stats_unread_line(text, sizeof text);
    EXPECT_STREQ("longest unread 0 ms", text);
    for (uint64_t ms : {12u, 250u, 3u, 249u})
        capture_stats_unread(ms);
    capture_stats_unread_line(text, sizeof text);
    EXPECT_STREQ("longest unread 250 ms", text);
    capture_stats_reset();
    EXPECT_EQ(0u, capture_longest_unread_ms.load());
}

// A reader never gets a name torn between two, however often it changes.
TEST_F(CaptureStats, NameIsNeverTorn)
{
    const std::string a(200, 'a'), b(100, 'b');
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 200000; i++)
            capture_stats_set_name(i % 2 ? a.c_str() : b.c_str());
        done = true;
    });
    int seen = 0;
    while (!done) {
        char out[1024];
        if (capture_stats_name(out, sizeof out) == 0) {
            std::string got = out;
            EXPECT_TRUE(got == a || got == b || got.empty()) << got.size();
            seen++;
        }
    }
    writer.join();
    char out[1024];
    ASSERT_EQ(0, capture_stats_name(out, sizeof out));
    EXPECT_EQ(a, std::string(out));
    EXPECT_GT(seen, 0);
}
