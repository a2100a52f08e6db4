#include "logctl/pidfile.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture/capture.h"
#include "control/control.h"
#include "logctl/identity.h"
#include "storage/storage_dir.h"

static const char pidfile_name[] = "diaglog.pid";
// The record while this process holds its lock, else -1. Closing any
// descriptor of the record would drop the lock: nothing else opens it.
static int pidfile_fd = -1;

// Only an ordinary file of one link can be a record this tool made: a hard
// link to a file elsewhere must never be written, nor taken as a record.
static bool pidfile_plain(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

static struct flock pidfile_whole(short type)
{
    struct flock lk = {};
    lk.l_type = type;
    lk.l_whence = SEEK_SET;
    return lk;
}

// True while the name in `base` still leads to the file open as `fd`.
static bool pidfile_current(int base, int fd)
{
    struct stat mine, named;
    return fstat(fd, &mine) == 0 && mine.st_nlink == 1 &&
           fstatat(base, pidfile_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

// Locks the record open as `fd`. 1 locked and still the one of that name;
// 0 to be tried again (the holder ended and removed it meanwhile); -1 refused
// after one console line.
static int pidfile_lock(int base, int fd, const char *base_dir)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0)
        return 0; // removed by its holder since our open
    if (!pidfile_plain(fd)) {
        console_log("pid record <%s/%s> is not an ordinary file of one link", base_dir,
                    pidfile_name);
        return -1;
    }
    int owner = storage_dir_foreign_owner(fd);
    if (owner >= 0) {
        console_log("pid record <%s/%s> belongs to another user (uid %d), refused", base_dir,
                    pidfile_name, owner);
        return -1;
    }
    struct flock lk = pidfile_whole(F_WRLCK);
    if (fcntl(fd, F_SETLK, &lk) < 0) {
        int err = errno;
        if (err != EAGAIN && err != EACCES) {
            console_log("lock pid record <%s/%s> failed, errno(%d)", base_dir, pidfile_name, err);
            return -1;
        }
        lk = pidfile_whole(F_WRLCK);
        if (fcntl(fd, F_GETLK, &lk) == 0 && lk.l_type != F_UNLCK) {
            console_log("a capture already runs in %s (pid %ld)", base_dir, (long)lk.l_pid);
            return -1;
        }
        return 0;
    }
    // A holder removes its record before its lock goes: a lock won on a
    // record that has lost its name guards nothing.
    return pidfile_current(base, fd) ? 1 : 0;
}

int logctl_pidfile_take(const char *base_dir)
{
    int base = log_base_fd.load();
    for (int tries = 0; tries < 10; tries++) {
        int fd = openat(base, pidfile_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        0644);
        if (fd < 0) {
            console_log("open pid record <%s/%s> failed, errno(%d)", base_dir, pidfile_name, errno);
            return -1;
        }
        int got = pidfile_lock(base, fd, base_dir);
        if (got == 1) {
            pidfile_fd = fd;
            char text[32];
            int n = snprintf(text, sizeof text, "%ld\n", (long)getpid());
            // Only for people: nobody trusts the contents.
            if (ftruncate(fd, 0) < 0 || pwrite(fd, text, (size_t)n, 0) != n)
                console_log("write pid record failed, errno(%d)", errno);
            return 0;
        }
        close(fd);
        if (got < 0)
            return -1;
    }
    console_log("pid record <%s/%s> keeps changing", base_dir, pidfile_name);
    return -1;
}

void logctl_pidfile_release(void)
{
    if (pidfile_fd < 0)
        return;
    // Removed while still locked, and only when the name is still ours: a
    // base directory re-made meanwhile holds no record of ours.
    int base = log_base_fd.load();
    if (base >= 0 && pidfile_current(base, pidfile_fd))
        unlinkat(base, pidfile_name, 0);
    close(pidfile_fd);
    pidfile_fd = -1;
}

void logctl_pidfile_renew(const char *base_dir)
{
    if (!capture_base_remade.exchange(0))
        return;
    logctl_pidfile_release();
    logctl_pidfile_take(base_dir);
}

// Reads /proc/<pid>/<what> into `buf`, zero-terminated. The count, 0 on failure.
static ssize_t pidfile_proc(pid_t pid, const char *what, char *buf, size_t size)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/%s", (long)pid, what);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    n = n < 0 ? 0 : n;
    buf[n] = 0;
    return n;
}

// A process that has exited but not been reaped by its parent counts as ended.
static bool pidfile_alive(pid_t pid)
{
    char stat_line[512];
    if (pidfile_proc(pid, "stat", stat_line, sizeof stat_line) == 0)
        return false;
    const char *end = strrchr(stat_line, ')');
    return end && end[1] == ' ' && end[2] != 'Z' && end[2] != 'X';
}

pid_t logctl_pidfile_holder(const char *base_dir)
{
    int base = open(base_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (base < 0)
        return -1;
    int fd = openat(base, pidfile_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    close(base);
    if (fd < 0)
        return -1;
    pid_t pid = -1;
    struct flock lk = pidfile_whole(F_WRLCK);
    if (pidfile_plain(fd) && fcntl(fd, F_GETLK, &lk) == 0 && lk.l_type != F_UNLCK && lk.l_pid > 0)
        pid = lk.l_pid;
    close(fd);
    return pid;
}

bool logctl_base_moved_from(const char *base_dir, pid_t peer)
{
    pid_t holder = logctl_pidfile_holder(base_dir);
    if (holder < 0 || holder == peer)
        return false;
    console_log("capture process %ld answers for %s but its base dir was moved away; process %ld holds the "
                "pid record there",
                (long)peer, base_dir, (long)holder);
    return true;
}

int logctl_stop_pid(pid_t pid)
{
    if (pid < 0 || !logctl_runs_this_program(pid))
        return -1;
    console_log("stopping capture process %ld", (long)pid);
    if (kill(pid, SIGTERM) < 0) {
        console_log("failed to signal capture process %ld, errno[%d]", (long)pid, errno);
        return 0;
    }
    return logctl_wait_ended(pid);
}

int logctl_wait_ended(pid_t pid)
{
    for (int64_t until = control_now_ms() + logctl_stop_wait_ms; control_now_ms() < until;) {
        if (!pidfile_alive(pid))
            return 1;
        usleep(10000);
    }
    console_log("capture process %ld did not end", (long)pid);
    return 0;
}

int logctl_stop_other(const char *base_dir)
{
    return logctl_stop_pid(logctl_pidfile_holder(base_dir));
}
