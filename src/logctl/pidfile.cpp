#include "logctl/pidfile.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "control/control.h"

static void pidfile_path(const char *base_dir, char *path, size_t size)
{
    snprintf(path, size, "%s/diaglog.pid", base_dir);
}

static pid_t pidfile_read(const char *path)
{
    FILE *file = fopen(path, "r");
    if (!file)
        return -1;
    long pid = -1;
    if (fscanf(file, "%ld", &pid) != 1 || pid <= 0)
        pid = -1;
    fclose(file);
    return (pid_t)pid;
}

void logctl_pidfile_write(const char *base_dir)
{
    char path[1100], tmp[1120];
    pidfile_path(base_dir, path, sizeof path);
    snprintf(tmp, sizeof tmp, "%s.%ld", path, (long)getpid());
    FILE *file = fopen(tmp, "w");
    if (!file)
        return;
    fprintf(file, "%ld\n", (long)getpid());
    if (fclose(file) != 0 || rename(tmp, path) != 0)
        unlink(tmp);
}

void logctl_pidfile_remove(const char *base_dir)
{
    char path[1100];
    pidfile_path(base_dir, path, sizeof path);
    if (pidfile_read(path) == getpid())
        unlink(path);
}

static bool pidfile_names_diaglog(const char *arg)
{
    const char *slash = strrchr(arg, '/');
    return strcmp(slash ? slash + 1 : arg, "diaglog") == 0;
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

// True when `pid` is a running diaglog of our own user: its owner matches and
// one of its first two arguments (the second under an emulator) is diaglog.
static bool pidfile_is_ours(pid_t pid)
{
    char path[64], cmd[4096];
    snprintf(path, sizeof path, "/proc/%ld", (long)pid);
    struct stat st;
    if (pid == getpid() || stat(path, &st) < 0 || st.st_uid != getuid())
        return false;
    ssize_t n = pidfile_proc(pid, "cmdline", cmd, sizeof cmd);
    if (n == 0)
        return false;
    const char *second = cmd + strlen(cmd) + 1;
    return pidfile_names_diaglog(cmd) || (second < cmd + n && pidfile_names_diaglog(second));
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

int logctl_stop_other(const char *base_dir)
{
    char path[1100];
    pidfile_path(base_dir, path, sizeof path);
    pid_t pid = pidfile_read(path);
    if (pid < 0 || !pidfile_is_ours(pid))
        return -1;
    console_log("stopping capture process %ld", (long)pid);
    if (kill(pid, SIGTERM) < 0) {
        console_log("failed to signal capture process %ld, errno[%d]", (long)pid, errno);
        return 0;
    }
    for (int i = 0; i < 1000; i++) {
        if (!pidfile_alive(pid))
            return 1;
        usleep(10000);
    }
    console_log("capture process %ld did not end", (long)pid);
    return 0;
}
