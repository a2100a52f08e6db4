// A capture held against the stream the modem sent, and the frames of a
// byte sequence.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

// Bytes taken as one sequence: a string, or files one after the other. The
// files are mapped, so that a capture of gigabytes needs no copy in memory.
struct byte_source {
    // The string must outlive the source.
    explicit byte_source(const std::string &text);
    explicit byte_source(std::string &&) = delete;
    explicit byte_source(const std::vector<std::string> &files);
    ~byte_source();
    byte_source(const byte_source &) = delete;
    byte_source &operator=(const byte_source &) = delete;

    uint64_t size = 0;  // may be lowered, to take only the first bytes
    bool ok = true;  // false: a file could not be read; it counts as empty
    std::vector<std::pair<const char *, uint64_t>> parts;  // bytes and their offset
    std::vector<std::pair<void *, size_t>> maps;
};
// The bytes from `at` on that lie together (at most to the end of their
// part) in `p`, and their count; 0 (and `p` null) at the end.
size_t source_span(const byte_source &s, uint64_t at, const char **p);
// The byte at `at`, -1 past the end.
int source_byte(const byte_source &s, uint64_t at);

// The framed form of `payload`: escaped, with its check sequence and flag.
std::vector<uint8_t> framed(const std::vector<uint8_t> &payload);

// The frames of a byte sequence from `from` on: each ends with a flag 0x7E;
// flags with nothing between them are fill, not frames.
struct frame_scan {
    uint64_t good = 0, bad = 0;  // frames whose check sequence holds, or not
    uint64_t rest = 0;           // bytes after the last flag
};
// With `payloads`, the decoded payload of every frame is appended (empty
// for a bad one).
frame_scan scan_frames(const byte_source &s, uint64_t from = 0,
                       std::vector<std::vector<uint8_t>> *payloads = nullptr);

// How a capture holds a stream. The capture must hold the stream exactly,
// but where the modem was configured (at the start, and again after a
// reconnection) it may also hold replies that came too late for the
// playback's short wait and that the capture thread then took, as it
// should: whole, good frames that the modem sent before its stream (went
// on). They are skipped, `max_replies` at most. What follows the stream's
// end is told apart: replies to the stop requests are whole, good frames.
struct stream_match {
    uint64_t stream = 0;   // stream bytes found in order from its start
    uint64_t capture = 0;  // capture bytes they and the skipped replies take
    int replies = 0;       // late replies skipped
    bool differs = false;  // a difference no late reply explains, at `stream`
    int64_t after = 0;     // whole, good frames after `capture`; -1: other bytes
};
stream_match match_stream(const byte_source &stream, const byte_source &capture,
                          int max_replies = 16);
