#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

#include "control/control.h"
#include "live/local_socket.h"
#include "logctl/status.h"

std::atomic<int> logctl_stop_asked{0};
std::atomic<int> logctl_stopping{0};

// The listeners: of the base directory, of the port (while one was open).
static int status_fd = -1, status_port_fd = -1;
static dev_t status_port_dev;
// The base directory's real path, and the path "-d" gave it, which begins
// the capture's own paths.
static char status_base[1024], status_given[1024];
// After an accept failed (no descriptors left, say) the listeners rest this
// long: a listener that stays readable must not turn the wait into a spin.
static const int64_t status_rest_ms = 1000;
static int64_t status_listen_again;
static uint32_t status_accept_failures;

// A client whose request line is awaited; one that sends none in time gets
// the status, as a client that only reads expects.
struct status_client {
    int fd;
    int64_t since;
    size_t len;
    char request[8];
    bool allowed; // may see the status: root, our user, adb's shell
};
static const int64_t status_request_ms = 1000;
enum { status_max_clients = 8, status_max_stoppers = 8 };
static struct status_client status_clients[status_max_clients];
static int status_client_count;
// The clients that asked for the stop, told when the capture has ended.
static int status_stoppers[status_max_stoppers];
static int status_stopper_count;

const char *logctl_status_base(void)
{
    return status_base;
}

void logctl_status_path(char *out, size_t size, const char *path)
{
    size_t n = strlen(status_given);
    bool relative = path[0] != '/' && n && strncmp(path, status_given, n) == 0 && path[n] == '/';
    snprintf(out, size, "%s%s", relative ? status_base : "", relative ? path + n : path);
}

void logctl_status_port_name(char *out, size_t size, dev_t rdev)
{
    snprintf(out, size, "diaglog.port.%llx", (unsigned long long)rdev);
}

int logctl_status_open(const char *base_dir)
{
    logctl_stop_asked = logctl_stopping = 0;
    status_listen_again = 0;
    status_accept_failures = 0;
    char *real = realpath(base_dir, nullptr);
    snprintf(status_base, sizeof status_base, "%s", real ? real : base_dir);
    snprintf(status_given, sizeof status_given, "%s", base_dir);
    free(real);
    char name[64];
    int fd = local_socket_name(name, sizeof name, "status", base_dir) < 0 ? -1
                                                                           : local_socket_listen(name, 8);
    if (fd < 0)
        return -1;
    status_fd = fd;
    return fd;
}

void logctl_status_unavailable(const char *base_dir, int err)
{
    console_log("status channel of <%s> unavailable, errno(%d); status falls back to the pid record",
                base_dir, err);
}

void logctl_status_port(int port_fd)
{
    struct stat st;
    bool have = port_fd >= 0 && fstat(port_fd, &st) == 0;
    if (have && status_port_fd >= 0 && st.st_rdev == status_port_dev)
        return;
    if (status_port_fd >= 0)
        close(status_port_fd);
    status_port_fd = -1;
    if (!have)
        return;
    char name[64];
    logctl_status_port_name(name, sizeof name, st.st_rdev);
    status_port_dev = st.st_rdev;
    status_port_fd = local_socket_listen(name, 8);
    if (status_port_fd < 0)
        console_log("status channel of the port unavailable, errno(%d); it is found by its base "
                    "directory only",
                    errno);
}

// The whole answer in one send that never waits (it is far smaller than a
// socket's buffer).
static void status_send(int fd, const char *text, size_t len)
{
    ssize_t sent = send(fd, text, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)sent;
}

static void status_answer(int fd)
{
    char text[8192];
    status_send(fd, text, logctl_status_text(text, sizeof text));
}

// A stop asked by a client: only root and the capture's own user may.
static void status_stop(int fd)
{
    char text[1200];
    uid_t uid;
    pid_t pid;
    int n;
    if (local_socket_peer(fd, &uid, &pid) < 0 || (uid != 0 && uid != geteuid())) {
        n = snprintf(text, sizeof text, "refused: only root and uid %u may stop this capture\n",
                     (unsigned)geteuid());
    } else if (status_stopper_count == status_max_stoppers) {
        n = snprintf(text, sizeof text, "refused: %d stop requests wait already\n", status_max_stoppers);
    } else {
        n = snprintf(text, sizeof text, "stopping: %ld\nbase dir: %s\n", (long)getpid(), status_base);
        status_send(fd, text, (size_t)n);
        status_stoppers[status_stopper_count++] = fd;
        if (!logctl_stop_asked.exchange(1))
            console_log("stop asked for by process %ld (uid %u)", (long)pid, (unsigned)uid);
        return;
    }
    status_send(fd, text, (size_t)n);
    close(fd);
}

// Looks whether the request of client `i` is in; answers it when it is (or
// its time is up) and lets the client go. True when it went.
static bool status_request(int i, int64_t now)
{
    struct status_client *c = &status_clients[i];
    ssize_t n = recv(c->fd, c->request + c->len, sizeof c->request - c->len, MSG_DONTWAIT);
    if (n > 0)
        c->len += (size_t)n;
    bool ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    bool whole = memchr(c->request, '\n', c->len) || c->len == sizeof c->request;
    if (!whole && !ended && now - c->since < status_request_ms)
        return false;
    if (whole && c->len >= 5 && memcmp(c->request, "stop\n", 5) == 0) {
        status_stop(c->fd);
    } else {
        if (c->allowed)
            status_answer(c->fd);
        close(c->fd); // a peer of another user gets nothing
    }
    status_clients[i] = status_clients[--status_client_count];
    return true;
}

// A failed accept is said once; its repeats are counted and said with the
// next accept that works.
static void status_accept_failed(int err, int64_t now)
{
    if (status_accept_failures++ == 0)
        console_log("status accept error, errno(%d); the channel rests for a second", err);
    status_listen_again = now + status_rest_ms;
}

static void status_take(int listen_fd, int64_t now)
{
    for (int fd; listen_fd >= 0 && now >= status_listen_again;) {
        fd = local_socket_accept(listen_fd);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR)
                status_accept_failed(errno, now);
            return;
        }
        if (status_accept_failures > 1)
            console_log("status accept failed %u more times", status_accept_failures - 1);
        status_accept_failures = 0;
        bool allowed = local_socket_peer_allowed(fd, local_socket_shell_uid()) == 1;
        if (status_client_count < status_max_clients) {
            status_clients[status_client_count++] = {fd, now, 0, {0}, allowed};
            continue;
        }
        // A crowd: answered at once, as a reader expects.
        if (allowed)
            status_answer(fd);
        close(fd);
    }
}

int logctl_status_fds(struct pollfd *fds, int room)
{
    int n = 0;
    bool listening = control_now_ms() >= status_listen_again;
    for (int fd : {status_fd, status_port_fd})
        if (fd >= 0 && listening && n < room)
            fds[n++] = {fd, POLLIN, 0};
    for (int i = 0; i < status_client_count && n < room; i++)
        fds[n++] = {status_clients[i].fd, POLLIN, 0};
    return n;
}

void logctl_status_serve(void)
{
    int64_t now = control_now_ms();
    status_take(status_fd, now);
    status_take(status_port_fd, now);
    for (int i = 0; i < status_client_count;)
        if (!status_request(i, now))
            i++;
}

void logctl_status_close(void)
{
    // Whoever waits gets an answer, taken or not, its request read or not.
    status_take(status_fd, control_now_ms());
    status_take(status_port_fd, control_now_ms());
    while (status_client_count > 0)
        status_request(0, control_now_ms() + status_request_ms);
    for (int *fd : {&status_fd, &status_port_fd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void logctl_status_end(int exit_status, uint32_t losses)
{
    char text[64];
    int n = snprintf(text, sizeof text, "ended: %d\nlosses: %u\n", exit_status, (unsigned)losses);
    for (int i = 0; i < status_stopper_count; i++) {
        status_send(status_stoppers[i], text, (size_t)n);
        close(status_stoppers[i]);
    }
    status_stopper_count = 0;
}
