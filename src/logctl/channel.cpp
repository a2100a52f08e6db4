#include "logctl/channel.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "control/control.h"
#include "live/local_socket.h"
#include "logctl/identity.h"

// A listener whose queue is full makes a connect fail with EAGAIN: it is
// tried again every 50 ms until the deadline.
int logctl_channel_connect(const char *name, int64_t deadline)
{
    for (;;) {
        int fd = local_socket_try_connect(name);
        if (fd >= 0 || errno != EAGAIN)
            return fd;
        int64_t left = deadline - control_now_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        usleep((useconds_t)(left < 50 ? left : 50) * 1000);
    }
}

bool logctl_channel_trusted(int fd, pid_t *pid)
{
    uid_t uid;
    if (local_socket_peer(fd, &uid, pid) < 0)
        return false;
    // Another user's peer is believed by root only, and only when it runs
    // this very program: a capture of that user.
    return uid == 0 || uid == geteuid() || (geteuid() == 0 && logctl_runs_this_program(*pid));
}

int logctl_channel_send(int fd, const char *request)
{
    size_t n = strlen(request);
    return send(fd, request, n, MSG_NOSIGNAL | MSG_DONTWAIT) == (ssize_t)n ? 0 : -1;
}

static int channel_lines(const char *text)
{
    int n = 0;
    for (const char *p = text; (p = strchr(p, '\n')); p++)
        n++;
    return n;
}

size_t logctl_channel_read(int fd, char *text, size_t size, size_t len, int lines,
                           int64_t deadline, bool *closed)
{
    *closed = false;
    text[len] = 0;
    while (len + 1 < size && (lines == 0 || channel_lines(text) < lines)) {
        int64_t left = deadline - control_now_ms();
        struct pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, (int)left) < 0)
            break;
        ssize_t n = read(fd, text + len, size - 1 - len);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0) {
            *closed = true;
            break;
        }
        len += (size_t)n;
        text[len] = 0;
    }
    return len;
}
