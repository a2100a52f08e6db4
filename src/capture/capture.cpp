#include "capture/capture.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "capture/capture_flush.h"
#include "capture/capture_record.h"
#include "capture/capture_state.h"
#include "capture/capture_stats.h"
#include "capture/capture_sys.h"
#include "capture/live.h"
#include "control/control.h"
#include "serial/serial.h"

std::atomic<int> capture_active{0};
std::atomic<int> capture_port_waiting{0};
std::atomic<int> capture_dir_fd{-1};
std::atomic<int> capture_base_remade{0};
int capture_first_fd = -1;
unsigned char *capture_first_bytes;
size_t capture_first_len;
uint64_t capture_first_lost;

// The longest a pass sleeps on a quiet port: stop, rotation, the throughput
// line and a removed directory are looked at at least this often.
static const int capture_wait_ms = 100;

// The port is attended while it is read or waited on (a wait ends as its
// bytes come); every other moment of the thread's counts as unread.
static void capture_port_call(struct capture_state *st)
{
    int64_t now = control_now_ms();
    if (st->unread_since >= 0 && now > st->unread_since)
        capture_stats_unread((uint64_t)(now - st->unread_since));
}

static void capture_port_done(struct capture_state *st)
{
    st->unread_since = control_now_ms();
}

// The port hung up (a modem that resets drops its nodes and comes back a few
// seconds later): close the file intact and wait while log control brings the
// port back. 0 when the capture can go on, -1 when the log stopped meanwhile.
static int capture_port_lost(struct capture_state *st)
{
    // No modem, nothing to read: the time until it is back is no one's.
    st->unread_since = -1;
    console_log("port lost, waiting for the modem to come back");
    capture_note("port lost");
    capture_finish_file(st);
    capture_waiting_since = (int64_t)control_clock(nullptr);
    capture_port_waiting = 1;
    while (capture_port_waiting) {
        if (!log_running)
            return -1;
        usleep(capture_wait_ms * 1000);
    }
    capture_waiting_since = 0;
    capture_port_returns++;
    return 0;
}

// A read shorter than this most likely emptied the port: the next pass waits
// for bytes first instead of reading nothing.
static const int32_t capture_piece = 4096;

// After a pass that read little or nothing: sleep until bytes come (at once
// when they are there already). A quiet modem's bytes are not held back: once
// the port has nothing more, or they have waited a second, they go into the
// file. -1 when the capture must end.
static int capture_idle(struct capture_state *st, int32_t count, uint64_t now)
{
    // A rescue under way never sleeps: its pieces go between reads.
    int ready = 1;
    if (count < capture_piece && st->rescue_fd < 0) {
        capture_port_call(st);
        ready = serial_wait_input(capture_wait_ms);
        capture_port_done(st);
    }
    if (st->pending > 0 && (ready == 0 || now - st->pending_since >= 1))
        capture_write_pending(st);
    if (ready >= 0 || !log_running)
        return 0;
    return capture_port_lost(st);
}

// Bytes read that no file will ever hold.
static void capture_drop_pending(struct capture_state *st)
{
    if (st->pending <= 0)
        return;
    capture_count_loss((uint64_t)st->pending);
    capture_note("capture lost data in %s: %d bytes, no file to write them to", log_dir, st->pending);
    st->pending = 0;
}

// Passes until the log stops or no capture file can be created.
static void capture_run(struct capture_state *st)
{
    for (;;) {
        uint64_t now = control_ticks();
        capture_rotate_if_due(st, now);
        if (capture_open_next(st) < 0) {
            capture_drop_pending(st);
            return;
        }
        capture_port_call(st);
        int32_t count = serial_read(st->buf + st->pending, capture_buffer_size - st->pending);
        capture_port_done(st);
        if (count > 0 && live_wanted.load(std::memory_order_relaxed))
            live_hand_over(st->buf + st->pending, (size_t)count);
        if (count > 0 && st->pending == 0)
            st->pending_since = now;
        st->pending += count;
        capture_rescue_step(st);
        if (st->pending >= capture_block)
            capture_write_pending(st);
        capture_throughput(st, count, now);
        capture_check_removed(st, now, false);
        capture_flush_current(st->fd, now);
        if (!log_running || capture_idle(st, count, now) < 0)
            break;
    }
    // The tail belongs in the capture as much as any block.
    capture_finish_file(st);
    capture_report_failures(st);
}

static void capture_release(struct capture_state *st)
{
    free(st->buf);
    capture_drop_first();
    if (st->dir_fd >= 0)
        close(st->dir_fd);
    capture_ring_clear();
}

void *log_thread(void *)
{
    struct capture_state st;
    memset(&st, 0, sizeof st);
    st.fd = -1;
    st.rescue_fd = -1;
    st.unread_since = -1;
    st.dir_fd = capture_dir_fd.exchange(-1);
    st.buf = static_cast<unsigned char *>(capture_sys_malloc(capture_buffer_size));
    if (!st.buf) {
        console_log("malloc %d bytes error, errno(%d)!", capture_buffer_size, errno);
        capture_release(&st);
        capture_active = 0;
        return nullptr;
    }
    capture_stats_reset();
    capture_flush_start();
    capture_open_dir(&st);
    capture_note("log started!");
    if (log_running)
        capture_run(&st);
    capture_release(&st);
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
    capture_active = 0;
    return nullptr;
}
