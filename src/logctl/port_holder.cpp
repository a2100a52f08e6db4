#include "logctl/port_holder.h"

#include <ctype.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "control/control.h"
#include "logctl/identity.h"

static const char holder_record[] = "/diaglog.pid";

// Looks at each descriptor of `pid`: true when one is the device `rdev`;
// the directory of an open pid record goes to `base_dir` (else it is empty).
static bool holder_fds(pid_t pid, dev_t rdev, char *base_dir, size_t size)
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
        if (stat(fd_path, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev)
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

pid_t logctl_port_holder(const char *port, char *base_dir, size_t size)
{
    struct stat dev;
    if (stat(port, &dev) < 0 || !S_ISCHR(dev.st_mode))
        return -1;
    DIR *proc = opendir("/proc");
    if (!proc)
        return -1;
    pid_t found = -1;
    for (struct dirent *e; found < 0 && (e = readdir(proc));) {
        if (!isdigit((unsigned char)e->d_name[0]))
            continue;
        pid_t pid = (pid_t)strtol(e->d_name, nullptr, 10);
        if (pid != getpid() && holder_fds(pid, dev.st_rdev, base_dir, size) &&
            logctl_runs_this_program(pid))
            found = pid;
    }
    closedir(proc);
    return found;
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
