/*
 * Cuts a byte stream into frames at the flag bytes, decodes each and keeps the counts. check_feed
 * finds the flags and gives each span to close_frame, straight from the caller's block or, when
 * the frame began in an earlier one, from the held copy. Everything between calls lives in
 * check_state, so blocks must come in stream order, with check_gap where bytes were skipped and
 * check_finish after the last.
 */
#include "diagcheck/check.h"

#include <string.h>

#include <algorithm>

#include "hdlc/hdlc.h"

static const uint8_t FLAG = 0x7E;

check_command check_command_of(uint8_t code)
{
    switch (code) {
    case 0x10: return CMD_LOG;
    case 0x60: return CMD_EVENT;
    case 0x79: return CMD_MESSAGE;
    case 0x7D: return CMD_EXT_MESSAGE;
    case 0x4B: return CMD_SUBSYSTEM;
    case 0x13: case 0x14: case 0x15: return CMD_ERROR;
    default: return CMD_OTHER;
    }
}

static void tell(check_state &s, bool good, check_place at, uint64_t length)
{
    if (!s.on_frame)
        return;
    // The payload points into the state's buffer, which the next decode overwrites; a hook that
    // needs it longer has to copy it.
    check_frame f = {good, good ? s.payload.data() : nullptr, good ? s.payload.size() : 0, length + 1, at};
    s.on_frame(s.on_frame_context, f);
}

static void note_bad(check_state &s, check_problem problem, check_place at, uint64_t length)
{
    tell(s, false, at, length);
    s.bad[problem]++;
    if (s.first_bad.size() < CHECK_BAD_KEPT)
        s.first_bad.push_back({problem, at, length});
}

// Log record: cmd, pending, length (2), then the log header: length (2),
// log code (2), time stamp (8); all little-endian.
static void count_good(check_state &s)
{
    // p[0] is read without a test, so the payload must hold at least one byte.
    const std::vector<uint8_t> &p = s.payload;
    s.good++;
    check_command kind = check_command_of(p[0]);
    s.commands[kind]++;
    if (kind != CMD_LOG)
        return;
    // The code sits at bytes 6 and 7, so C0 B0 there counts under 0xB0C0. Two bytes cannot exceed
    // 0xFFFF, which the 65536 counters cover.
    if (p.size() < 8)
        s.log_without_code++;
    else
        s.log_codes[p[6] | p[7] << 8]++;
}

static void close_frame(check_state &s, const uint8_t *raw, uint64_t length, check_place at)
{
    // Both marks are cleared before any return: they speak only for what precedes the first flag,
    // even if that is nothing.
    bool tail = s.tail_first, after_gap = s.tail_after_gap;
    s.tail_first = s.tail_after_gap = false;
    if (length == 0) {
        s.empty++;
        return;
    }
    // Must come before the decode: `raw` may hold only the first CHECK_MAX_FRAME bytes while
    // `length` counts them all. An oversized tail is therefore counted as bad too.
    if (length > CHECK_MAX_FRAME) {
        s.frames++;
        note_bad(s, CHECK_OVERSIZED, at, length);
        return;
    }
    hdlc_status status = hdlc_decode(raw, length, s.payload);
    // A tail that fails to decode is neither a frame nor an error; one that decodes is counted
    // like any other.
    if (tail && status != HDLC_OK) {
        if (!after_gap)
            s.begun_inside = length;
        return;
    }
    s.frames++;
    switch (status) {
    case HDLC_OK: count_good(s); tell(s, true, at, length); break;
    case HDLC_SHORT: note_bad(s, CHECK_SHORT, at, length); break;
    case HDLC_BAD_FCS: note_bad(s, CHECK_BAD_FCS, at, length); break;
    case HDLC_BAD_ESCAPE: note_bad(s, CHECK_BAD_ESCAPE, at, length); break;
    }
}

// Keeps the start of a frame that goes on in the next block; past the cap
// only its length is counted.
static void hold(check_state &s, const uint8_t *data, size_t len, check_place at)
{
    if (s.partial_length == 0)
        s.partial_at = at;
    // Cannot wrap below zero, as `partial` never grows past the cap; once it is full, room is 0
    // and nothing is added.
    size_t room = CHECK_MAX_FRAME - s.partial.size();
    s.partial.insert(s.partial.end(), data, data + std::min(room, len));
    s.partial_length += len;
}

static void drop_partial(check_state &s)
{
    s.partial.clear();
    s.partial_length = 0;
}

void check_feed(check_state &s, check_place at, const uint8_t *data, size_t len)
{
    s.bytes += len;
    size_t pos = 0;
    while (pos < len) {
        const void *flag = memchr(data + pos, FLAG, len - pos);
        check_place here = {at.file, at.offset + pos};
        if (!flag) {
            hold(s, data + pos, len - pos, here);
            return;
        }
        size_t end = static_cast<const uint8_t *>(flag) - data;
        if (s.partial_length == 0) {
            close_frame(s, data + pos, end - pos, here);
        } else {
            // With blocks 41 42 and 43 7E 44 7E, the first is held whole; the second adds 43,
            // closes a frame of 3 bytes placed at 41, then closes 44 straight from the block.
            hold(s, data + pos, end - pos, here);
            close_frame(s, s.partial.data(), s.partial_length, s.partial_at);
            drop_partial(s);
        }
        pos = end + 1;
    }
}

// A tail longer than any frame can be is bad whether or not a flag would
// have followed; a shorter one is the normal end of a stopped capture.
void check_finish(check_state &s)
{
    if (s.partial_length > CHECK_MAX_FRAME) {
        s.frames++;
        note_bad(s, CHECK_OVERSIZED, s.partial_at, s.partial_length);
    } else if (s.partial_length > 0) {
        s.unfinished = true;
        s.unfinished_at = s.partial_at;
        s.unfinished_length = s.partial_length;
    }
    // Leaves nothing held, so a second call would not count the same tail again.
    drop_partial(s);
}

void check_gap(check_state &s)
{
    drop_partial(s);
    s.tail_first = s.tail_after_gap = true;
}

uint64_t check_bad_total(const check_state &s)
{
    uint64_t total = 0;
    for (uint64_t n : s.bad)
        total += n;
    return total;
}

std::vector<check_code_count> check_top_log_codes(const check_state &s, size_t most)
{
    std::vector<check_code_count> seen;
    for (size_t code = 0; code < s.log_codes.size(); code++)
        if (s.log_codes[code])
            seen.push_back({static_cast<uint16_t>(code), s.log_codes[code]});
    auto before = [](const check_code_count &a, const check_code_count &b) {
        return a.count != b.count ? a.count > b.count : a.code < b.code;
    };
    // Bounded by what was seen, or the sort's middle would lie past the end. Codes 5 and 9 seen
    // three times and 2 once, with `most` 2, give 5 then 9.
    size_t keep = std::min(most, seen.size());
    std::partial_sort(seen.begin(), seen.begin() + keep, seen.end(), before);
    seen.resize(keep);
    return seen;
}
