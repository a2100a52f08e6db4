// What the activity log beside a log directory says about that log: the
// capture files it opened, those the ring deleted, and the losses the capture
// recorded. Lines about other logs of the same base directory are left out.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

// Loss lines kept word for word; the rest are only counted.
constexpr size_t ACTIVITY_LOSSES_KEPT = 10;

struct activity_record {
    std::vector<std::string> opened;   // "log file:" names, first mention first
    std::vector<std::string> removed;  // "log file removed:" names, in order
    std::vector<std::string> losses;   // the first loss lines, as written
    std::vector<std::string> resumed;  // files a "log dir <DIR> gone" line goes on in
    // "log file closed: FILE, N bytes" (the log's own record): the bytes the
    // capture wrote into each file of this log, by name.
    std::vector<std::pair<std::string, uint64_t>> closed;
    // "port lost" and "port reconnected" lines, as written (a modem reset or
    // a pulled cable); the activity log's are not this log's alone.
    std::vector<std::string> port_events;
    uint64_t loss_count = 0;
    bool from_record = false;          // read from the log's own record
    // "the port held N bytes at the start, ... may begin inside a frame": a
    // modem that was logging already; the log's first file begins with the
    // tail of a frame whose head the start let go.
    bool first_cut = false;
};

// Reads the activity log (or, `own_record`, a log's own record, which has
// the same lines) `path` for the log directory called `dir_name`.
// Loss lines are those that name a FILE of this log or its DIR ("capture
// lost data in FILE: ...", "log dir <DIR> gone, ...", "N bytes went with the
// removed log file FILE" or "log dir <DIR>, ...", N > 0), and those that name
// neither ("capture lost N bytes of the stream ...", "... read while the
// modem was configured ...", "log file flush failed" or "close failed") when
// they are this log's: all of a record's, and those of the activity log
// after a "log file:" of this log. The closing "capture lost N bytes in K
// losses" is no loss of its own; it stands as one when no other is found.
// Empty when the file cannot be read.
activity_record activity_read(const std::string &path, const std::string &dir_name, bool own_record);
