#include "logctl/port_holder.h"

#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "control/cmdline.h"
#include "control/control.h"
#include "logctl/identity.h"
#include "logctl/pidfile.h"

static const char holder_record[] = "/diaglog.pid";

// Looks at each descriptor of `pid`: true when one is the device `*rdev`
// (null: none is looked for); the directory of an open pid record goes to
// `base_dir` (else it is empty).
static bool holder_fds(pid_t pid, const dev_t *rdev, char *base_dir, size_t size)
{
    char dir_path[64];
    snprintf(dir_path, sizeof dir_path, "/proc/%ld/fd", (long)pid);
    DIR *dir = opendir(dir_path);
    if (!dir)
        return false;
    bool holds = false;
    base_dir[0] = 0;
    for (struct dirent *e; (e = readdir(dir));) {
        char fd_path[320], target[1024];
        snprintf(fd_path, sizeof fd_path, "%s/%s", dir_path, e->d_name);
        struct stat st;
        if (stat(fd_path, &st) == 0 && S_ISCHR(st.st_mode) && rdev && st.st_rdev == *rdev)
            holds = true;
        ssize_t n = readlink(fd_path, target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = 0;
        size_t len = (size_t)n, tail = sizeof holder_record - 1;
        if (len > tail && strcmp(target + len - tail, holder_record) == 0)
            snprintf(base_dir, size, "%.*s", (int)(len - tail), target);
    }
    closedir(dir);
    return holds;
}

// The first process but this one that `takes` (given `what`); its pid, or -1.
static pid_t holder_find(bool (*takes)(pid_t, const void *, char *, size_t), const void *what, char *base_dir,
                         size_t size)
{
    DIR *proc = opendir("/proc");
    if (!proc)
        return -1;
    pid_t found = -1;
    for (struct dirent *e; found < 0 && (e = readdir(proc));) {
        if (!isdigit((unsigned char)e->d_name[0]))
            continue;
        pid_t pid = (pid_t)strtol(e->d_name, nullptr, 10);
        if (pid != getpid() && takes(pid, what, base_dir, size))
            found = pid;
    }
    closedir(proc);
    return found;
}

static bool holder_holds(pid_t pid, const void *rdev, char *base_dir, size_t size)
{
    return holder_fds(pid, static_cast<const dev_t *>(rdev), base_dir, size) && logctl_runs_this_program(pid);
}

pid_t logctl_port_holder(const char *port, char *base_dir, size_t size)
{
    struct stat dev;
    if (stat(port, &dev) < 0 || !S_ISCHR(dev.st_mode))
        return -1;
    return holder_find(holder_holds, &dev.st_rdev, base_dir, size);
}

// `path` as seen from the working directory `cwd`: joined with it when
// relative, and its directory's real path put in where that directory is
// there (the node itself may be away). False when it does not fit.
static bool holder_absolute(char *out, size_t size, const char *cwd, const char *path)
{
    char joined[2048];
    int n = path[0] == '/' ? snprintf(joined, sizeof joined, "%s", path)
                           : snprintf(joined, sizeof joined, "%s/%s", cwd, path);
    if (n < 0 || (size_t)n >= sizeof joined)
        return false;
    char *slash = strrchr(joined, '/');
    *slash = 0;
    char *real = realpath(joined[0] ? joined : "/", nullptr);
    if (real)
        n = snprintf(out, size, "%s/%s", strcmp(real, "/") == 0 ? "" : real, slash + 1);
    else
        n = snprintf(out, size, "%s/%s", joined, slash + 1);
    free(real);
    return n >= 0 && (size_t)n < size;
}

// True when `pid`'s command line starts a capture whose "-p" names `port`
// (its absolute path `want`, as the asker sees it) from `pid`'s working
// directory.
static bool holder_started_for(pid_t pid, const char *want)
{
    char path[64], text[16384];
    snprintf(path, sizeof path, "/proc/%ld/cmdline", (long)pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t len = 0;
    for (ssize_t n; len < sizeof text && (n = read(fd, text + len, sizeof text - len)) > 0;)
        len += (size_t)n;
    close(fd);
    // A command line longer than this is no capture's start we could read.
    if (len == 0 || len >= sizeof text)
        return false;
    text[len] = 0;
    char *argv[128];
    int argc = 0;
    for (size_t i = 0; i < len && argc < 128; i += strlen(text + i) + 1)
        argv[argc++] = text + i;
    // Under an emulator (qemu's user mode, as the arm64 tests run) its own
    // name comes first; whom it picks is proved by the caller all the same.
    const char *port = nullptr;
    for (int skip = 0; skip < 2 && !port && argc - skip > 0 && argc < 128; skip++)
        port = cmdline_capture_port(argc - skip, argv + skip);
    char cwd[64], theirs[2048];
    snprintf(cwd, sizeof cwd, "/proc/%ld/cwd", (long)pid);
    return port && holder_absolute(theirs, sizeof theirs, cwd, port) && strcmp(theirs, want) == 0;
}

// The command line only picks the process out; what proves it a capture of
// ours is the program it runs and the record it holds.
static bool holder_waits(pid_t pid, const void *want, char *base_dir, size_t size)
{
    if (!holder_started_for(pid, static_cast<const char *>(want)) || !logctl_runs_this_program(pid))
        return false;
    base_dir[0] = 0;
    holder_fds(pid, nullptr, base_dir, size);
    return base_dir[0] && logctl_pidfile_holder(base_dir) == pid;
}

pid_t logctl_port_starter(const char *port, char *base_dir, size_t size)
{
    char want[2048];
    if (!port[0] || !holder_absolute(want, sizeof want, ".", port))
        return -1;
    return holder_find(holder_waits, want, base_dir, size);
}

void logctl_say_waiting(const char *port, const char *base, const char *mine, pid_t pid)
{
    char *real = mine ? realpath(mine, nullptr) : nullptr;
    if (!mine || !real || strcmp(real, base) != 0)
        console_log("port <%s> is away; the capture of <%s> (pid %ld) waits for it", port, base, (long)pid);
    free(real);
}

void logctl_say_elsewhere(const char *port, const char *base, const char *mine, pid_t pid)
{
    char *real = mine ? realpath(mine, nullptr) : nullptr;
    if (!mine || !real || strcmp(real, base) != 0)
        console_log("port <%s> is held by the capture of <%s> (pid %ld)", port, base, (long)pid);
    free(real);
}

void logctl_say_port_holder(const char *port)
{
    char base[1024];
    pid_t pid = logctl_port_holder(port, base, sizeof base);
    if (pid >= 0)
        logctl_say_elsewhere(port, base[0] ? base : "?", nullptr, pid);
}
