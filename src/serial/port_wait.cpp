#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "serial/port_use.h"
#include "serial/serial.h"
#include "serial/serial_sys.h"

// The line settings' VTIME, 1/10 s.
static const int serial_wait_ms = 100;

// 1 when the port open as `fd` hung up, or its other side went away.
static int serial_hung_up(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

int32_t serial_wait_input(int timeout_ms)
{
    int fd = serial_port_use();
    if (fd < 0)
        return -1;
    struct pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, timeout_ms);
    serial_port_unuse();
    if (n > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
        return -1;
    return n > 0 ? 1 : 0;
}

int32_t serial_read_wait(void *buf, int32_t room)
{
    if (!buf || room <= 0)
        return 0;
    int fd = serial_port_use_waiting();
    if (fd < 0)
        return -1;
    ssize_t n = serial_sys_read(fd, buf, (size_t)room);
    int err = errno;
    int32_t got = n > 0 ? (int32_t)n : 0;
    // A hung-up tty reads 0 at once, as a quiet one does after VTIME; only
    // the look at it tells the two apart, and it is taken on quiet reads
    // alone. A pseudo-terminal whose modem side closed answers EIO.
    if ((n == 0 && serial_hung_up(fd)) || (n < 0 && err == EIO))
        got = -1;
    else if (n < 0 && err != EINTR) {
        serial_read_failed(n, err);
        // A port whose reads keep failing must not be read in a busy loop.
        struct pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, serial_wait_ms);
    }
    serial_port_unuse();
    return got;
}
