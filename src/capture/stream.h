// The run's stream between the port's reader and the storage thread: one ring
// the reader alone writes into and never waits on. Each byte has its place,
// its offset in the stream since the run began; bytes the ring had no room
// for are a gap of known places, and the reader's other news (the modem went,
// it came back) are marks at the place where they happened, so the storage
// thread meets everything in stream order.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

// 32 MiB: 16 s of a 2 MB/s modem, over 3 s at 10 MB/s, for a disk that stalls
// (a phone's FUSE storage or an SD card may take hundreds of milliseconds
// for a close or an unlink, seconds for a flush).
static const uint64_t stream_size_default = 32ull << 20;

enum stream_mark_kind {
    stream_gap = 1,       // `len` bytes of the stream are lost here
    stream_port_lost = 2, // the port hung up here
    stream_port_back = 3, // and came back
};
struct stream_mark {
    uint64_t at;   // the ring's count of bytes put before it
    uint64_t len;  // a gap's bytes
    uint64_t gaps; // the bytes of every gap up to this mark, its own included
    int kind;
};
static const uint32_t stream_marks = 64;
// The most one read may put (stream_room): the limit published before it
// stays close to the head, so that a second reader loses only bytes a read
// may really have reused (a tty gives a few KiB a read).
static const uint64_t stream_read_max = 65536;
// A mark as the ring holds it: atomics of their own, so that a second reader
// of the marks (the live server) that looks at a slot being reused finds out
// by the count, never by a torn read.
struct stream_mark_slot {
    std::atomic<uint64_t> at, len, gaps;
    std::atomic<int> kind;
};

struct stream_buf {
    unsigned char *bytes;
    uint64_t size; // a power of two
    // Bytes put in all (the reader's) and taken out (the storage thread's).
    std::atomic<uint64_t> head, tail;
    struct stream_mark_slot marks[stream_marks];
    std::atomic<uint64_t> marks_head, marks_tail;
    // The reader's own: bytes lost at the current place, not yet marked, and
    // every gap's bytes marked so far.
    uint64_t gap_len, gaps;
    // Published by the reader before it writes into the ring: it writes no
    // byte at or past this count. A second reader of the ring copies bytes
    // out, then looks at it: a copy at `pos` with limit <= pos + size is
    // intact.
    std::atomic<uint64_t> limit;
    // Set by the reader after its last put.
    std::atomic<int> ended;
    // The reader's: the head when the port last fell quiet (a wait for its
    // input found nothing): what came before it goes into the file now.
    std::atomic<uint64_t> quiet_at;
    // The storage thread's: port-lost marks it has handled (the file is
    // closed, log control may bring the port back), and 1 once it could
    // make no file (the reader ends).
    std::atomic<uint64_t> lost_done;
    std::atomic<int> storage_failed;
    // The storage thread sleeps on this eventfd, with `sleeping` set.
    int wake_fd;
    std::atomic<int> sleeping;
};

// A ring of `size` (a power of two) bytes from capture_sys_malloc, and its
// eventfd. 0, or -1 with errno set (nothing kept).
int stream_open(struct stream_buf *s, uint64_t size);
// Frees the ring and closes its eventfd.
void stream_close(struct stream_buf *s);

// Reader: wakes the storage thread when it sleeps (an eventfd write, which
// never waits); stream_wake_if_due only once a block of bytes waits for it,
// so that a fast stream costs it one wake-up a block, not one a read.
void stream_wake(struct stream_buf *s);
void stream_wake_if_due(struct stream_buf *s);
// Storage: 1 when there is something to take now: a block of bytes, bytes
// before the place where the port fell quiet, a mark, or the end. Fewer
// bytes wait for the block, or for stream_sleep's timeout.
int stream_due(const struct stream_buf *s);
// Storage: sleeps until woken or `timeout_ms` passed, unless stream_due.
void stream_sleep(struct stream_buf *s, int timeout_ms);

// Reader: where the next read may go and how much (0 when the ring is full,
// or a gap waits to be marked).
unsigned char *stream_room(struct stream_buf *s, size_t *room);
// Reader: `len` bytes read into stream_room's place are the stream's next.
void stream_put(struct stream_buf *s, size_t len);
// Reader: `len` bytes read that the ring had no room for; they are marked as
// a gap once the ring has room again (stream_mark_gap).
void stream_lose(struct stream_buf *s, size_t len);
// Reader: marks the gap waiting, when there is one and a mark's room. 1
// marked or none waits, 0 it still waits.
int stream_mark_gap(struct stream_buf *s);
// Reader: a mark of `kind` at the current place (a gap waiting goes first).
// 0, or -1 when the marks are full (the reader tries again later).
int stream_mark(struct stream_buf *s, int kind);

// Storage: bytes that wait to be taken, up to the next mark; `*bounded` set
// when a mark, or the reader's end, follows them.
uint64_t stream_ready(const struct stream_buf *s, bool *bounded);
// Storage: the next bytes to take, up to the next mark: their start and
// count (contiguous in the ring; 0 at a mark or when nothing came).
const unsigned char *stream_peek(const struct stream_buf *s, size_t *len);
// Storage: done with `len` bytes from stream_peek.
void stream_take(struct stream_buf *s, size_t len);
// Storage: the mark at the current place, into `*m`: 1, or 0 when none.
int stream_next_mark(struct stream_buf *s, struct stream_mark *m);

// A second reader (the live server), which never holds the reader up: the
// mark of `index` (counted from the run's start) into `*m`: 1, 0 when it has
// not been put yet, -1 when its slot was reused.
int stream_mark_at(const struct stream_buf *s, uint64_t index, struct stream_mark *m);
// Second reader: `len` bytes from `pos` (which the reader put already) to
// `to`: 0, or -1 when the reader may have overwritten any of them.
int stream_copy(const struct stream_buf *s, uint64_t pos, unsigned char *to, size_t len);
