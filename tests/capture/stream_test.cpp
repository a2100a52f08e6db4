// The ring of the run's stream between the port's reader and the storage
// thread: every byte read has its place, in order; what the ring had no room
// for is a gap of exactly its bytes, at exactly its place; marks come where
// they were made.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <random>
#include <thread>

#include "capture/stream.h"
#include "harness/inproc.h"

struct Stream : testing::Test {
    struct stream_buf s{};
    void SetUp() override
    {
        reset_process_state();
        ASSERT_EQ(0, stream_open(&s, 4096));
    }
    void TearDown() override { stream_close(&s); }
    // Puts `n` bytes of value `v` where the ring has room; the count put.
    size_t put(size_t n, unsigned char v)
    {
        size_t done = 0;
        while (done < n) {
            size_t room;
            unsigned char *to = stream_room(&s, &room);
            if (!room)
                break;
            room = room < n - done ? room : n - done;
            memset(to, v, room);
            stream_put(&s, room);
            done += room;
        }
        return done;
    }
    // Takes everything up to the next mark; the bytes.
    std::string take()
    {
        std::string out;
        size_t len;
        const unsigned char *p;
        while ((p = stream_peek(&s, &len)), len > 0) {
            out.append(reinterpret_cast<const char *>(p), len);
            stream_take(&s, len);
        }
        return out;
    }
};

// Marks sit between the bytes before and after them; a take stops at each.
TEST_F(Stream, MarksKeepTheirPlace)
{
    struct stream_mark m;
    ASSERT_EQ(10u, put(10, 'a'));
    ASSERT_EQ(0, stream_mark(&s, stream_port_lost));
    ASSERT_EQ(0, stream_mark(&s, stream_port_back));
    ASSERT_EQ(5u, put(5, 'b'));
    bool bounded = false;
    EXPECT_EQ(10u, stream_ready(&s, &bounded));
    EXPECT_TRUE(bounded);
    EXPECT_EQ(0, stream_next_mark(&s, &m)) << "a mark before its place";
    EXPECT_EQ(std::string(10, 'a'), take());
    ASSERT_EQ(1, stream_next_mark(&s, &m));
    EXPECT_EQ(stream_port_lost, m.kind);
    ASSERT_EQ(1, stream_next_mark(&s, &m));
    EXPECT_EQ(stream_port_back, m.kind);
    EXPECT_EQ(0, stream_next_mark(&s, &m));
    EXPECT_EQ(5u, stream_ready(&s, &bounded));
    EXPECT_FALSE(bounded);
    EXPECT_EQ(std::string(5, 'b'), take());
}

// A full ring takes nothing more; what is lost meanwhile is one gap of all
// its bytes, marked at the place where the ring filled, and nothing is put
// behind it before it is marked.
TEST_F(Stream, OverflowIsOneGapAtItsPlace)
{
    ASSERT_EQ(4096u, put(5000, 'a'));
    size_t room;
    stream_room(&s, &room);
    EXPECT_EQ(0u, room);
    stream_lose(&s, 700);
    stream_lose(&s, 300);
    struct stream_mark m;
    std::string first;
    // Room again: the gap is marked before anything else goes in.
    size_t len;
    const unsigned char *p = stream_peek(&s, &len);
    first.append(reinterpret_cast<const char *>(p), 1000);
    stream_take(&s, 1000);
    ASSERT_EQ(500u, put(500, 'b'));
    std::string rest = take();
    EXPECT_EQ(std::string(4096, 'a'), first + rest);
    ASSERT_EQ(1, stream_next_mark(&s, &m));
    EXPECT_EQ(stream_gap, m.kind);
    EXPECT_EQ(1000u, m.len);
    EXPECT_EQ(std::string(500, 'b'), take());
    EXPECT_EQ(0, stream_next_mark(&s, &m));
}

// A reader and a slow, uneven taker: what is taken, with the gaps between,
// is the stream in order, and bytes taken plus bytes in gaps are the bytes
// read.
TEST_F(Stream, TakenAndLostAddUpInOrder)
{
    const uint64_t total = 4u << 20;
    std::atomic<uint64_t> lost{0};
    std::thread reader([&] {
        std::mt19937 rng(7);
        uint64_t at = 0;
        while (at < total) {
            size_t n = 1 + rng() % 3000;
            if (n > total - at)
                n = (size_t)(total - at);
            size_t room;
            unsigned char *to = stream_room(&s, &room);
            if (room < n) {
                stream_lose(&s, n);
                lost += n;
            } else {
                for (size_t i = 0; i < n; i++)
                    to[i] = (unsigned char)((at + i) * 7 / 5);
                stream_put(&s, n);
            }
            at += n;
            if (rng() % 64 == 0)
                std::this_thread::yield();
        }
        while (!stream_mark_gap(&s))
            std::this_thread::yield();
        s.ended = 1;
    });
    std::mt19937 rng(11);
    uint64_t offset = 0, taken = 0, gaps = 0, wrong = 0;
    for (;;) {
        int ended = s.ended.load();
        size_t len;
        const unsigned char *p = stream_peek(&s, &len);
        len = len ? 1 + rng() % len : 0;
        for (size_t i = 0; i < len; i++)
            wrong += p[i] != (unsigned char)((offset + i) * 7 / 5);
        stream_take(&s, len);
        offset += len;
        taken += len;
        struct stream_mark m;
        while (stream_next_mark(&s, &m)) {
            ASSERT_EQ(stream_gap, m.kind);
            offset += m.len;
            gaps += m.len;
        }
        if (ended && !len && s.tail.load() == s.head.load())
            break;
        if (rng() % 8 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    reader.join();
    EXPECT_EQ(0u, wrong);
    EXPECT_EQ(total, taken + gaps);
    EXPECT_EQ(lost.load(), gaps);
    EXPECT_GT(gaps, 0u) << "the taker never fell behind: the test proves nothing";
}

// The storage thread stays up only for work it can do now: fewer bytes than
// a block, with nothing else waiting, let it sleep (it spun on them once, a
// whole core while a slow stream filled the block).
TEST(StreamDue, OnlyWorkThatCanBeDoneNowKeepsTheStorageUp)
{
    const uint64_t block = 65536;
    struct due_case {
        const char *what;
        uint64_t put, quiet_at, taken;
        bool mark, ended;
        int due;
    } cases[] = {
        {"nothing", 0, 0, 0, false, false, 0},
        {"one byte", 1, 0, 0, false, false, 0},
        {"a block less a byte", block - 1, 0, 0, false, false, 0},
        {"a block", block, 0, 0, false, false, 1},
        {"bytes before the quiet place", 10, 10, 0, false, false, 1},
        {"the quiet place already taken, more bytes since", 30, 10, 10, false, false, 0},
        {"a mark after a few bytes", 10, 0, 0, true, false, 1},
        {"the end, nothing left", 0, 0, 0, false, true, 1},
    };
    for (const due_case &c : cases) {
        struct stream_buf s{};
        ASSERT_EQ(0, stream_open(&s, 2 * block));
        size_t room;
        unsigned char *to = stream_room(&s, &room);
        ASSERT_GE(room, c.put);
        memset(to, 'x', c.put);
        stream_put(&s, c.put);
        s.quiet_at = c.quiet_at;
        stream_take(&s, c.taken);
        if (c.mark) {
            ASSERT_EQ(0, stream_mark(&s, stream_port_lost));
        }
        s.ended = c.ended;
        EXPECT_EQ(c.due, stream_due(&s)) << c.what;
        stream_close(&s);
    }
}
