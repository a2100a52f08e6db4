// Bytes waiting to go to a non-blocking master: whole frames, of which the
// first may be partly written.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <deque>
#include <vector>

struct out_chunk {
    std::vector<uint8_t> bytes;
    size_t done = 0;
    bool stream = false;  // a stream frame rather than a response
};

struct out_queue {
    std::deque<out_chunk> chunks;
    uint64_t stream_queued = 0;  // unwritten bytes of stream frames
};

void outq_push(out_queue &q, std::vector<uint8_t> bytes, bool stream);

struct outq_result {
    uint64_t written = 0;         // all bytes the master took
    uint64_t stream_written = 0;  // of them, stream bytes
    uint64_t dropped = 0;         // bytes given up on (`drop` only)
    uint64_t stream_dropped = 0;  // of them, stream bytes
    bool blocked = false;  // the master took less than offered, or failed
};

// Where the bytes go besides the master, and what a full master means.
struct outq_sink {
    FILE *copies[2] = {nullptr, nullptr};  // each gets every byte the master took
    bool drop = false;  // a frame the master does not take whole loses the rest
};

// Writes what `fd` takes. With `sink.drop` the queue is always emptied: what
// the master refused is counted as dropped, and `blocked` reports it.
outq_result outq_write(out_queue &q, int fd, const outq_sink &sink);

// Drops the stream frames not begun yet; a half-written one stays, so that
// the stream stops on a frame boundary.
void outq_drop_stream(out_queue &q);

void outq_clear(out_queue &q);
