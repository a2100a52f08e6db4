/*
 * Derives an abstract socket name from a channel kind and a directory, opens sockets at such
 * names, and asks the kernel who is at the other end. Listening and both ways of connecting share
 * one opening routine. No state is kept between calls, and a returned descriptor is the caller's
 * to close. Neither accepting nor connecting checks the peer: that is a separate call.
 */
#include "live/local_socket.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// FNV-1a, 64 bits: a real path can be far longer than an abstract name may be.
static uint64_t local_socket_hash(const char *text)
{
    uint64_t h = 14695981039346656037ull;
    for (const unsigned char *p = (const unsigned char *)text; *p; p++)
        h = (h ^ *p) * 1099511628211ull;
    return h;
}

int local_socket_name(char *out, size_t size, const char *kind, const char *base_dir)
{
    char *real = realpath(base_dir, nullptr);
    if (!real)
        return -1;
    uint64_t h = local_socket_hash(real);
    free(real);
    int len = snprintf(out, size, "diaglog.%s.%016llx", kind, (unsigned long long)h);
    // snprintf returns the length the whole name needs, so `size` or more means it was cut.
    // "status" gives 8 + 6 + 1 + 16 = 31 characters and needs 32 bytes.
    if (len < 0 || (size_t)len >= size || len > 63) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

// The address of an abstract name: a NUL byte, then the name without its end.
static int local_socket_address(const char *name, struct sockaddr_un *addr, socklen_t *len)
{
    size_t n = strlen(name);
    if (n == 0 || n >= sizeof addr->sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // The memset left sun_path[0] zero, which marks the name as abstract. Every byte within the
    // length counts as part of such a name, so the length ends at its last character; trailing
    // zeros would make it a different name.
    memcpy(addr->sun_path + 1, name, n);
    *len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + n);
    return 0;
}

// A stream socket at `name`, bound (`listen_it`) or connected. -1 with errno.
static int local_socket_open(const char *name, int flags, bool listen_it, int backlog)
{
    struct sockaddr_un addr;
    socklen_t len;
    if (local_socket_address(name, &addr, &len) < 0)
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (fd < 0)
        return -1;
    int ret = listen_it ? bind(fd, (struct sockaddr *)&addr, len) : connect(fd, (struct sockaddr *)&addr, len);
    if (ret == 0 && listen_it)
        ret = listen(fd, backlog);
    if (ret < 0) {
        // close may change errno, and callers tell a full queue from other failures by it.
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int local_socket_listen(const char *name, int backlog)
{
    return local_socket_open(name, SOCK_NONBLOCK, true, backlog);
}

int local_socket_accept(int listen_fd)
{
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so both flags
    // are asked for again.
    return accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

int local_socket_connect(const char *name)
{
    return local_socket_open(name, 0, false, 0);
}

int local_socket_try_connect(const char *name)
{
    return local_socket_open(name, SOCK_NONBLOCK, false, 0);
}

int local_socket_peer(int fd, uid_t *uid, pid_t *pid)
{
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0)
        return -1;
    if (uid)
        *uid = cred.uid;
    if (pid)
        *pid = cred.pid;
    return 0;
}

int local_socket_peer_allowed(int fd, uid_t extra_uid)
{
    uid_t uid;
    if (local_socket_peer(fd, &uid, nullptr) < 0)
        return -1;
    if (uid == 0 || uid == geteuid())
        return 1;
    // The first test keeps the "none" value from matching a peer reported with that same number.
    return extra_uid != local_socket_no_uid && uid == extra_uid ? 1 : 0;
}

uid_t local_socket_shell_uid(void)
{
    return access("/system/build.prop", F_OK) == 0 ? (uid_t)2000 : local_socket_no_uid;
}
