#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "capture/local_socket.h"
#include "control/control.h"
#include "logctl/identity.h"
#include "logctl/pidfile.h"
#include "logctl/status.h"

// Anyone may bind a free abstract name: only root, or a process of our own
// user that runs this very program, is believed.
static bool status_trusted(int fd)
{
    uid_t uid;
    pid_t pid;
    if (local_socket_peer(fd, &uid, &pid) < 0)
        return false;
    return uid == 0 || (uid == geteuid() && logctl_runs_this_program(pid));
}

// Reads the answer to its end, at most 5 s in all. The length read.
static size_t status_read(int fd, char *text, size_t size)
{
    size_t len = 0;
    int64_t deadline = control_now_ms() + 5000;
    while (len + 1 < size) {
        int64_t left = deadline - control_now_ms();
        struct pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, (int)left) <= 0)
            break;
        ssize_t n = read(fd, text + len, size - 1 - len);
        if (n <= 0)
            break;
        len += (size_t)n;
    }
    text[len] = 0;
    return len;
}

// No channel (or a name someone else holds): what the pid record can tell.
static int status_from_record(const char *base_dir)
{
    pid_t pid = logctl_pidfile_holder(base_dir);
    if (pid < 0 || !logctl_runs_this_program(pid)) {
        console_log("no capture runs in %s", base_dir);
        return 1;
    }
    console_log("no status channel in %s, only its pid record", base_dir);
    console_log("state: capturing");
    console_log("pid: %ld", (long)pid);
    return 0;
}

int logctl_status_ask(const char *base_dir)
{
    char name[64];
    if (local_socket_name(name, sizeof name, "status", base_dir) < 0) {
        console_log("no capture runs in %s", base_dir);
        return 1;
    }
    int fd = local_socket_connect(name);
    if (fd < 0)
        return status_from_record(base_dir);
    char text[8192];
    size_t len = 0;
    bool trusted = status_trusted(fd);
    if (trusted)
        len = status_read(fd, text, sizeof text);
    close(fd);
    if (!trusted) {
        console_log("the status channel of %s is held by a process that is no capture of ours", base_dir);
        return status_from_record(base_dir);
    }
    if (len == 0) {
        console_log("the capture in %s refused the status", base_dir);
        return 1;
    }
    for (char *line = text; *line;) {
        char *end = strchr(line, '\n');
        if (end)
            *end = 0;
        console_log("%s", line);
        if (!end)
            break;
        line = end + 1;
    }
    return 0;
}
