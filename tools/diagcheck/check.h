// Checking a capture as one stream of HDLC frames: the stream is cut at each
// 0x7E, every frame is decoded with the shared codec, and the results are
// counted. The input may come in blocks of any size; a frame may span blocks
// and files. Memory stays fixed whatever the input's size.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

// A frame longer than this on the wire (escapes included, flag excluded) is
// counted as oversized and is not held: no DIAG frame comes near it.
constexpr size_t CHECK_MAX_FRAME = 64 * 1024;
// How many bad frames are kept with their place; the rest are only counted.
constexpr size_t CHECK_BAD_KEPT = 10;

enum check_problem {
    CHECK_BAD_FCS,
    CHECK_SHORT,
    CHECK_BAD_ESCAPE,
    CHECK_OVERSIZED,
    CHECK_PROBLEMS
};

enum check_command {
    CMD_LOG,          // 0x10 log record
    CMD_EVENT,        // 0x60 event report
    CMD_MESSAGE,      // 0x79 message
    CMD_EXT_MESSAGE,  // 0x7D extended message
    CMD_SUBSYSTEM,    // 0x4B subsystem command
    CMD_ERROR,        // 0x13 bad command, 0x14 bad parameters, 0x15 bad length
    CMD_OTHER,
    CMD_KINDS
};

// A place in the input: index of the file and offset of a byte in it.
struct check_place {
    size_t file;
    uint64_t offset;
};

struct check_bad_frame {
    check_problem problem;
    check_place at;   // the frame's first byte
    uint64_t length;  // bytes on the wire, without the closing flag
};

// A frame as the checker closed it, for a reader beside the counts (the
// timeline): the payload of a good frame, its length on the wire with its
// closing flag, and its place.
struct check_frame {
    bool good;
    const uint8_t *payload;  // good frames only
    size_t size;
    uint64_t wire;
    check_place at;
};
typedef void (*check_frame_hook)(void *context, const check_frame &frame);

struct check_state {
    check_frame_hook on_frame = nullptr;  // called for every frame, good or bad
    void *on_frame_context = nullptr;
    uint64_t bytes = 0;
    uint64_t frames = 0;  // closed by a flag, empty ones not counted
    uint64_t good = 0;
    uint64_t bad[CHECK_PROBLEMS] = {};
    uint64_t empty = 0;   // a flag right after a flag or at the very start
    uint64_t commands[CMD_KINDS] = {};
    uint64_t log_without_code = 0;  // good log records too short for a log code
    std::vector<uint64_t> log_codes = std::vector<uint64_t>(65536);
    std::vector<check_bad_frame> first_bad;
    // Set before the first byte when the stream starts after the beginning
    // of its log (the ring deleted the first files, or a later file is
    // checked): what precedes the first flag is then taken as the tail of a
    // frame, unless it is a good frame itself. Cleared at the first flag.
    bool tail_first = false;
    uint64_t begun_inside = 0;  // the length of that tail; 0: none
    // With tail_first: the tail follows bytes that were never read (a
    // follow whose file the ring emptied first), not the stream's start.
    bool tail_after_gap = false;
    // Bytes after the last flag when the input ends (set by check_finish).
    bool unfinished = false;
    check_place unfinished_at = {0, 0};
    uint64_t unfinished_length = 0;
    // The frame begun in an earlier block, held up to CHECK_MAX_FRAME bytes.
    std::vector<uint8_t> partial;
    uint64_t partial_length = 0;
    check_place partial_at = {0, 0};
    std::vector<uint8_t> payload;  // the codec's output, reused
};

// Takes the next `len` bytes of the stream, the first of them at `at`.
void check_feed(check_state &s, check_place at, const uint8_t *data, size_t len);
// Ends the stream: what follows the last flag becomes the unfinished frame.
void check_finish(check_state &s);
// Bytes of the stream went unread here: the frame begun before them is let
// go, and what precedes the next flag is taken as the tail of a frame.
void check_gap(check_state &s);

uint64_t check_bad_total(const check_state &s);
check_command check_command_of(uint8_t code);

struct check_code_count {
    uint16_t code;
    uint64_t count;
};
// The `most` most frequent log codes, most frequent first, ties by code.
std::vector<check_code_count> check_top_log_codes(const check_state &s, size_t most);
