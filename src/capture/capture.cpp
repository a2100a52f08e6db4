// The port's reader: the capture thread, at real-time priority. It reads the
// port into the run's stream and hands over, and makes no call that touches
// storage: the storage thread (storage.cpp) does all of that.
#include "capture/capture.h"

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "capture/capture_stats.h"
#include "capture/stream.h"
#include "control/control.h"
#include "serial/serial.h"
#include "storage/storage.h"

std::atomic<int> capture_active{0};
std::atomic<int> capture_port_waiting{0};
std::atomic<int> capture_dir_fd{-1};
std::atomic<int> capture_base_remade{0};
int capture_first_fd = -1;
unsigned char *capture_first_bytes;
size_t capture_first_len;
uint64_t capture_first_lost;
uint64_t capture_first_cut;
uint64_t capture_stream_size = stream_size_default;

// How often a capture whose modem went away looks whether the log stopped;
// log control wakes it at once when the port is back.
static const int capture_wait_ms = 100;

// The run's stream, made by log start before it opened the port, for the
// thread to take.
static std::atomic<struct stream_buf *> capture_ready{nullptr};

// When log control last read the port before it handed the port over to the
// reader (control_now_ms); -1 when it did not.
static std::atomic<int64_t> capture_handed_at{-1};

// The reader sleeps on capture_port_waiting itself while the modem is away.
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "capture_port_waiting is waited on as a plain int");
static int *capture_waiting_word(void)
{
    return reinterpret_cast<int *>(&capture_port_waiting);
}

// Once the log stopped the reader empties the port until a read that waits
// (100 ms) finds nothing: the modem's last bytes may still be on their way
// after its answers to the stop. A modem that never goes quiet is cut after
// more than the tty layer holds (640 KiB) and a second of a real modem's
// rate, or, trickling, after a while. Bytes first, so that a reader that a
// busy machine holds back still empties the port.
static const uint64_t capture_drain_bytes = 4 << 20;
static const int64_t capture_drain_ms = 3000;

// What the reader keeps between its passes; its own, on its stack.
struct capture_reader {
    struct stream_buf *stream;
    int64_t unread_since; // when (control_now_ms) the last read of the port
                          // (a wait for its bytes) ended; -1 none yet
    unsigned char spill[65536]; // a read the ring had no room for
};

// The port is attended while a read is on it (a read waits until its bytes
// come); every other moment of the thread's counts as unread.
static void capture_port_call(struct capture_reader *r)
{
    int64_t now = control_now_ms();
    if (r->unread_since >= 0 && now > r->unread_since)
        capture_stats_unread((uint64_t)(now - r->unread_since));
}

static void capture_port_done(struct capture_reader *r)
{
    r->unread_since = control_now_ms();
}

// A mark the storage thread must meet; the marks are full only while it is
// far behind, and then the reader tries again a moment later. -1 when the
// log stopped meanwhile.
static int capture_mark(struct stream_buf *s, int kind)
{
    while (stream_mark(s, kind) < 0) {
        if (!log_running)
            return -1;
        usleep(10000);
    }
    stream_wake(s);
    return 0;
}

// The port hung up (a modem that resets drops its nodes and comes back a few
// seconds later): the storage thread closes the file intact and says so; log
// control then brings the port back (the dead descriptor stays open until
// then) and clears capture_port_waiting. 0 when the capture can go on, -1
// when the log stopped meanwhile.
static int capture_port_lost(struct capture_reader *r)
{
    struct stream_buf *s = r->stream;
    // No modem, nothing to read: the time until it is back is no one's.
    r->unread_since = -1;
    uint64_t done = s->lost_done.load() + 1;
    if (capture_mark(s, stream_port_lost) < 0)
        return -1;
    while (s->lost_done.load() < done || capture_port_waiting) {
        if (!log_running || s->storage_failed)
            return -1;
        if (s->lost_done.load() < done) {
            usleep(10000); // the storage thread closes the file
            continue;
        }
        struct timespec most = {0, capture_wait_ms * 1000000L};
        syscall(SYS_futex, capture_waiting_word(), FUTEX_WAIT_PRIVATE, 1, &most, nullptr, 0);
    }
    // From log control's last read of the port to the next read here, the
    // modem was there and the port unread.
    r->unread_since = capture_handed_at.exchange(-1);
    capture_waiting_since = 0;
    capture_port_returns++;
    return capture_mark(s, stream_port_back);
}

// The port went quiet (a waiting read found nothing in its 100 ms): the
// storage thread writes out what came before it.
static void capture_port_quiet(struct stream_buf *s)
{
    uint64_t head = s->head.load(std::memory_order_relaxed);
    if (s->quiet_at.load(std::memory_order_relaxed) != head) {
        s->quiet_at = head;
        stream_wake(s);
    }
}

// Passes until the log stops or the storage thread can make no file. A pass
// reads before it looks at the stop: the modem's answer to the stop packets,
// which ended the wait, is still read. Each read waits for the port's bytes
// by itself (at most 100 ms, so the stop and a lost modem are seen as
// often): one system call an arrival, where a poll and a read took two.
static void capture_read_loop(struct capture_reader *r)
{
    struct stream_buf *s = r->stream;
    uint64_t drained = 0; // since the stop
    int64_t stop_seen = -1;
    for (;;) {
        uint64_t now = control_ticks();
        size_t room;
        unsigned char *to = stream_room(s, &room);
        // A full ring: the port is read all the same, and what it gave is
        // a gap of the stream, counted.
        bool kept = room > 0;
        if (!kept) {
            to = r->spill;
            room = sizeof r->spill;
        }
        if (room > INT32_MAX)
            room = INT32_MAX;
        capture_port_call(r);
        int32_t count = serial_read_wait(to, (int32_t)room);
        capture_port_done(r);
        bool hung_up = count < 0;
        if (hung_up)
            count = 0;
        if (count > 0)
            capture_bytes_read += (uint64_t)count;
        if (count > 0 && kept)
            stream_put(s, (size_t)count);
        else if (count > 0) {
            // Lost now, whenever the storage thread meets the gap: the
            // status says so while the disk is still held up.
            stream_lose(s, (size_t)count);
            capture_bytes_lost += (uint64_t)count;
        }
        capture_throughput(count, now);
        stream_wake_if_due(s);
        if (s->storage_failed)
            break;
        if (!log_running) {
            // The stop: what the port holds still belongs in the files (one
            // read takes a few KiB of it).
            if (stop_seen < 0)
                stop_seen = control_now_ms();
            drained += (uint64_t)count;
            if (count == 0 || drained >= capture_drain_bytes ||
                control_now_ms() - stop_seen >= capture_drain_ms)
                break;
            continue;
        }
        if (hung_up && capture_port_lost(r) < 0)
            break;
        if (!hung_up && count == 0)
            capture_port_quiet(s);
    }
    // A gap still waiting for room is marked once the storage thread has
    // taken bytes; it always goes on taking them to the end.
    while (!stream_mark_gap(s))
        usleep(1000);
    s->ended = 1;
    stream_wake(s);
}

// A stream of capture_stream_size with its ring touched through, or null
// with errno set.
static struct stream_buf *capture_stream_make(void)
{
    struct stream_buf *s = static_cast<struct stream_buf *>(calloc(1, sizeof *s));
    if (s && stream_open(s, capture_stream_size) < 0) {
        int err = errno;
        free(s);
        s = nullptr;
        errno = err;
    }
    return s;
}

static void capture_stream_free(struct stream_buf *s)
{
    if (!s)
        return;
    stream_close(s);
    free(s);
}

void capture_prepare(void)
{
    capture_unprepare();
    capture_handed_at = -1;
    capture_ready = capture_stream_make();
}

void capture_unprepare(void)
{
    capture_stream_free(capture_ready.exchange(nullptr));
}

void capture_hand_over(void)
{
    capture_handed_at = control_now_ms();
}

void capture_port_back(void)
{
    capture_port_waiting = 0;
    syscall(SYS_futex, capture_waiting_word(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void *log_thread(void *)
{
    // Made here only when log start could not have it before the port.
    struct stream_buf *s = capture_ready.exchange(nullptr);
    if (!s)
        s = capture_stream_make();
    int err = errno;
    struct storage_state *st = static_cast<struct storage_state *>(calloc(1, sizeof *st));
    struct capture_reader *r = static_cast<struct capture_reader *>(calloc(1, sizeof *r));
    if (!s || !st || !r) {
        console_log("malloc %llu bytes error, errno(%d)!", (unsigned long long)capture_stream_size,
                    s ? errno : err);
        free(r);
        free(st);
        capture_stream_free(s);
        storage_abandon();
        capture_active = 0;
        return nullptr;
    }
    capture_stats_reset();
    st->stream = s;
    r->stream = s;
    // The modem streams from the configuration on: the time since log
    // control's last read of the port is the port's unread time too.
    r->unread_since = capture_handed_at.exchange(-1);
    st->stopped = !log_running;
    if (storage_start(st) == 0) {
        if (!st->stopped)
            capture_read_loop(r);
        else
            s->ended = 1;
        storage_join();
    }
    capture_stream_free(s);
    free(r);
    free(st);
    capture_active = 0;
    return nullptr;
}
