// Process-wide state shared by every area, and the two message channels.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

// Descriptor of the open diagnostic port, -1 while closed. Exchanged, never
// just overwritten, by the release so that exactly one release closes it.
extern std::atomic<int> serial_fd;
// 1 while the diagnostic port is open and its line settings are in force.
extern std::atomic<int> serial_opened;
// Port path given with "-p" (heap copy), or null. Freed by the release that
// closes the descriptor.
extern std::atomic<char *> serial_port_name;
// 1 while a log runs in this process; set by log start, cleared by log stop.
extern std::atomic<uint32_t> log_running;
// Size in bytes above which a capture file is rotated.
extern int32_t log_file_size;
// With "-n": at most this many capture files of a log are kept, the oldest
// deleted first. 0: no limit.
extern int32_t log_file_count;
// Directory of the current log, ends with "/". While a capture runs only
// its thread rewrites it (a directory made again), through
// control_log_dir_set; other threads read it only by control_log_dir_copy.
extern char log_dir[1024];
// Sets log_dir to `dir`, or copies it into `out`: under a lock held for the
// copy alone, so that a reader never sees half of a change.
void control_log_dir_set(const char *dir);
void control_log_dir_copy(char *out, size_t size);
// Path of the activity-log file.
extern char activity_log_path[1024];
// The base directory of the logs ("<-d>/qxdmlog"), opened without following a
// symlink there; the activity log and the pid record are opened relative to
// it. -1 until a run opens it.
extern std::atomic<int> log_base_fd;
// The directory that holds the base directory, as the run found it when it
// opened the base: a base removed under a capture is made again inside it,
// never by its path again. -1 where there is none.
extern std::atomic<int> log_base_parent_fd;
// Handles of the capture thread and of the AT test's thread; both threads
// run detached and are never joined.
extern pthread_t log_thread_id;
extern pthread_t test_thread_id;
// Throughput statistics, owned by the capture thread.
extern uint64_t rate_last_tick;
extern uint64_t rate_now;
extern uint64_t rate_bytes;

// Clock used for every time stamp the tool prints or puts in a name; tests
// replace it to pin the local time. Never used to measure an interval: it
// jumps (network time, boards that start in 1970).
extern time_t (*control_clock)(time_t *);

// Whole seconds on a clock that only moves forward (CLOCK_MONOTONIC), never
// 0: every interval (throughput, the write of pending bytes, retries, rate
// limits) is measured on it. Tests replace it to move time on.
extern uint64_t (*control_ticks)(void);
// The real one.
uint64_t control_monotonic(void);

// Local broken-down time of control_clock(), the one place that reads it.
void control_local_time(struct tm *out);

// Milliseconds of the monotonic clock, for intervals and time limits (the
// wall clock may jump).
int64_t control_now_ms(void);

// The time stamp of log directory and capture file names: the raw fields of
// `t` (years since 1900, month from 0, day, hour, minute, second), each "%02d".
void control_stamp(char *out, size_t size, const struct tm *t);

// One console line: the message cut to 255 characters, then CR LF. Never
// waits on the console once console_start has run: a line that finds the
// queue full is dropped, counted, and the count said by a line
// "console: N lines dropped" where they are missing.
void console_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The same with LF alone: the "name: value" lines of a status answer, which
// scripts read with grep and the shell.
void console_print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// `len` bytes of `text` whole, their lines ended as they are in it and of
// any length (a status answer, whose paths may be longer than a console
// line), with no other line among them. A queue without room for all of it
// drops it whole, counted as one line.
void console_text(const char *text, size_t len);
// From here on the console's lines are written by a thread of their own
// (until then, and if it cannot start, by whoever logs them). 0 or -1.
int console_start(void);
// Waits for the lines logged so far to be written, at most `timeout_ms`
// (a console nobody reads must not hold the end of the process).
void console_finish(int timeout_ms);
// Console lines dropped in this process so far (a console that did not take
// them); any thread may ask.
uint64_t console_lines_dropped(void);
// How long the end of the process gives the console for its last lines.
static const int console_finish_ms = 1000;
// One time-stamped line appended to the file at `path`. Prints nothing:
// 0 written, -1 not (errno set).
int activity_log(const char *path, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// One console line and the same line, time-stamped, in the activity log at
// activity_log_path: what a user reads later as much as now.
void report_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The line "[<time stamp>]: <text>" and its line end to `fd` in one write.
// The bytes written, or -1 with errno set (ENOSPC for a short write).
int activity_write(int fd, const char *text);
// The same, stamped with `when` (a line made earlier and written now).
int activity_write_at(int fd, const char *text, time_t when);

// Creates a detached thread running `entry` with round-robin real-time
// scheduling at `priority`; where real-time scheduling is refused for want of
// privilege it says so and uses the default scheduling. pthread_create's result.
int control_thread_start(pthread_t *id, void *(*entry)(void *), int priority);

// The whole program: command line, run mode, wait. Returns the exit status.
int control_main(int argc, char **argv);
