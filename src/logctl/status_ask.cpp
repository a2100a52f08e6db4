#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "control/control.h"
#include "live/local_socket.h"
#include "logctl/channel.h"
#include "logctl/identity.h"
#include "logctl/pidfile.h"
#include "logctl/port_holder.h"
#include "logctl/status.h"

// What a question on a channel came to.
enum { ask_answered = 0, ask_nobody = -1, ask_untrusted = -2, ask_silent = -3, ask_late = -4 };

// Asks the channel `name` for the status, all within the channel's deadline;
// the answer goes to `text`, the peer's pid to `*peer`.
static int status_query(const char *name, char *text, size_t size, pid_t *peer)
{
    int64_t deadline = control_now_ms() + logctl_channel_wait_ms;
    int fd = logctl_channel_connect(name, deadline);
    if (fd < 0)
        return errno == ETIMEDOUT ? ask_late : ask_nobody;
    int got = ask_untrusted;
    if (logctl_channel_trusted(fd, peer)) {
        bool closed = false;
        size_t len = logctl_channel_send(fd, "status\n") < 0
                         ? 0
                         : logctl_channel_read(fd, text, size, 0, 0, deadline, &closed);
        got = !closed ? ask_late : len > 0 ? ask_answered : ask_silent;
    }
    close(fd);
    return got;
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
    console_print("state: capturing");
    console_print("pid: %ld", (long)pid);
    return 0;
}

// The lines of an answer, whole, each ending in LF alone.
static void status_print(const char *text)
{
    size_t len = strlen(text);
    console_text(text, len);
    if (len && text[len - 1] != '\n')
        console_text("\n", 1);
}

void logctl_answer_value(const char *text, const char *name, char *out, size_t size)
{
    out[0] = 0;
    size_t n = strlen(name);
    for (const char *line = text; *line;) {
        size_t len = strcspn(line, "\n");
        if (len > n + 2 && strncmp(line, name, n) == 0 && strncmp(line + n, ": ", 2) == 0) {
            snprintf(out, size, "%.*s", (int)(len - n - 2), line + n + 2);
            return;
        }
        line += len + (line[len] ? 1 : 0);
    }
}

// The question's end for the user. `label` names the channel, `base_dir`
// (or null) is where a record may tell more. The exit status.
static int status_show(int got, char *text, const char *label, const char *base_dir)
{
    if (got == ask_answered) {
        status_print(text);
        return 0;
    }
    if (got == ask_late) {
        console_log("no answer on the status channel of %s within %lld s", label,
                    (long long)(logctl_channel_wait_ms / 1000));
        return 1;
    }
    // Only root and the capture's own user are answered: a closed channel
    // for anyone else is the capture's refusal.
    if (got == ask_silent && geteuid() != 0) {
        console_log("the capture in %s refused the status", label);
        return 1;
    }
    if (got == ask_silent) {
        console_log("the capture in %s closed the channel without an answer", label);
        return 1;
    }
    if (got == ask_untrusted)
        console_log("the status channel of %s is held by a process that is no capture of ours", label);
    if (!base_dir)
        return 1;
    return status_from_record(base_dir);
}

int logctl_status_name(char *name, size_t size, const char *base_dir, const char *what)
{
    if (local_socket_name(name, size, "status", base_dir) == 0)
        return 0;
    int err = errno;
    if (err == ENOENT || err == ENOTDIR)
        return -1;
    // Not "no capture runs": one may run there, out of this user's sight.
    if (err == EACCES || err == EPERM)
        console_log("refused the %s: cannot look into %s, errno(%d); ask as root", what, base_dir, err);
    else
        console_log("cannot look into %s for the %s, errno(%d)", base_dir, what, err);
    return -2;
}

int logctl_status_ask(const char *base_dir)
{
    char name[64];
    int named = logctl_status_name(name, sizeof name, base_dir, "status");
    if (named == -1)
        console_log("no capture runs in %s", base_dir);
    if (named < 0)
        return 1;
    char text[8192];
    pid_t peer = -1;
    int got = status_query(name, text, sizeof text, &peer);
    if (got == ask_answered && logctl_base_moved_from(base_dir, peer))
        return status_from_record(base_dir);
    return status_show(got, text, base_dir, base_dir);
}

int logctl_status_ask_port(const char *port, const char *base_dir)
{
    struct stat st;
    if (stat(port, &st) < 0 || !S_ISCHR(st.st_mode))
        return -1;
    char name[64], text[8192], base[1024];
    logctl_status_port_name(name, sizeof name, st.st_rdev);
    pid_t peer = -1;
    int got = status_query(name, text, sizeof text, &peer);
    if (got == ask_nobody)
        return -1;
    if (got == ask_answered) {
        logctl_answer_value(text, "base dir", base, sizeof base);
        logctl_say_elsewhere(port, base, base_dir, peer);
    }
    return status_show(got, text, port, nullptr);
}
