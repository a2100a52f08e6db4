// Lines for the log's record from a thread that must never wait on storage:
// queued with the time they were made, written in order by whoever drains,
// and a queue that is full drops lines and says how many, never waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "harness/inproc.h"
#include "harness/lines.h"
#include "storage/storage_record.h"

struct RecordQueue : ::testing::Test {
    temp_dir base;
    int dir_fd = -1;
    void SetUp() override
    {
        reset_process_state();
        setenv("TZ", "UTC", 1);
        tzset();
        control_clock = test_clock;
        test_now = 1700000000; // 2023-11-14 22:13:20
        // Whatever an earlier test left queued goes nowhere.
        storage_record_drain();
        dir_fd = open(base.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_LE(0, dir_fd);
        ASSERT_EQ(0, storage_record_open(dir_fd));
    }
    void TearDown() override
    {
        storage_record_close();
        close(dir_fd);
        reset_process_state();
    }
    std::string record() { return read_file(base.file(STORAGE_RECORD_NAME)); }
};

// Queued by another thread while the clock moves, written later: in order,
// each with the time it was queued at.
TEST_F(RecordQueue, LinesComeInOrderStampedWhenTheyWereMade)
{
    std::thread producer([] {
        for (int i = 0; i < 5; i++) {
            storage_record_later("line %d", i);
            test_now += 61;
        }
    });
    producer.join();
    test_now += 3600;
    storage_record_drain();
    EXPECT_EQ("[123/10/14/ 22:13:20]: line 0\n"
              "[123/10/14/ 22:14:21]: line 1\n"
              "[123/10/14/ 22:15:22]: line 2\n"
              "[123/10/14/ 22:16:23]: line 3\n"
              "[123/10/14/ 22:17:24]: line 4\n",
              record());
}

// Nobody drains while 100 lines come: the queue keeps its first 64, the
// producer goes on regardless, and the record says how many it lost, after
// the lines before them; the console says so once, however often it fills.
TEST_F(RecordQueue, AFullQueueDropsCountsAndNeverWaits)
{
    console_capture console;
    const uint64_t before = storage_record_lines_dropped();
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        std::thread producer([] {
            for (int i = 0; i < 100; i++)
                storage_record_later("line %d", i);
        });
        producer.join();
        storage_record_drain();
    }
    std::string want;
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < 64; i++)
            want += "[123/10/14/ 22:13:20]: line " + std::to_string(i) + "\n";
        want += "[123/10/14/ 22:13:20]: record: 36 lines of the live stream dropped, its queue was full\n";
    }
    EXPECT_EQ(want, record());
    EXPECT_EQ(before + 72, storage_record_lines_dropped());
    storage_record_later("after");
    storage_record_drain();
    EXPECT_EQ(want + "[123/10/14/ 22:13:20]: after\n", record()) << "the count said again";
    EXPECT_EQ(1u, count_in(console.text(), "lines of the live stream dropped")) << console.text();
}
