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

// A second reader's copy: intact while the reader has not been let write
// where its bytes were, however far the storage thread has taken them; a
// copy of bytes a read may have reused is refused. The ring is larger than a
// read's room, so that the limit sits a read ahead of the head.
TEST(StreamCopy, RefusedOnlyWhereTheReaderMayHaveWritten)
{
    reset_process_state();
    const uint64_t size = 16 * stream_read_max;
    struct {
        uint64_t put, from;
        int want;
    } cases[] = {
        {size / 2, 0, 0},                        // taken by storage already, still there
        {size, stream_read_max, 0},              // the next read's room ends just before it
        {size, stream_read_max - 1, -1},         // and covers its last byte
        {size + 10, 0, -1},                      // overwritten
        {3 * size, 2 * size + stream_read_max, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.put);
        SCOPED_TRACE(c.from);
        struct stream_buf s {};
        ASSERT_EQ(0, stream_open(&s, size));
        for (uint64_t at = 0; at < c.put;) {
            size_t room;
            unsigned char *to = stream_room(&s, &room);
            room = (size_t)std::min<uint64_t>(room, c.put - at);
            for (size_t i = 0; i < room; i++)
                to[i] = (unsigned char)((at + i) * 13 >> 3);
            stream_put(&s, room);
            stream_take(&s, room); // a storage thread that keeps up
            at += room;
        }
        size_t room;
        stream_room(&s, &room); // the reader's next read is granted
        unsigned char got[1000];
        ASSERT_EQ(c.want, stream_copy(&s, c.from, got, sizeof got));
        for (size_t i = 0; c.want == 0 && i < sizeof got; i++)
            ASSERT_EQ((unsigned char)((c.from + i) * 13 >> 3), got[i]) << i;
        stream_close(&s);
    }
}

// A second reader beside a reader that never waits and a taker that keeps up:
// every copy it is given holds the stream's bytes at their places, and it
// finds refusals (it fell behind) as well as copies. The reader goes on past
// its 64 MiB until the second reader has met both (a loaded machine may run
// the second reader only once the first is far ahead, or done).
TEST(StreamCopy, AcceptedCopiesHoldTheStream)
{
    reset_process_state();
    struct stream_buf s {};
    ASSERT_EQ(0, stream_open(&s, 4 * stream_read_max));
    const uint64_t total = 64u << 20;
    std::atomic<uint64_t> copies{0}, refused{0};
    std::thread reader([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        uint64_t at = 0;
        while (at < total || ((copies.load() == 0 || refused.load() == 0) &&
                              std::chrono::steady_clock::now() < deadline)) {
            size_t room;
            unsigned char *to = stream_room(&s, &room);
            room = std::min<size_t>(room, 3000);
            for (size_t i = 0; i < room; i++)
                to[i] = (unsigned char)((at + i) * 7 / 5);
            stream_put(&s, room);
            stream_take(&s, room);
            at += room;
        }
        s.ended = 1;
    });
    uint64_t pos = 0, wrong = 0;
    std::vector<unsigned char> got(20000);
    while (!s.ended.load() || pos < s.head.load()) {
        uint64_t head = s.head.load();
        size_t n = (size_t)std::min<uint64_t>(head - pos, got.size());
        if (!n)
            continue;
        if (stream_copy(&s, pos, got.data(), n) < 0) {
            refused++;
            pos = s.head.load();
            continue;
        }
        copies++;
        for (size_t i = 0; i < n; i++)
            wrong += got[i] != (unsigned char)((pos + i) * 7 / 5);
        pos += n;
        // Now and then late, as a serving thread the machine holds up.
        if (copies % 16 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    reader.join();
    stream_close(&s);
    EXPECT_EQ(0u, wrong);
    EXPECT_GT(copies.load(), 0u);
    EXPECT_GT(refused.load(), 0u) << "the second reader never fell behind: the test proves nothing";
}
