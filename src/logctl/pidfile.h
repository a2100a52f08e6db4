// Lets a stop started from another shell find the capture of a base directory.
#pragma once

// Records this process's id in "<base_dir>/diaglog.pid". Failures are silent:
// the capture does not depend on it.
void logctl_pidfile_write(const char *base_dir);
// Removes the record, when it still names this process.
void logctl_pidfile_remove(const char *base_dir);
// Asks the capture recorded for `base_dir` to stop and waits for it to end.
// -1 when no capture of ours is recorded there (stale or foreign ids are never
// signalled), 1 when it ended, 0 when it did not end in time.
int logctl_stop_other(const char *base_dir);
