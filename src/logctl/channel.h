// The client's side of a capture's status channel (logctl/status.h): a
// connect and reads that never wait past a deadline, since anyone may bind a
// free abstract name and then never accept nor answer.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// How long "-status" and the first answer to "-stop" may take, in all.
static const int64_t logctl_channel_wait_ms = 5000;

// Connects to the abstract name `name` by `deadline` (control_now_ms). The
// descriptor (non-blocking), or -1 with errno: ECONNREFUSED nobody listens
// there, ETIMEDOUT the listener took no connection in time.
int logctl_channel_connect(const char *name, int64_t deadline);

// Whether the peer of `fd` may speak for a capture to us: root or our own
// effective user, as the kernel says, or for root a process of another user
// that runs this program; its pid goes to `*pid`.
bool logctl_channel_trusted(int fd, pid_t *pid);

// Sends the request line `request`. 0, or -1 with errno.
int logctl_channel_send(int fd, const char *request);

// Reads on into `text` (which holds `len` bytes already; zero-terminated)
// until the peer closes (`*closed` set), `lines` line ends are in (0: no
// such limit) or `deadline` passes. The length now.
size_t logctl_channel_read(int fd, char *text, size_t size, size_t len, int lines,
                           int64_t deadline, bool *closed);

// The value of the line "`name`: value" of an answer `text` into `out`
// (empty when there is none).
void logctl_answer_value(const char *text, const char *name, char *out, size_t size);
