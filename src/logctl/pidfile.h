// The record "<base_dir>/diaglog.pid" of the capture that runs in a base
// directory. The running capture holds a write lock on it for its whole life;
// the kernel's answer about that lock, never the record's contents, tells a
// stop or a second start which process it is.
#pragma once

#include <stdint.h>
#include <sys/types.h>

// Takes the record of the base directory open as log_base_fd (`base_dir` is
// its name for the console): made or reused only as an ordinary file of one
// link, never through a symlink, locked, then filled with this process's id.
// 0 held; -1 refused after one console line (another capture holds it, or the
// name is not a record this tool could have made).
int logctl_pidfile_take(const char *base_dir);
// Removes the record this process holds, and lets it go.
void logctl_pidfile_release(void);
// When the capture had to make the base directory again, the record went
// with the old one: takes it anew in the new directory (a failure costs the
// record, never the capture).
void logctl_pidfile_renew(const char *base_dir);
// Asks the capture holding the record of `base_dir` to stop and waits for it
// to end. Opens nothing but that record and creates nothing. -1 when no
// capture of ours holds it (a stale record, or a holder of another user or
// program, whatever its name, is never signalled), 1 when it ended, 0 when
// it did not end in time.
int logctl_stop_other(const char *base_dir);
// The same for the capture process `pid` (found some other way): signalled
// only when it runs this very program. The same results.
int logctl_stop_pid(pid_t pid);
// How long a stop waits for the capture to end once it was asked.
static const int64_t logctl_stop_wait_ms = 30000;
// Waits for the process `pid` to end, at most logctl_stop_wait_ms: 1 it
// ended, 0 it did not (said on the console).
int logctl_wait_ended(pid_t pid);

// The process holding the lock of the record in `base_dir`, as the kernel
// tells it; -1 when there is no record or nobody holds it. Opens nothing but
// the record, never through a symlink.
pid_t logctl_pidfile_holder(const char *base_dir);

// True when the record in `base_dir` is held by another process than `peer`,
// the capture that answered on that base directory's status channel: its
// base directory was moved away, and another capture runs in the one of
// that name now. Said on the console.
bool logctl_base_moved_from(const char *base_dir, pid_t peer);
