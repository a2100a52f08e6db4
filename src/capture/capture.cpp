#include "capture/capture.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "capture/capture_file.h"
#include "capture/capture_sys.h"
#include "control/control.h"
#include "logctl/logctl.h"
#include "serial/serial.h"

std::atomic<int> capture_active{0};
std::atomic<int> capture_port_waiting{0};

static const int32_t capture_buffer_size = 1048576;
static const int32_t capture_block = 65536;

struct capture_state {
    unsigned char *buf;
    int32_t pending;   // read from the port, not yet written
    FILE *file;        // current capture file, or null
    char name[1024];   // its name
    uint32_t failures; // failed block writes since the last throughput line
    int failure_errno;
    uint64_t checked;  // when the port's health was last looked at
    uint64_t create_tried; // when a rotation last tried to create a file
    bool create_failed;    // and failed
};

static void capture_name_now(char *out, size_t size)
{
    struct tm t;
    control_local_time(&t);
    capture_file_name(out, size, log_dir, &t);
}

static void capture_close(struct capture_state *st)
{
    fflush(st->file);
    fclose(st->file);
    st->file = nullptr;
}

// Makes the new file current, announced on both channels.
static void capture_begin_file(struct capture_state *st, FILE *file, const char *name)
{
    activity_log(activity_log_path, "log file: %s", name);
    st->file = file;
    snprintf(st->name, sizeof st->name, "%s", name);
    console_log("log file(%s)", st->name);
}

// Runs before the read so that a file is closed on the pass after the write
// that took it past the limit. A new name equal to the current one (rotation
// within the second the file was created) keeps the current file a little
// longer instead of touching it again.
static void capture_rotate_if_due(struct capture_state *st)
{
    if (!st->file || capture_file_size(st->file) <= log_file_size)
        return;
    char next[1024];
    capture_name_now(next, sizeof next);
    if (strcmp(next, st->name) == 0)
        return;
    // The next file is made before the current one is closed: a file system
    // that refuses it (full, out of inodes) leaves the capture writing on in
    // the current file, and the creation is tried again a second later.
    uint64_t now = (uint64_t)control_clock(nullptr);
    if (st->create_failed && now == st->create_tried)
        return;
    st->create_tried = now;
    FILE *file = capture_file_create(next, sizeof next);
    int err = errno;
    if (!file) {
        if (!st->create_failed)
            console_log("create log file failed, errno(%d), capture goes on in %s", err, st->name);
        st->create_failed = true;
        return;
    }
    st->create_failed = false;
    capture_close(st);
    capture_begin_file(st, file, next);
}

static int capture_open_next(struct capture_state *st)
{
    if (st->file)
        return 0;
    char name[1024];
    capture_name_now(name, sizeof name);
    FILE *file = capture_file_create(name, sizeof name);
    if (!file) {
        int err = errno;
        activity_log(activity_log_path, "log file: %s", name);
        console_log("create log file failed, errno(%d).", err);
        return -1;
    }
    capture_begin_file(st, file, name);
    return 0;
}

static void capture_write(struct capture_state *st)
{
    errno = 0;
    size_t n = capture_sys_fwrite(st->buf, 1, (size_t)st->pending, st->file);
    if (n != (size_t)st->pending) {
        st->failures++;
        st->failure_errno = errno;
        clearerr(st->file);
    }
    st->pending = 0;
}

static void capture_throughput(struct capture_state *st, int32_t count, uint64_t now)
{
    rate_bytes += (uint64_t)count;
    if (rate_last_tick == 0) {
        rate_last_tick = now;
        return;
    }
    rate_now = now;
    uint64_t elapsed = rate_now - rate_last_tick;
    if (elapsed <= 2)
        return;
    console_log("recvd(%u), tick(%u), %uB/S", (uint32_t)rate_bytes, (uint32_t)elapsed,
                (uint32_t)(rate_bytes / elapsed));
    if (st->failures) {
        console_log("write to capture file failed %u times, errno(%d).", st->failures,
                    st->failure_errno);
        st->failures = 0;
    }
    rate_bytes = 0;
    rate_last_tick = rate_now;
}

// Writes what is pending and closes the current file intact.
static void capture_finish_file(struct capture_state *st)
{
    if (!st->file)
        return;
    if (st->pending > 0)
        capture_write(st);
    capture_close(st);
}

// The port hung up (a modem that resets drops its nodes and comes back a
// few seconds later): close the file and the dead descriptor, then look for
// the port about once a second until it is back or the log stops.
// 0 when the capture can go on, -1 when the log stopped meanwhile.
static int capture_port_lost(struct capture_state *st)
{
    capture_port_waiting = 1;
    console_log("port lost, waiting for the modem to come back");
    activity_log(activity_log_path, "port lost");
    capture_finish_file(st);
    serial_close();
    for (;;) {
        for (int i = 0; i < 10; i++) {
            if (!log_running) {
                capture_port_waiting = 0;
                return -1;
            }
            usleep(100000);
        }
        if (logctl_reconnect() == 0)
            break;
    }
    capture_port_waiting = 0;
    console_log("port back, capture goes on");
    activity_log(activity_log_path, "port reconnected");
    return 0;
}

// Looks at the port's health on passes that read nothing, once a second at
// most, so that the busy loop costs no more while data flows.
static bool capture_port_gone(struct capture_state *st, int32_t count, uint64_t now)
{
    if (count > 0 || now - st->checked < 1)
        return false;
    st->checked = now;
    return !serial_port_alive();
}

// Passes until the log stops or no capture file can be created.
static void capture_run(struct capture_state *st)
{
    for (;;) {
        capture_rotate_if_due(st);
        if (capture_open_next(st) < 0)
            return;
        int32_t count = serial_read(st->buf + st->pending, capture_buffer_size - st->pending);
        st->pending += count;
        if (st->pending >= capture_block)
            capture_write(st);
        uint64_t now = (uint64_t)control_clock(nullptr);
        capture_throughput(st, count, now);
        if (log_running && capture_port_gone(st, count, now) && capture_port_lost(st) < 0)
            return;
        if (!log_running) {
            // The tail belongs in the capture as much as any block.
            capture_finish_file(st);
            return;
        }
    }
}

void *log_thread(void *)
{
    struct capture_state st;
    memset(&st, 0, sizeof st);
    st.buf = static_cast<unsigned char *>(capture_sys_malloc(capture_buffer_size));
    if (!st.buf) {
        console_log("malloc %d bytes error, errno(%d)!", capture_buffer_size, errno);
        capture_active = 0;
        return nullptr;
    }
    activity_log(activity_log_path, "log started!");
    if (log_running)
        capture_run(&st);
    free(st.buf);
    serial_close();
    activity_log(activity_log_path, "log stopped!");
    capture_active = 0;
    return nullptr;
}
