// The checker's stream logic: counts of a clean capture, hand-made frames of
// each kind of trouble, and damaged captures whose bad frames are known from
// the frame boundaries the generator reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "diagcheck/check.h"
#include "diagcheck_gen.h"
#include "harness/stream_match.h"
#include "hdlc/hdlc.h"

typedef std::vector<uint8_t> bytes;

// Feeds the files of one stream in pieces of at most `chunk` bytes.
static void feed_files(check_state &s, const std::vector<bytes> &files, size_t chunk)
{
    // A position is the file's index and the offset within that file. With SIZE_MAX as the chunk,
    // `at` goes from 0 straight past the end, so each file is fed in one piece. check_finish comes
    // once, after the last file, because a frame may run on from one file into the next.
    for (size_t f = 0; f < files.size(); f++)
        for (size_t at = 0; at < files[f].size(); at += chunk)
            check_feed(s, {f, at}, files[f].data() + at, std::min(chunk, files[f].size() - at));
    check_finish(s);
}

static void feed(check_state &s, const bytes &stream, size_t chunk = SIZE_MAX)
{
    feed_files(s, {stream}, chunk);
}

static bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Gives offsets within each frame's own file, and only for the frames kept in first_bad;
// check_bad_total has the full number.
static std::vector<uint64_t> bad_offsets(const check_state &s)
{
    std::vector<uint64_t> out;
    for (const check_bad_frame &b : s.first_bad)
        out.push_back(b.at.offset);
    return out;
}

// Written out by hand so that the expected kinds do not come from the code under test. It must
// hold every command the generator can pick, because the lookup with at() below throws on one that
// is absent.
static const std::map<uint8_t, check_command> COMMANDS = {
    {0x10, CMD_LOG}, {0x60, CMD_EVENT}, {0x79, CMD_MESSAGE}, {0x7D, CMD_EXT_MESSAGE},
    {0x4B, CMD_SUBSYSTEM}, {0x13, CMD_ERROR}, {0x14, CMD_ERROR}, {0x15, CMD_ERROR},
    {0x0C, CMD_OTHER}, {0x00, CMD_OTHER}, {0x7E, CMD_OTHER}, {0x16, CMD_OTHER},
};

TEST(DiagcheckStream, CommandCodes)
{
    for (const auto &row : COMMANDS)
        EXPECT_EQ(row.second, check_command_of(row.first)) << int(row.first);
}

// The same counts whatever the size of the pieces the stream comes in.
TEST(DiagcheckStream, CleanCaptureCountsMatch)
{
    std::vector<gen_frame> frames;
    bytes capture = gen_capture(7, 3000, frames);
    uint64_t commands[CMD_KINDS] = {};
    std::map<uint16_t, uint64_t> codes;
    for (const gen_frame &f : frames) {
        commands[COMMANDS.at(f.command)]++;
        if (f.command == 0x10)
            codes[f.log_code]++;
    }
    std::vector<check_code_count> top;
    for (const auto &c : codes)
        top.push_back({c.first, c.second});
    // Most frequent first, and the lower code first among equals. The checker must break ties the
    // same way, or the comparison entry by entry below would fail on equal counts.
    std::sort(top.begin(), top.end(), [](const check_code_count &a, const check_code_count &b) {
        return a.count != b.count ? a.count > b.count : a.code < b.code;
    });
    top.resize(std::min<size_t>(10, top.size()));
    // The generator has twelve codes, so a capture this long is expected to show at least ten;
    // with fewer, the cut to ten would go untested.
    ASSERT_EQ(10u, top.size());
    // Pieces of one byte put a boundary between any two bytes, including an escape and the byte it
    // escapes.
    for (size_t chunk : {size_t(1), size_t(5), size_t(4096), size_t(1) << 20}) {
        SCOPED_TRACE(chunk);
        check_state s;
        feed(s, capture, chunk);
        EXPECT_EQ(capture.size(), s.bytes);
        EXPECT_EQ(frames.size(), s.frames);
        EXPECT_EQ(frames.size(), s.good);
        EXPECT_EQ(0u, check_bad_total(s));
        EXPECT_EQ(0u, s.empty);
        EXPECT_FALSE(s.unfinished);
        for (int c = 0; c < CMD_KINDS; c++)
            EXPECT_EQ(commands[c], s.commands[c]) << c;
        std::vector<check_code_count> got = check_top_log_codes(s, 10);
        ASSERT_EQ(top.size(), got.size());
        for (size_t i = 0; i < top.size(); i++) {
            EXPECT_EQ(top[i].code, got[i].code) << i;
            EXPECT_EQ(top[i].count, got[i].count) << i;
        }
    }
}

// The number of frames is not listed, since it follows as `good` plus the entries of `bad`. Empty
// stretches between flags are counted apart and are not frames.
struct hand_case {
    const char *name;
    bytes stream;
    uint64_t good, empty;
    std::vector<std::pair<check_problem, uint64_t>> bad;  // problem, offset
    uint64_t unfinished;                                  // bytes after the last flag
};

TEST(DiagcheckStream, HandMadeStreams)
{
    // The payload holds a flag value, so even the good frame contains an escape.
    const bytes good = framed({0x60, 0x01, 0x7E, 0x02});
    const bytes huge(70000, 0x11);
    // In "doubled flag" the second flag closes nothing, which gives two good frames and one empty.
    // In "unfinished" three bytes follow the last flag and are no bad frame. "oversized at the
    // end" has no closing flag either, yet it is reported as a bad frame with nothing unfinished,
    // because it passed the size limit before the stream ended.
    const hand_case cases[] = {
        {"nothing", {}, 0, 0, {}, 0},
        {"lone flag", {0x7E}, 0, 1, {}, 0},
        {"leading flag", cat({{0x7E}, good}), 1, 1, {}, 0},
        {"doubled flag", cat({good, {0x7E}, good}), 2, 1, {}, 0},
        {"one byte", {0x10, 0x7E}, 0, 0, {{CHECK_SHORT, 0}}, 0},
        {"two bytes after a frame", cat({good, {0x10, 0x20, 0x7E}}), 1, 0, {{CHECK_SHORT, good.size()}}, 0},
        {"bad escape", {0x10, 0x7D, 0x01, 0x33, 0x44, 0x7E}, 0, 0, {{CHECK_BAD_ESCAPE, 0}}, 0},
        {"escape before flag", cat({good, {0x10, 0x00, 0x7D, 0x7E}}), 1, 0, {{CHECK_BAD_ESCAPE, good.size()}}, 0},
        {"flipped check", {0x60, 0x01, 0x12, 0x6B, 0x7E}, 0, 0, {{CHECK_BAD_FCS, 0}}, 0},
        {"unfinished", cat({good, {0x10, 0x00, 0x12}}), 1, 0, {}, 3},
        {"oversized", cat({huge, {0x7E}, good}), 1, 0, {{CHECK_OVERSIZED, 0}}, 0},
        {"oversized at the end", cat({good, huge}), 1, 0, {{CHECK_OVERSIZED, good.size()}}, 0},
    };
    for (const hand_case &c : cases) {
        for (size_t chunk : {size_t(1), size_t(3), size_t(4096), SIZE_MAX}) {
            SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(chunk));
            check_state s;
            feed(s, c.stream, chunk);
            EXPECT_EQ(c.good, s.good);
            EXPECT_EQ(c.good + c.bad.size(), s.frames);
            EXPECT_EQ(c.empty, s.empty);
            EXPECT_EQ(c.unfinished != 0, s.unfinished);
            EXPECT_EQ(c.unfinished, s.unfinished_length);
            ASSERT_EQ(c.bad.size(), s.first_bad.size());
            for (size_t i = 0; i < c.bad.size(); i++) {
                EXPECT_EQ(c.bad[i].first, s.first_bad[i].problem);
                EXPECT_EQ(c.bad[i].second, s.first_bad[i].at.offset);
            }
            // The buffer must not grow with the frame: 70000 bytes without a flag may not all be
            // stored. The factor of two leaves room for the way a vector grows.
            EXPECT_LE(s.partial.capacity(), 2 * CHECK_MAX_FRAME);
        }
    }
}

// Damage done to a generated capture, and what the checker must find.
struct damage {
    // In each kind of damage the changed bytes lie after the start of the first bad frame, so
    // offsets taken from the generated capture also hold in the damaged stream.
    bytes stream;
    std::vector<uint64_t> bad;  // offsets of the frames that must be bad
    uint64_t frames;
};

static uint64_t plain_byte(const bytes &c, const gen_frame &f)
{
    // gen_plain_byte answers with the frame's start when it finds nothing, and changing that byte
    // could harm more than this frame, so the test fails in that case.
    uint64_t at = gen_plain_byte(c, f);
    EXPECT_NE(f.start, at) << "no plain byte in the frame";
    return at;
}

static damage flip(const bytes &c, const std::vector<gen_frame> &fr, std::vector<size_t> which)
{
    // Flipping a plain byte makes or removes no flag, so the number of frames stays as it was.
    damage d{c, {}, fr.size()};
    for (size_t k : which) {
        d.stream[plain_byte(c, fr[k])] ^= 1;
        d.bad.push_back(fr[k].start);
    }
    return d;
}

static damage drop(const bytes &c, const std::vector<gen_frame> &fr, size_t k, bool flag)
{
    // Without its flag, frame k runs on into frame k + 1 and both become one bad frame at k's
    // start, so there is one frame fewer. Dropping a byte from inside leaves the count alone.
    damage d{c, {fr[k].start}, fr.size() - (flag ? 1 : 0)};
    d.stream.erase(d.stream.begin() + (flag ? fr[k].end - 1 : plain_byte(c, fr[k])));
    return d;
}

// The block [p, p + len) written twice: the frame cut by the end of the
// first copy runs on into the rest of the frame cut at p.
static damage duplicate(const bytes &c, const std::vector<gen_frame> &fr, size_t k, size_t len)
{
    // Three bytes in, so that the copied block begins inside frame k and not at its edge.
    uint64_t p = fr[k].start + 3;
    size_t j = k;
    // Finds the frame j in which the block ends. The block then holds the closing flags of frames
    // k to j - 1, and each copied flag closes one more frame. If it ends 50 frames after k, the
    // stream has 50 frames more, and only the one at the seam, beginning at j's start, is bad.
    while (fr[j].end <= p + len)
        j++;
    damage d{c, {fr[j].start}, fr.size() + j - k};
    // The bytes are taken from `c`, since a vector may not be given a range of itself to insert.
    d.stream.insert(d.stream.begin() + p + len, c.begin() + p, c.begin() + p + len);
    return d;
}

TEST(DiagcheckStream, DamageFindsExactlyTheAffectedFrames)
{
    std::vector<gen_frame> fr;
    const bytes c = gen_capture(11, 2000, fr);
    std::vector<size_t> many;
    // Frames 30, 37 and so on up to 128; the gaps keep whole good frames between the damaged ones.
    for (size_t k = 30; k < 30 + 15 * 7; k += 7)
        many.push_back(k);
    const std::pair<const char *, damage> cases[] = {
        {"flipped byte", flip(c, fr, {100})},
        {"dropped byte", drop(c, fr, 200, false)},
        {"dropped flag", drop(c, fr, 300, true)},
        {"duplicated 4 KiB block", duplicate(c, fr, 400, 4096)},
        {"fifteen flipped bytes", flip(c, fr, many)},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.first);
        const damage &d = row.second;
        check_state s;
        feed(s, d.stream, 65536);
        EXPECT_EQ(d.stream.size(), s.bytes);
        EXPECT_EQ(d.frames, s.frames);
        // The total counts every bad frame, while the list compared below is cut to the first
        // CHECK_BAD_KEPT of them.
        EXPECT_EQ(d.bad.size(), check_bad_total(s));
        EXPECT_EQ(d.frames - d.bad.size(), s.good);
        std::vector<uint64_t> kept(d.bad.begin(), d.bad.begin() + std::min(d.bad.size(), CHECK_BAD_KEPT));
        EXPECT_EQ(kept, bad_offsets(s));
        EXPECT_FALSE(s.unfinished);
    }
    check_state one;
    feed(one, flip(c, fr, {100}).stream);
    ASSERT_EQ(1u, one.first_bad.size());
    // The flipped byte leaves the framing and escapes intact, so the check value is the only thing
    // that can give the frame away.
    EXPECT_EQ(CHECK_BAD_FCS, one.first_bad[0].problem);
    // The length counts the bytes as they stand in the stream, escapes included, without the
    // closing flag.
    EXPECT_EQ(fr[100].end - 1 - fr[100].start, one.first_bad[0].length);
}

// Where the first file may end: in a frame, between an escape byte and the
// byte it escapes, just before a flag, just after one, or at once.
static std::vector<std::pair<const char *, uint64_t>> split_points(const bytes &c, const gen_frame &f)
{
    // Looks for the frame's first escape byte; cutting one past it leaves 0x7D as the last byte of
    // the first file.
    uint64_t escape = f.start;
    while (escape < f.end && c[escape] != 0x7D)
        escape++;
    EXPECT_LT(escape, f.end) << "the frame has no escape";
    // The cut at 0 makes the first file empty, so the whole stream lies in the second.
    return {{"in a frame", f.start + 5}, {"after an escape byte", escape + 1},
            {"before a flag", f.end - 1}, {"after a flag", f.end}, {"at once", 0}};
}

TEST(DiagcheckStream, FrameSplitAcrossFilesIsGood)
{
    std::vector<gen_frame> fr;
    const bytes c = gen_capture(5, 600, fr);
    size_t k = 0;
    // Takes the first frame that contains an escape, as split_points needs one, and stops early
    // enough that frame k + 2 exists.
    while (k + 2 < fr.size() && std::count(c.begin() + fr[k].start, c.begin() + fr[k].end, 0x7D) == 0)
        k++;
    ASSERT_LT(k + 2, fr.size());
    for (const auto &split : split_points(c, fr[k])) {
        SCOPED_TRACE(split.first);
        uint64_t cut = split.second;
        // The two low bits of `run` choose the variant: bit 0 damages the stream, bit 1 feeds it
        // byte by byte. Run 3 does both.
        for (int run = 0; run < 4; run++) {
            bool damaged = run & 1;
            bytes stream = damaged ? flip(c, fr, {k, k + 2}).stream : c;
            check_state s;
            feed_files(s, {bytes(stream.begin(), stream.begin() + cut), bytes(stream.begin() + cut, stream.end())},
                       run & 2 ? 1 : 4096);
            // A frame cut by the file boundary counts once, so the total is the same as for the
            // uncut capture.
            EXPECT_EQ(fr.size(), s.frames);
            EXPECT_EQ(damaged ? 2u : 0u, check_bad_total(s));
            if (!damaged)
                continue;
            // A bad frame is placed in the file where it begins.
            ASSERT_EQ(2u, s.first_bad.size());
            const check_bad_frame &first = s.first_bad[0], &second = s.first_bad[1];
            // False only for the cut at 0; the other cuts all lie past the start of frame k, even
            // the one just after its flag.
            bool in_first = fr[k].start < cut;
            EXPECT_EQ(in_first ? 0u : 1u, first.at.file);
            EXPECT_EQ(in_first ? fr[k].start : fr[k].start - cut, first.at.offset);
            // No cut lies beyond the end of frame k, so frame k + 2 is always in the second file
            // and its offset is counted from there.
            EXPECT_EQ(1u, second.at.file);
            EXPECT_EQ(fr[k + 2].start - cut, second.at.offset);
        }
    }
}

// A stream known to start after the beginning of its log: what precedes the
// first flag is the tail of a frame unless it is a whole good frame.
TEST(DiagcheckStream, StreamThatBeginsInsideAFrame)
{
    std::vector<gen_frame> fr;
    const bytes c = gen_capture(13, 40, fr);
    auto from = [&](uint64_t at) { return bytes(c.begin() + at, c.end()); };
    const bytes huge(70000, 0x11);
    // `begun` is the number of bytes before the first flag that are taken as the tail of a frame
    // begun earlier; that tail is neither a good nor a bad frame. A cut inside frame 3 of 40
    // leaves frames 4 to 39, which makes 36. Without tail_first the same bytes count as a bad
    // frame, which makes 37. An oversized start is bad even with tail_first set.
    const struct {
        const char *name;
        bytes stream;
        bool tail_first;
        uint64_t frames, good, begun, empty;
    } cases[] = {
        {"cut inside a frame", from(fr[3].start + 5), true, 36, 36, fr[3].end - 1 - fr[3].start - 5, 0},
        {"the same without knowing", from(fr[3].start + 5), false, 37, 36, 0, 0},
        {"cut at a frame's start", from(fr[3].start), true, 37, 37, 0, 0},
        {"cut before a flag", from(fr[3].end - 1), true, 36, 36, 0, 1},
        {"no flag at all", bytes(c.begin() + fr[3].start, c.begin() + fr[3].end - 1), true, 0, 0, 0, 0},
        {"oversized: runs on into frame 3", cat({huge, from(fr[3].start)}), true, 37, 36, 0, 0},
    };
    for (const auto &row : cases) {
        for (size_t chunk : {size_t(1), size_t(3), SIZE_MAX}) {
            SCOPED_TRACE(std::string(row.name) + " in pieces of " + std::to_string(chunk));
            check_state s;
            // Has to be set before the first byte is fed, because it decides how the bytes up to
            // the first flag are judged.
            s.tail_first = row.tail_first;
            feed(s, row.stream, chunk);
            EXPECT_EQ(row.stream.size(), s.bytes);
            EXPECT_EQ(row.frames, s.frames);
            EXPECT_EQ(row.good, s.good);
            EXPECT_EQ(row.frames - row.good, check_bad_total(s));
            EXPECT_EQ(row.begun, s.begun_inside);
            EXPECT_EQ(row.empty, s.empty);
            // Only the row without a flag has no frames; its bytes stay unfinished, since no flag
            // came to show whether they were a tail.
            EXPECT_EQ(row.frames == 0, s.unfinished);
        }
    }
}
