#include <poll.h>

#include "serial/port_use.h"
#include "serial/serial.h"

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
