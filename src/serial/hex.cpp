#include <ctype.h>
#include <errno.h>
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

// Two adjacent hex digits make a byte; every other character is skipped.
static size_t hex_to_bytes(const char *hex, unsigned char *out)
{
    size_t count = 0;
    for (const char *p = hex; *p;) {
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

size_t serial_write_all(int fd, const void *buf, size_t len)
{
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = serial_sys_write(fd, p + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = 0;
            break;
        }
        done += (size_t)n;
    }
    return done;
}

int64_t serial_send_hex(const char *hex)
{
    int fd = serial_port_use();
    if (fd < 0) {
        console_log("please open port first!");
        return 0;
    }
    int64_t sent = 0;
    size_t len = hex ? strlen(hex) : 0;
    unsigned char *bytes = len ? static_cast<unsigned char *>(serial_sys_malloc(len)) : nullptr;
    if (len && !bytes)
        console_log("malloc %d bytes failed! errno[%d]", (int)len, errno);
    size_t count = bytes ? hex_to_bytes(hex, bytes) : 0;
    if (count) {
        // A half-written frame is worse than none for the modem: finish it.
        size_t n = serial_write_all(fd, bytes, count);
        if (n == count)
            sent = (int64_t)n;
        else
            console_log("port[0x%x] write error! errno[%d]", (unsigned)fd, errno);
    }
    free(bytes);
    serial_port_unuse();
    return sent;
}
