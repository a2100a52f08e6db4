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
#include <time.h>
#include <unistd.h>

#include "capture/capture.h"
#include "capture/capture_stats.h"
#include "capture/stream.h"
#include "control/control.h"
#include "live/live.h"
#include "serial/serial.h"
#include "storage/storage.h"
#include "storage/storage_flush.h"
#include "storage/storage_record.h"

static pthread_t storage_thread;

// Bytes taken from the stream in one pass at most, so that rotation, a
// removed directory and the flushes are looked at between them.
static const size_t storage_pass_bytes = 1 << 20;

// The longest the storage thread sleeps while nothing comes.
static const int storage_wait_ms = 100;

// Bytes of the stream that no file will ever hold (the reader counted their
// bytes as it lost them): the loss counted and said.
static void storage_stream_loss(struct storage_state *st, uint64_t len, const char *why)
{
    if (!len)
        return;
    storage_count_loss(0);
    console_log("capture lost %llu bytes of the stream at %llu to %llu: %s", (unsigned long long)len,
                (unsigned long long)st->stream_at, (unsigned long long)(st->stream_at + len), why);
    storage_note("capture lost %llu bytes of the stream at %llu to %llu: %s", (unsigned long long)len,
                 (unsigned long long)st->stream_at, (unsigned long long)(st->stream_at + len), why);
    st->stream_at += len;
}

// The port hung up: the file is closed intact, then log control may bring
// the port back, and the reader waits for that.
static void storage_port_lost(struct storage_state *st)
{
    storage_note("port lost");
    storage_finish_file(st);
    // Said once -status would say so (waiting, no port, no file), and
    // before log control may bring the port back and say that.
    capture_waiting_since = (int64_t)control_clock(nullptr);
    console_log("port lost, waiting for the modem to come back");
    capture_port_waiting = 1;
    st->port_away = true;
    st->stream->lost_done++;
}

// The marks at the current place, in order. 1 when there was one.
static int storage_marks(struct storage_state *st)
{
    struct stream_mark m;
    int seen = 0;
    while (stream_next_mark(st->stream, &m)) {
        seen = 1;
        if (m.kind == stream_gap)
            storage_stream_loss(st, m.len, "the ring of the stream was full, the storage fell behind");
        else if (m.kind == stream_port_lost) {
            // The modem came back and went again before this thread made the
            // return's file: its kept bytes get it now, before log control
            // may bring the port back with the next return's (where none can
            // be made they are lost, at their places).
            if (!st->port_away && st->fd < 0 && storage_first_pending() && storage_open_next(st) != 0)
                st->stream_at += storage_drop_first();
            storage_port_lost(st);
        }
        else if (m.kind == stream_port_back) {
            st->port_away = false;
            storage_note("port reconnected");
            // The next file begins with the kept bytes of the return: the
            // live clients wait for them.
            st->live_owed++;
        }
    }
    return seen;
}

// How much of the stream to take now: a block once a block waits; less only
// when the port fell quiet, a mark or the end follows, or the oldest byte has
// waited a second. So a file ends where it would at the same stream's pace.
static uint64_t storage_due(struct storage_state *st, uint64_t now)
{
    bool bounded;
    uint64_t ready = stream_ready(st->stream, &bounded);
    if (!ready) {
        st->waiting_since = 0;
        return 0;
    }
    if (ready >= (uint64_t)storage_block)
        return (uint64_t)storage_block;
    if (!st->waiting_since)
        st->waiting_since = now;
    uint64_t tail = st->stream->tail.load(std::memory_order_relaxed);
    uint64_t quiet = st->stream->quiet_at.load();
    if (bounded || now - st->waiting_since >= 1)
        return ready;
    return quiet > tail ? (quiet - tail < ready ? quiet - tail : ready) : 0;
}

// `len` bytes of the stream (at most the ring's two pieces) into the current
// file, in order.
static void storage_take(struct storage_state *st, uint64_t len)
{
    while (len > 0) {
        size_t n;
        const unsigned char *p = stream_peek(st->stream, &n);
        if (n > len)
            n = (size_t)len;
        storage_write_bytes(st, p, n);
        stream_take(st->stream, n);
        st->stream_at += n;
        len -= n;
    }
    st->waiting_since = 0;
}

// Up to a pass's worth of the stream into the current file, rotation looked
// at after each piece as it was when the reader wrote its own blocks. The
// bytes taken.
static uint64_t storage_bytes(struct storage_state *st)
{
    uint64_t moved = 0;
    while (moved < storage_pass_bytes) {
        storage_rescue_finish(st);
        uint64_t now = control_ticks(), len = storage_due(st, now);
        if (!len)
            break;
        storage_take(st, len);
        moved += len;
        storage_rotate_if_due(st, now);
    }
    return moved;
}

// No file could be made: the reader ends, and what it read up to then is
// lost, said once.
static void storage_drop(struct storage_state *st)
{
    st->stream->storage_failed = 1;
    // The gaps' bytes the reader counted as it lost them.
    uint64_t dropped = 0, gaps = 0;
    for (;;) {
        int ended = st->stream->ended.load();
        size_t len;
        stream_peek(st->stream, &len);
        stream_take(st->stream, len);
        dropped += len;
        struct stream_mark m;
        while (stream_next_mark(st->stream, &m))
            gaps += m.len;
        if (ended && !len && st->stream->tail.load() == st->stream->head.load())
            break;
        if (!len)
            stream_sleep(st->stream, storage_wait_ms);
    }
    if (!dropped && !gaps)
        return;
    storage_count_loss(dropped);
    storage_note("capture lost data in %s: %llu bytes, no file to write them to", log_dir,
                 (unsigned long long)(dropped + gaps));
}

// No file to take the stream now (a file system without room): it waits in
// its ring, where what overflows is a counted gap, until one can be made.
// Marks at its place are still met: the modem may go again meanwhile.
static void storage_wait_for_file(struct storage_state *st)
{
    storage_marks(st);
    storage_record_drain();
    usleep(storage_wait_ms * 1000);
}

// Passes until the reader has ended and all it read is stored, or no file
// can be made.
static void storage_store(struct storage_state *st)
{
    struct stream_buf *s = st->stream;
    for (;;) {
        uint64_t now = control_ticks();
        if (!st->port_away) {
            storage_rotate_if_due(st, now);
            int made = storage_open_next(st);
            if (made < 0 || (made > 0 && s->ended.load())) {
                storage_drop(st);
                return;
            }
            if (made > 0) {
                storage_wait_for_file(st);
                continue;
            }
        }
        int ended = s->ended.load();
        uint64_t moved = storage_bytes(st);
        int marked = storage_marks(st);
        if (!st->port_away) {
            storage_check_removed(st, now, false);
            storage_flush_current(st->fd, now);
        }
        // Failed writes are told about once a throughput interval, after
        // its line, not one line each.
        uint32_t intervals = capture_throughput_lines.load();
        if (intervals != st->reported) {
            storage_report_failures(st);
            st->reported = intervals;
        }
        storage_record_drain();
        if (moved || marked)
            continue;
        if (ended && s->tail.load() == s->head.load() && s->marks_tail.load() == s->marks_head.load())
            break;
        stream_sleep(s, storage_wait_ms);
    }
    // The tail belongs in the capture as much as any block.
    storage_finish_file(st);
    storage_report_failures(st);
}

static void storage_release(struct storage_state *st)
{
    storage_drop_first();
    if (st->dir_fd >= 0)
        close(st->dir_fd);
    st->dir_fd = -1;
    storage_ring_clear();
}

// A modem that went and had not come back by the stop: its counts cannot
// show it (nothing it did not send is lost), so the end says it.
static void storage_say_away(const struct storage_state *st)
{
    time_t since = (time_t)capture_waiting_since.load();
    if (!st->port_away || since <= 0)
        return;
    struct tm t;
    localtime_r(&since, &t);
    long long seconds = (long long)(control_clock(nullptr) - since);
    console_log("the modem was away at the stop: nothing captured since %02d:%02d:%02d, %lld s", t.tm_hour,
                t.tm_min, t.tm_sec, seconds);
    storage_note("the modem was away at the stop: nothing captured since %02d:%02d:%02d, %lld s", t.tm_hour,
                 t.tm_min, t.tm_sec, seconds);
}

// The end steps wait for the reader: the port is released once it is done.
static void *storage_run(void *arg)
{
    struct storage_state *st = static_cast<struct storage_state *>(arg);
    storage_flush_start();
    storage_open_dir(st);
    storage_note("log started!");
    st->reported = capture_throughput_lines.load();
    st->live_owed = 1;
    if (!st->stopped)
        storage_store(st);
    storage_dir_gone_at_end(st);
    storage_ring_look(st);
    while (!st->stream->ended.load())
        stream_sleep(st->stream, storage_wait_ms);
    // The stream is freed once this thread has ended.
    live_offer_end(st->stream);
    storage_record_drain();
    storage_release(st);
    // The last file is in its queue by now; the stop path waits for it.
    storage_flush_finish();
    serial_close();
    storage_say_away(st);
    char summary[256];
    capture_stats_summary(summary, sizeof summary);
    report_log("%s", summary);
    storage_record("%s", summary);
    capture_stats_unread_line(summary, sizeof summary);
    console_log("%s", summary);
    storage_record("%s", summary);
    storage_note("log stopped!");
    storage_record_tally();
    return nullptr;
}

int storage_start(struct storage_state *st)
{
    st->fd = -1;
    st->rescue_fd = -1;
    st->dir_fd = capture_dir_fd.exchange(-1);
    int ret = storage_thread_normal(&storage_thread, storage_run, st);
    if (ret != 0) {
        console_log("pthread_create log storage failed, errno[%d]", ret);
        storage_release(st);
        return -1;
    }
    return 0;
}

void storage_join(void)
{
    pthread_join(storage_thread, nullptr);
}

void storage_abandon(void)
{
    storage_drop_first();
    int fd = capture_dir_fd.exchange(-1);
    if (fd >= 0)
        close(fd);
}
