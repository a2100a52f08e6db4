#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "control/control.h"
#include "storage/storage_dir.h"

void control_local_time(struct tm *out)
{
    time_t now = control_clock(nullptr);
    localtime_r(&now, out);
}

int64_t control_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

uint64_t control_monotonic(void)
{
    // One on: 0 stays free to mean "not yet" for those who measure from it.
    return (uint64_t)(control_now_ms() / 1000) + 1;
}

void control_stamp(char *out, size_t size, const struct tm *t)
{
    snprintf(out, size, "%02d%02d%02d%02d%02d%02d", t->tm_year, t->tm_mon, t->tm_mday, t->tm_hour,
             t->tm_min, t->tm_sec);
}

// The file to append to: relative to the verified base directory when there
// is one (its descriptor may be swapped for a re-made directory at any time),
// never through a symlink, and only an ordinary file of one link, so that a
// name planted by someone else is never written through (non-blocking: a FIFO
// there would hold the open). -1 otherwise.
static int activity_log_open(const char *path)
{
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int base = log_base_fd.load();
    int fd = base >= 0 ? openat(base, storage_path_leaf(path, nullptr), flags, 0644)
                       : open(path, flags, 0644);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

int activity_write(int fd, const char *text)
{
    return activity_write_at(fd, text, control_clock(nullptr));
}

int activity_write_at(int fd, const char *text, time_t when)
{
    struct tm t;
    localtime_r(&when, &t);
    char line[320];
    int n = snprintf(line, sizeof line, "[%02d/%02d/%02d/ %02d:%02d:%02d]: %s\n", t.tm_year,
                     t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, text);
    if (n <= 0 || (size_t)n >= sizeof line) {
        errno = EINVAL;
        return -1;
    }
    // One write per line: lines of different threads never interleave.
    ssize_t done = write(fd, line, (size_t)n);
    if (done == n)
        return n;
    if (done >= 0)
        errno = ENOSPC;
    return -1;
}

int activity_log(const char *path, const char *fmt, ...)
{
    int fd = activity_log_open(path);
    if (fd < 0)
        return -1;
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    int n = activity_write(fd, text);
    int err = errno;
    close(fd);
    errno = err;
    return n < 0 ? -1 : 0;
}

void report_log(const char *fmt, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    console_log("%s", text);
    activity_log(activity_log_path, "%s", text);
}
