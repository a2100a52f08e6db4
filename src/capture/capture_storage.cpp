// The storage thread: everything of the capture that touches storage, at
// normal priority, taking the run's stream from the ring the port's reader
// fills. Files, rotation, the ring of "-n", rescues, the configuration's
// bytes, the record's and activity log's lines, the flusher, every close.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include "capture/capture.h"
#include "capture/capture_flush.h"
#include "capture/capture_record.h"
#include "capture/capture_state.h"
#include "capture/capture_stats.h"
#include "capture/live.h"
#include "capture/stream.h"
#include "control/control.h"
#include "serial/serial.h"

static pthread_t storage_thread;

// Bytes taken from the stream in one pass at most, so that rotation, a
// removed directory and the flushes are looked at between them.
static const size_t capture_pass_bytes = 1 << 20;

// The longest the storage thread sleeps while nothing comes.
static const int capture_storage_wait_ms = 100;

// Bytes of the stream that no file will ever hold: counted and said.
static void capture_stream_loss(struct capture_state *st, uint64_t len, const char *why)
{
    if (!len)
        return;
    capture_count_loss(len);
    console_log("capture lost %llu bytes of the stream at %llu to %llu: %s", (unsigned long long)len,
                (unsigned long long)st->stream_at, (unsigned long long)(st->stream_at + len), why);
    capture_note("capture lost %llu bytes of the stream at %llu to %llu: %s", (unsigned long long)len,
                 (unsigned long long)st->stream_at, (unsigned long long)(st->stream_at + len), why);
    st->stream_at += len;
}

// The port hung up: the file is closed intact, then log control may bring
// the port back, and the reader waits for that.
static void capture_storage_port_lost(struct capture_state *st)
{
    console_log("port lost, waiting for the modem to come back");
    capture_note("port lost");
    capture_finish_file(st);
    live_cut();
    capture_waiting_since = (int64_t)control_clock(nullptr);
    capture_port_waiting = 1;
    st->port_away = true;
    st->stream->lost_done++;
}

// The marks at the current place, in order. 1 when there was one.
static int capture_storage_marks(struct capture_state *st)
{
    struct stream_mark m;
    int seen = 0;
    while (stream_next_mark(st->stream, &m)) {
        seen = 1;
        if (m.kind == stream_gap)
            capture_stream_loss(st, m.len, "the ring of the stream was full, the storage fell behind");
        else if (m.kind == stream_port_lost)
            capture_storage_port_lost(st);
        else if (m.kind == stream_port_back)
            st->port_away = false;
    }
    return seen;
}

// How much of the stream to take now: a block once a block waits; less only
// when the port fell quiet, a mark or the end follows, or the oldest byte has
// waited a second. So a file ends where it would at the same stream's pace.
static uint64_t capture_storage_due(struct capture_state *st, uint64_t now)
{
    bool bounded;
    uint64_t ready = stream_ready(st->stream, &bounded);
    if (!ready) {
        st->waiting_since = 0;
        return 0;
    }
    if (ready >= (uint64_t)capture_block)
        return (uint64_t)capture_block;
    if (!st->waiting_since)
        st->waiting_since = now;
    uint64_t tail = st->stream->tail.load(std::memory_order_relaxed);
    uint64_t quiet = st->stream->quiet_at.load();
    if (bounded || now - st->waiting_since >= 1)
        return ready;
    return quiet > tail ? (quiet - tail < ready ? quiet - tail : ready) : 0;
}

// `len` bytes of the stream (at most the ring's two pieces) into the current
// file, in order, and to the live clients.
static void capture_storage_take(struct capture_state *st, uint64_t len)
{
    while (len > 0) {
        size_t n;
        const unsigned char *p = stream_peek(st->stream, &n);
        if (n > len)
            n = (size_t)len;
        if (live_wanted.load(std::memory_order_relaxed))
            live_hand_over(p, n, st->stream_at);
        capture_write_bytes(st, p, n);
        stream_take(st->stream, n);
        st->stream_at += n;
        len -= n;
    }
    st->waiting_since = 0;
}

// Up to a pass's worth of the stream into the current file, rotation looked
// at after each piece as it was when the reader wrote its own blocks. The
// bytes taken.
static uint64_t capture_storage_bytes(struct capture_state *st)
{
    uint64_t moved = 0;
    while (moved < capture_pass_bytes) {
        capture_rescue_finish(st);
        uint64_t now = control_ticks(), len = capture_storage_due(st, now);
        if (!len)
            break;
        capture_storage_take(st, len);
        moved += len;
        capture_rotate_if_due(st, now);
    }
    return moved;
}

// No file could be made: the reader ends, and what it read up to then is
// lost, said once.
static void capture_storage_drop(struct capture_state *st)
{
    st->stream->storage_failed = 1;
    uint64_t dropped = 0;
    for (;;) {
        int ended = st->stream->ended.load();
        size_t len;
        stream_peek(st->stream, &len);
        stream_take(st->stream, len);
        dropped += len;
        struct stream_mark m;
        while (stream_next_mark(st->stream, &m))
            dropped += m.len;
        if (ended && !len && st->stream->tail.load() == st->stream->head.load())
            break;
        if (!len)
            stream_sleep(st->stream, capture_storage_wait_ms);
    }
    if (!dropped)
        return;
    capture_count_loss(dropped);
    capture_note("capture lost data in %s: %llu bytes, no file to write them to", log_dir,
                 (unsigned long long)dropped);
}

// Passes until the reader has ended and all it read is stored, or no file
// can be made.
static void capture_store(struct capture_state *st)
{
    struct stream_buf *s = st->stream;
    for (;;) {
        uint64_t now = control_ticks();
        if (!st->port_away) {
            capture_rotate_if_due(st, now);
            if (capture_open_next(st) < 0) {
                capture_storage_drop(st);
                return;
            }
        }
        int ended = s->ended.load();
        uint64_t moved = capture_storage_bytes(st);
        int marked = capture_storage_marks(st);
        if (!st->port_away) {
            capture_check_removed(st, now, false);
            capture_flush_current(st->fd, now);
        }
        // Failed writes are told about once a throughput interval, after
        // its line, not one line each.
        uint32_t intervals = capture_throughput_lines.load();
        if (intervals != st->reported) {
            capture_report_failures(st);
            st->reported = intervals;
        }
        if (moved || marked)
            continue;
        if (ended && s->tail.load() == s->head.load() && s->marks_tail.load() == s->marks_head.load())
            break;
        stream_sleep(s, capture_storage_wait_ms);
    }
    // The tail belongs in the capture as much as any block.
    capture_finish_file(st);
    capture_report_failures(st);
}

static void capture_storage_release(struct capture_state *st)
{
    capture_drop_first();
    if (st->dir_fd >= 0)
        close(st->dir_fd);
    st->dir_fd = -1;
    capture_ring_clear();
}

// The end steps wait for the reader: the port is released once it is done.
static void *capture_storage_run(void *arg)
{
    struct capture_state *st = static_cast<struct capture_state *>(arg);
    capture_flush_start();
    capture_open_dir(st);
    capture_note("log started!");
    st->reported = capture_throughput_lines.load();
    if (!st->stopped)
        capture_store(st);
    while (!st->stream->ended.load())
        stream_sleep(st->stream, capture_storage_wait_ms);
    capture_storage_release(st);
    // The last file is in its queue by now; the stop path waits for it.
    capture_flush_finish();
    serial_close();
    char summary[256];
    capture_stats_summary(summary, sizeof summary);
    report_log("%s", summary);
    capture_record("%s", summary);
    capture_stats_unread_line(summary, sizeof summary);
    console_log("%s", summary);
    capture_record("%s", summary);
    capture_note("log stopped!");
    if (capture_loss_count)
        capture_record("capture lost %llu bytes in %u losses",
                       (unsigned long long)capture_bytes_lost.load(), capture_loss_count.load());
    return nullptr;
}

int capture_storage_start(struct capture_state *st)
{
    st->fd = -1;
    st->rescue_fd = -1;
    st->dir_fd = capture_dir_fd.exchange(-1);
    int ret = capture_thread_normal(&storage_thread, capture_storage_run, st);
    if (ret != 0) {
        console_log("pthread_create log storage failed, errno[%d]", ret);
        capture_storage_release(st);
        return -1;
    }
    return 0;
}

void capture_storage_join(void)
{
    pthread_join(storage_thread, nullptr);
}

void capture_storage_abandon(void)
{
    capture_drop_first();
    int fd = capture_dir_fd.exchange(-1);
    if (fd >= 0)
        close(fd);
}
