// The status channel of a running capture: an abstract local socket named
// after its base directory (capture/local_socket.h), answered by the main
// thread of the capture, one "name: value" line each, to root and the
// capture's own user only.
#pragma once

// Listens on the status channel of `base_dir`. Where the channel cannot be
// had (another socket holds its name, no sockets), says so once: status then
// falls back to the pid record. The listening descriptor, or -1.
int logctl_status_open(const char *base_dir);
void logctl_status_close(void);
// The listening descriptor, for the wait's poll; -1 without a channel.
int logctl_status_fd(void);

// Answers every client waiting on the channel at once, never waiting for one.
void logctl_status_serve(void);

// The client of "-status": asks the capture of `base_dir` and prints its
// lines. 0 when a capture answered (or, without a channel of ours, its pid
// record shows one running), 1 when none runs there or it refused us.
int logctl_status_ask(const char *base_dir);
