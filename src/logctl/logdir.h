// Naming and creating the directory of one log.
#pragma once

#include <stddef.h>
#include <time.h>

// "<base_dir>/qxdmlog_<stamp of t>/".
void logctl_name_log_dir(char *out, size_t size, const char *base_dir, const struct tm *t);

// Opens the base directory as log_base_fd (made along its path when missing,
// never through a symlink at its end) unless the run holds it already.
// 0, or -1 after one console line (log_base_fd left at -1).
int logctl_open_base_dir(const char *base_dir);

// Whether the disk of the open base directory has room for a log's record
// (capture/storage_record.h): a log that could not even record its losses
// would look like a quiet modem. 0, or -1 after one line naming the
// directory and its free space (a disk that cannot say counts as roomy).
int logctl_check_room(const char *base_dir);

// Opens the base directory as logctl_open_base_dir does, then makes this
// log's own directory in it with its record (storage_record.h), sets log_dir
// and hands the directory to the capture (capture_dir_fd). 0, or -1 after one
// console line.
int logctl_make_log_dir(const char *base_dir);

// Removes the (still empty) directory of a log whose start failed.
void logctl_remove_log_dir(void);
