// The status channel of a running capture: abstract local sockets
// (capture/local_socket.h), one named after its base directory and one after
// its port's device, so that it is found by either, even once its base
// directory is gone. The main thread of the capture answers each client, to
// root and the capture's own user only (on Android also adb's shell).
//
// A client sends one request line: "status" (or nothing within a second) gets
// the "name: value" lines and the end of the connection; "stop", from root or
// the capture's own user alone, gets "stopping: <pid>" and "base dir: <dir>",
// the capture stops as on SIGTERM, and the connection stays open until the
// capture has ended ("ended: <exit status>" and "losses: <count>" come
// first). Anyone else asking to stop gets "refused: ..." and nothing happens.
#pragma once

#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>

// Listens on the status channel of `base_dir`: the listening descriptor, or
// -1 with errno set where the channel cannot be had (another socket holds its
// name, no sockets), nothing said yet: a start that is refused its base
// directory says that alone.
int logctl_status_open(const char *base_dir);
// Says once that the channel of `base_dir` could not be had (`err`): status
// then falls back to the pid record.
void logctl_status_unavailable(const char *base_dir, int err);
// Listens on the channel of the port open as `port_fd` as well, in place of
// the one of an earlier port (a modem back under another device); -1: the
// port went, and its channel with it (the node may soon be another's).
// Where it cannot be had, says so once a port.
void logctl_status_port(int port_fd);
// Stops listening; the clients waiting for an answer get it first.
void logctl_status_close(void);
// Tells the clients that asked for the stop that the capture ended with
// `exit_status` after `losses` losses, and lets them go.
void logctl_status_end(int exit_status, uint32_t losses);

// The descriptors the main thread's wait polls for the channel (listeners
// not backing off after a failed accept, clients whose request is awaited)
// into `fds`, at most `room`. Their count.
int logctl_status_fds(struct pollfd *fds, int room);
// Takes every client waiting on the channel and answers every request that
// is in, never waiting for one.
void logctl_status_serve(void);

// Set once a client allowed to asked for the stop.
extern std::atomic<int> logctl_stop_asked;
// Set while the capture stops: its state says "stopping".
extern std::atomic<int> logctl_stopping;

// The answer's lines; the real path of the base directory of the channel.
size_t logctl_status_text(char *text, size_t size);
const char *logctl_status_base(void);
// `path` as the answer says it: one that begins with the base directory as
// a relative "-d" gave it (a way there from the capture's working directory
// alone) begins with the base directory's real path instead; any other is
// left as it is.
void logctl_status_path(char *out, size_t size, const char *path);

// The abstract name of the channel of the port device `rdev`.
void logctl_status_port_name(char *out, size_t size, dev_t rdev);

// The abstract name of the status channel of `base_dir`, into `name`. 0; -1
// when the directory is not there (nothing said); -2 when it cannot be looked
// into (another user behind a directory of mode 0700, say): one line with the
// errno says so, and that `what` ("status", "stop") is refused.
int logctl_status_name(char *name, size_t size, const char *base_dir, const char *what);

// The client of "-status": asks the capture of `base_dir` and prints its
// lines. 0 when a capture answered (or, without a channel of ours, its pid
// record shows one running), 1 when none runs there, it refused us or gave
// no answer within about 5 s.
int logctl_status_ask(const char *base_dir);
// The same through the channel of the port `port`; a line says which base
// directory the capture has when it is not the real path of `base_dir`.
// -1 when nobody listens on that channel (nothing printed).
int logctl_status_ask_port(const char *port, const char *base_dir);

// The client of "-stop": asks the capture on the channel `name` (`port`: the
// channel of that port, `base_dir` the "-d" directory, for the line saying
// where the capture is when it is elsewhere) to stop and waits for it to end.
// 1 it ended, 0 it refused or did not end in time, -1 nobody (or nothing
// trusted) took the request: the caller falls back to the pid record.
int logctl_stop_ask(const char *name, const char *port, const char *base_dir);
