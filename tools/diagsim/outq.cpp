/*
 * Holds frames for a non-blocking descriptor and writes them in order, going on inside a
 * half-taken frame where the last call stopped. Pushing, writing and dropping each adjust
 * stream_queued by the bytes they add or remove, so it stays equal to the unwritten stream bytes
 * in the queue. Code that touches chunks directly must do the same.
 */
#include "diagsim/outq.h"

#include <errno.h>
#include <unistd.h>

void outq_push(out_queue &q, std::vector<uint8_t> bytes, bool stream)
{
    if (bytes.empty())
        return;
    if (stream)
        q.stream_queued += bytes.size();
    q.chunks.push_back(out_chunk{std::move(bytes), 0, stream});
}

// The unwritten rest of the first chunk is given up on.
static void drop_front(out_queue &q, outq_result &r)
{
    out_chunk &c = q.chunks.front();
    uint64_t rest = c.bytes.size() - c.done;
    r.dropped += rest;
    if (c.stream) {
        r.stream_dropped += rest;
        q.stream_queued -= rest;
    }
    q.chunks.pop_front();
}

outq_result outq_write(out_queue &q, int fd, const outq_sink &sink)
{
    outq_result r;
    while (!q.chunks.empty()) {
        out_chunk &c = q.chunks.front();
        size_t len = c.bytes.size() - c.done;
        ssize_t n = write(fd, c.bytes.data() + c.done, len);
        if (n < 0 && errno == EINTR)
            continue;
        // Other errors, such as EAGAIN from a full pty, count as zero bytes taken and end up as a
        // blocked write below.
        if (n < 0)
            n = 0;
        for (FILE *copy : sink.copies)
            if (copy && n > 0)
                fwrite(c.bytes.data() + c.done, 1, n, copy);
        c.done += n;
        r.written += n;
        if (c.stream) {
            r.stream_written += n;
            q.stream_queued -= n;
        }
        if (c.done == c.bytes.size()) {
            q.chunks.pop_front();
            continue;
        }
        r.blocked = true;
        if (!sink.drop)
            break;
        // If 60 of 100 bytes were taken, 40 count as dropped, and the loop still offers the next
        // chunk.
        drop_front(q, r);
    }
    return r;
}

void outq_drop_stream(out_queue &q)
{
    std::deque<out_chunk> kept;
    for (out_chunk &c : q.chunks) {
        if (c.stream && c.done == 0)
            q.stream_queued -= c.bytes.size();
        else
            kept.push_back(std::move(c));
    }
    q.chunks.swap(kept);
}

void outq_clear(out_queue &q)
{
    q.chunks.clear();
    q.stream_queued = 0;
}
