// Local sockets in the kernel's abstract namespace, for the channels another
// process of ours talks over (status, stop, the live stream). An abstract name
// is no file: nothing is written to storage, and nobody can replace it on disk,
// chmod it or rename it away. Any process may bind a free name, though, so each
// side checks who is at the other end (SO_PEERCRED, the kernel's word) before
// it believes what it reads there. Linux only.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// No extra uid for local_socket_peer_allowed.
static const uid_t local_socket_no_uid = (uid_t)-1;

// The abstract name of the channel `kind` (a short word, e.g. "status") of the
// base directory `base_dir`: the kind and a hash of the directory's real path,
// so that every spelling of one directory gives one name. 0, or -1 with errno
// set (the directory cannot be resolved: it does not exist) or ENAMETOOLONG
// when `size` is too small (names are under 64 bytes).
int local_socket_name(char *out, size_t size, const char *kind, const char *base_dir);

// Binds and listens on the abstract name `name` (no leading NUL byte, at most
// 107 bytes); the descriptor is non-blocking and close-on-exec. The descriptor,
// or -1 with errno set (EADDRINUSE: another socket holds the name).
int local_socket_listen(const char *name, int backlog);

// Takes one waiting connection, non-blocking and close-on-exec. The
// descriptor, or -1 with errno set (EAGAIN: nobody is waiting).
int local_socket_accept(int listen_fd);

// Connects to the abstract name `name`; the descriptor is close-on-exec and
// blocking. The descriptor, or -1 with errno set (ECONNREFUSED: nobody listens).
int local_socket_connect(const char *name);
// The same without waiting: the descriptor is non-blocking, and a listener
// whose queue is full gives -1 with EAGAIN at once (try again later).
int local_socket_try_connect(const char *name);

// The uid and pid of the process at the other end of a connected socket, as
// the kernel recorded them at connect (or listen) time. 0, or -1 with errno.
int local_socket_peer(int fd, uid_t *uid, pid_t *pid);

// The uid adb's shell runs as (2000) where this runs on Android, else
// local_socket_no_uid. Decided at run time, since one static binary runs on
// both: Android is where its system property file /system/build.prop exists.
uid_t local_socket_shell_uid(void);

// Whether the peer may use the channel: root, this process's own effective
// uid, or `extra_uid` (local_socket_no_uid for none). 1 allowed, 0 refused,
// -1 when the kernel would not say (errno set).
int local_socket_peer_allowed(int fd, uid_t extra_uid);
