// The timeline's reading of the modem's time stamps, through the library:
// segments, gaps, resets, a record a little out of order, the caps.
#include <gtest/gtest.h>

#include "diagcheck/check.h"
#include "diagcheck/timeline.h"
#include "hdlc/hdlc.h"

// A framed log record whose time stamp is `ms` of modem time.
static void record(std::vector<uint8_t> &out, double ms, uint16_t code = 0xB0C0)
{
    uint64_t raw = static_cast<uint64_t>(ms / 1.25) << 16 | 0x1234;
    std::vector<uint8_t> p = {0x10, 0x00, 20, 0, 20, 0, static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8)};
    for (int i = 0; i < 8; i++)
        p.push_back(static_cast<uint8_t>(raw >> (8 * i)));
    p.insert(p.end(), 8, 0x55);
    hdlc_encode(p.data(), p.size(), out);
}

static void event(std::vector<uint8_t> &out)
{
    std::vector<uint8_t> p = {0x60, 0x00, 0x01, 0x02};
    hdlc_encode(p.data(), p.size(), out);
}

static timeline run(const std::vector<uint8_t> &stream, double gap_s = TIMELINE_GAP_S)
{
    check_state s;
    timeline t;
    t.gap_s = gap_s;
    timeline_attach(t, s);
    check_feed(s, {0, 0}, stream.data(), stream.size());
    check_finish(s);
    return t;
}

TEST(Timeline, StampIsTheUpperBitsInStepsOf125Microseconds)
{
    std::vector<uint8_t> f;
    record(f, 12345.0);
    std::vector<uint8_t> p;
    ASSERT_EQ(HDLC_OK, hdlc_decode(f.data(), f.size() - 1, p));
    double s = 0;
    ASSERT_TRUE(timeline_stamp(p.data(), p.size(), s));
    EXPECT_NEAR(12.345, s, 1e-9);
    p[0] = 0x60;
    EXPECT_FALSE(timeline_stamp(p.data(), p.size(), s));
    EXPECT_FALSE(timeline_stamp(p.data(), 15, s));
}

TEST(Timeline, GapsResetsAndBytesPerSecond)
{
    std::vector<uint8_t> stream;
    event(stream);                         // before any time stamp
    size_t untimed = stream.size();
    for (double ms = 10000; ms < 12000; ms += 100)
        record(stream, ms);
    record(stream, 11500);                 // half a second back: the same segment
    event(stream);
    record(stream, 20000);                 // 8.1 s forward: a gap
    record(stream, 20500);
    record(stream, 10000);                 // back 10.5 s: a reset
    record(stream, 13000);                 // 3 s: no gap at 5 s
    timeline t = run(stream);
    ASSERT_EQ(2u, t.segments.size());
    EXPECT_NEAR(10.0, t.segments[0].start_s, 1e-9);
    EXPECT_NEAR(20.5, t.segments[0].end_s, 1e-9);
    EXPECT_NEAR(13.0, t.segments[1].end_s, 1e-9);
    ASSERT_EQ(1u, t.gaps.size());
    EXPECT_NEAR(11.9, t.gaps[0].start_s, 1e-9);
    EXPECT_NEAR(8.1, t.gaps[0].length_s, 1e-9);
    ASSERT_EQ(1u, t.resets.size());
    EXPECT_EQ(1u, t.resets[0].segment);
    EXPECT_NEAR(20.5, t.resets[0].before_s, 1e-9);
    uint64_t bytes = 0, frames = 0;
    for (const tl_segment &s : t.segments) {
        frames += s.frames;
        for (const tl_bin &b : s.bins)
            bytes += b.bytes;
    }
    EXPECT_EQ(stream.size(), bytes);       // every frame's bytes, the untimed ones in the first second
    EXPECT_EQ(27u, frames);                // and every frame, 2 events and 25 records
    EXPECT_EQ(10u, t.segments[0].bins.front().second);
    EXPECT_GT(t.segments[0].bins.front().bytes, untimed);
    // Counted into the first second, and still told apart: the event before
    // the first time stamp.
    EXPECT_EQ(untimed, t.untimed_bytes);

    t = run(stream, 10);                   // a gap only beyond 10 s
    EXPECT_TRUE(t.gaps.empty());
}

TEST(Timeline, NoiseIsCountedNotKept)
{
    std::vector<uint8_t> stream;
    for (int i = 0; i < 1000; i++)
        record(stream, i % 2 ? 1e6 + i * 1e4 : 1000);
    timeline t = run(stream);
    EXPECT_EQ(TIMELINE_KEPT, t.resets.size());
    EXPECT_EQ(TIMELINE_KEPT + 1, t.segments.size());
    EXPECT_EQ(499u, t.resets.size() + t.more_resets);
    EXPECT_LE(t.gaps.size(), TIMELINE_KEPT);
}
