#include <ctype.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "control/control.h"
#include "serial/port_use.h"
#include "serial/serial.h"
#include "serial/serial_sys.h"

static int hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = (unsigned char)tolower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

size_t serial_hex_to_bytes(const char *hex, unsigned char *out, size_t room)
{
    size_t count = 0;
    for (const char *p = hex; *p && count < room;) {
        int high = hex_value((unsigned char)p[0]);
        int low = high < 0 ? -1 : hex_value((unsigned char)p[1]);
        if (low < 0) {
            p++;
            continue;
        }
        out[count++] = (unsigned char)(high << 4 | low);
        p += 2;
    }
    return count;
}

// How long one whole write to a port may take: a modem that stopped reading
// must not hold the tool (its start, its stop) for ever.
static const int64_t write_limit_ms = 5000;

// Sleeps until `fd` takes bytes again, at most until `deadline`. 0 when the
// next write may go on (writable, or an error that write will report); -1
// with errno ETIMEDOUT once the time is up, or with poll's errno.
static int serial_wait_room(int fd, int64_t deadline)
{
    for (;;) {
        int64_t left = deadline - control_now_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        struct pollfd p = {fd, POLLOUT, 0};
        int n = poll(&p, 1, (int)left);
        if (n > 0)
            return 0;
        if (n < 0 && errno != EINTR)
            return -1;
    }
}

size_t serial_write_all(int fd, const void *buf, size_t len)
{
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    size_t done = 0;
    int64_t deadline = control_now_ms() + write_limit_ms;
    while (done < len) {
        ssize_t n = serial_sys_write(fd, p + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (serial_wait_room(fd, deadline) < 0)
                break;
            continue;
        }
        if (n <= 0) {
            if (n == 0)
                errno = 0;
            break;
        }
        done += (size_t)n;
    }
    return done;
}

// A write that keeps failing the same way (a modem gone in the middle of a
// configuration fails every request behind) is said once; its repeats are
// counted and said by the next other line about a write, or by
// serial_send_report.
static int hex_failed_errno;
static uint32_t hex_failed_again;

void serial_send_report(void)
{
    if (hex_failed_again)
        console_log("port write error! errno[%d] %u more times", hex_failed_errno, hex_failed_again);
    hex_failed_again = 0;
    hex_failed_errno = 0;
}

static void hex_write_failed(int fd, int err)
{
    if (hex_failed_errno && err == hex_failed_errno) {
        hex_failed_again++;
        return;
    }
    serial_send_report();
    console_log("port[0x%x] write error! errno[%d]", (unsigned)fd, err);
    hex_failed_errno = err;
}

int64_t serial_send_hex(const char *hex)
{
    int fd = serial_port_use();
    if (fd < 0) {
        console_log("please open port first!");
        errno = EBADF;
        return 0;
    }
    int64_t sent = 0;
    size_t len = hex ? strlen(hex) : 0;
    unsigned char *bytes = len ? static_cast<unsigned char *>(serial_sys_malloc(len)) : nullptr;
    int err = 0;
    if (len && !bytes) {
        err = errno;
        console_log("malloc %d bytes failed! errno[%d]", (int)len, err);
    }
    size_t count = bytes ? serial_hex_to_bytes(hex, bytes, len) : 0;
    if (count) {
        // A half-written frame is worse than none for the modem: finish it.
        size_t n = serial_write_all(fd, bytes, count);
        if (n == count) {
            sent = (int64_t)n;
            serial_send_report();
        } else {
            int write_err = errno;
            hex_write_failed(fd, write_err);
            err = write_err ? write_err : EIO;
        }
    }
    free(bytes);
    serial_port_unuse();
    // The caller learns why from errno, whatever the console line did to it.
    errno = err;
    return sent;
}
