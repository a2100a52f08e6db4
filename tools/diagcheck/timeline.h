// A finished capture in the modem's own time: every log record carries the
// modem's time stamp (the 8 bytes after its length and log code, little-
// endian; the upper 48 bits count steps of 1.25 ms), so the frames say when
// the modem made them, whatever the phone's clock did. The timeline cuts the
// stream into segments where that time goes backwards (a modem reset
// restarts it), finds the gaps where it jumps forward with no frame between,
// and counts the bytes of each second of modem time.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "diagcheck/check.h"
#include "diagcheck/inputs.h"

// A jump forward longer than this is a gap (seconds; --gap changes it).
constexpr double TIMELINE_GAP_S = 5.0;
// A step back longer than this starts a new segment; a shorter one is a
// record made a little out of order, and is counted in the current second.
constexpr double TIMELINE_BACK_S = 1.0;

// Kept at most, the rest only counted: time stamps that are noise (a stream
// that is no modem's) must not fill memory or the picture.
constexpr size_t TIMELINE_KEPT = 200;

struct tl_bin {
    uint64_t second;  // of modem time
    uint64_t bytes;
};

struct tl_segment {
    double start_s = 0, end_s = 0;  // modem time of its first and last record
    uint64_t bytes = 0, frames = 0;
    std::vector<tl_bin> bins;       // seconds with bytes, rising
};

struct tl_gap {
    size_t segment;
    double start_s, length_s;  // from the last record before it
    check_place at;            // the first frame after it
};

struct tl_reset {
    size_t segment;            // the new one
    double before_s, after_s;  // modem time of the last record before, the first after
    check_place at;            // the first frame after it
};

struct tl_file {
    bool timed = false;  // a record of it had a time stamp
    size_t first_segment = 0, last_segment = 0;
    double first_s = 0, last_s = 0;
};

struct timeline {
    double gap_s = TIMELINE_GAP_S;
    std::vector<tl_segment> segments;
    std::vector<tl_gap> gaps;
    std::vector<tl_reset> resets;
    std::vector<tl_file> files;
    uint64_t more_gaps = 0, more_resets = 0;  // beyond TIMELINE_KEPT; such a reset starts no segment
    // The frames before the first time stamp (also in the first segment's
    // first second): their bytes and their number.
    uint64_t untimed_bytes = 0, untimed_frames = 0;
    uint64_t timed_records = 0;
};

// Makes `s` feed `t`; then check_feed as usual.
void timeline_attach(timeline &t, check_state &s);

// The modem time of a log record's payload in seconds; false when it is none.
bool timeline_stamp(const uint8_t *payload, size_t size, double &seconds);

// The figures as one JSON object; `verdict` is the check's line.
void timeline_json(FILE *out, const timeline &t, const check_inputs &in, const std::string &verdict);
// A few lines for people: segments, gaps, resets.
void timeline_text(FILE *out, const timeline &t, const check_inputs &in);
// The picture: modem time across, bytes a second up. False when `path`
// cannot be written, with `error` set.
bool timeline_svg(const std::string &path, const timeline &t, const check_inputs &in,
                  const std::string &title, const std::string &verdict, std::string &error);
