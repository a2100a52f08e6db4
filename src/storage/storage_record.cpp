#include "storage/storage_record.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture/capture_stats.h"
#include "capture/capture_sys.h"
#include "control/control.h"

std::atomic<uint32_t> storage_loss_count{0};

static std::atomic<int> record_fd{-1};
// Bytes written and bytes reserved; lines of several threads add up here.
static std::atomic<int64_t> record_used{0}, record_reserved{0};
static std::atomic<int> record_unwritten_said{0};
// Why the record could not be made, told in place of "no record open": a
// full disk or one out of inodes is what the user can do something about.
static std::atomic<int> record_open_errno{EBADF};

// Room taken ahead of the lines: a few thousand lines, and more is taken
// while half of it is still free, so that a disk that has filled up in the
// meantime still leaves the last half for the losses and the stop.
static const int64_t record_room = storage_record_room;

static void record_reserve(int fd)
{
    int64_t from = record_reserved.load();
    if (record_used.load() + record_room / 2 < from)
        return;
    // Where the file system has no such call (FAT), the lines take their
    // room as they come, as any file's do.
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, from, record_room) == 0)
        record_reserved.compare_exchange_strong(from, from + record_room);
}

int storage_record_open(int dir_fd)
{
    int fd = openat(dir_fd, STORAGE_RECORD_NAME,
                    O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        record_open_errno = errno;
        return -1;
    }
    int old = record_fd.load();
    if (old >= 0 && dup2(fd, old) == old) {
        close(fd);
        fd = old;
    } else {
        record_fd = fd;
        if (old >= 0)
            close(old);
    }
    record_used = 0;
    record_reserved = 0;
    record_reserve(fd);
    return 0;
}

int storage_record_is_open(void) { return record_fd.load() >= 0; }

int storage_record_fd(void) { return record_fd.load(); }

int storage_record_at(time_t when, const char *text)
{
    int fd = record_fd.load();
    if (fd < 0) {
        errno = record_open_errno.load();
        return -1;
    }
    int n = activity_write_at(fd, text, when);
    if (n < 0)
        return -1;
    record_used += n;
    record_reserve(fd);
    return 0;
}

// The line into the record, and with `shared` into the activity log too.
static int record_line(bool shared, const char *fmt, va_list ap)
{
    char text[256];
    vsnprintf(text, sizeof text, fmt, ap);
    int kept = storage_record_at(control_clock(nullptr), text);
    if (!shared)
        return kept;
    int err = errno;
    if (activity_log(activity_log_path, "%s", text) == 0 || kept == 0)
        return 0;
    if (!record_unwritten_said.exchange(1))
        console_log("neither the log's record nor the activity log can be written, errno(%d)", err);
    return -1;
}

int storage_record(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int kept = record_line(false, fmt, ap);
    va_end(ap);
    return kept;
}

int storage_note(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int kept = record_line(true, fmt, ap);
    va_end(ap);
    return kept;
}

void storage_count_loss(uint64_t bytes)
{
    capture_bytes_lost += bytes;
    storage_loss_count++;
}

void storage_record_tally(void)
{
    static std::atomic<uint32_t> said{0};
    uint32_t losses = storage_loss_count.load();
    if (!losses || losses == said.load())
        return;
    storage_record("capture lost %llu bytes in %u losses", (unsigned long long)capture_bytes_lost.load(), losses);
    said = losses;
}

void storage_record_close(void)
{
    int fd = record_fd.exchange(-1);
    record_open_errno = EBADF;
    if (fd < 0)
        return;
    // The room reserved beyond the last line is given back: blocks past
    // the end of a file stay taken on most file systems until then.
    struct stat st;
    if (fstat(fd, &st) == 0 && record_reserved.load() > st.st_size)
        fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, st.st_size,
                  record_reserved.load() - st.st_size);
    // Its last lines (the losses, the stop) are what a power cut right
    // after the stop must not take.
    capture_sys_fdatasync(fd);
    close(fd);
    record_used = 0;
    record_reserved = 0;
}

void storage_record_discard(int dir_fd)
{
    if (record_fd.load() < 0)
        return;
    storage_record_close();
    unlinkat(dir_fd, STORAGE_RECORD_NAME, 0);
}
