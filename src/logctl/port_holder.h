// Which capture of ours holds a port: for "-stop -p" and "-status -p", which
// find a capture by its port whatever its base directory.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// Looks through the open descriptors of every process for the device node
// `port` and takes the first process that runs this very program
// (logctl/identity.h). Its base directory (the directory of the pid record it
// holds open) goes to `base_dir`. The pid, or -1 when no capture of ours
// holds the port (or `port` is no device).
pid_t logctl_port_holder(const char *port, char *base_dir, size_t size);

// For a port that is not there (a modem away after a reset): the capture
// of ours that was started for it, whose command line starts a capture with
// a "-p" naming the same path (a relative one joined with each process's
// working directory) and that runs this very program with a pid record
// open; that record's directory goes to `base_dir`. The pid, or -1.
pid_t logctl_port_starter(const char *port, char *base_dir, size_t size);

// The line "port <P> is away; the capture of <B> (pid N) waits for it",
// when `base` is not the real path of `mine` (null: always).
void logctl_say_waiting(const char *port, const char *base, const char *mine, pid_t pid);

// The line "port <P> is held by the capture of <B> (pid N)", when `base`
// (that capture's base directory) is not the real path of `mine` (the "-d"
// directory; null: always).
void logctl_say_elsewhere(const char *port, const char *base, const char *mine, pid_t pid);

// For a port found in use by another process: names the capture of ours
// that holds it, its pid and base directory, when one does.
void logctl_say_port_holder(const char *port);
