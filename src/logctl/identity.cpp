#include "logctl/identity.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

static bool identity_same(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file this process was started from. Opened rather than looked up by
// name: a user-mode emulator answers the open of /proc/self/exe with the
// program it runs, not with itself.
static bool identity_self(struct stat *out)
{
    int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fstat(fd, out) == 0;
    close(fd);
    return ok;
}

// True when `pid` has the file `want` mapped (the lines of /proc/<pid>/maps
// name each mapping's device "major:minor" and inode).
static bool identity_mapped(pid_t pid, const struct stat &want)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/maps", (long)pid);
    FILE *maps = fopen(path, "re");
    if (!maps)
        return false;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, maps)) {
        unsigned major_no, minor_no;
        unsigned long long inode;
        if (sscanf(line, "%*s %*s %*s %x:%x %llu", &major_no, &minor_no, &inode) == 3)
            found = inode == (unsigned long long)want.st_ino && major_no == major(want.st_dev) &&
                    minor_no == minor(want.st_dev);
    }
    fclose(maps);
    return found;
}

bool logctl_runs_this_program(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld", (long)pid);
    struct stat proc, exe, self;
    // Root may ask and stop the capture of any user; anyone else only their own.
    if (pid <= 0 || pid == getpid() || stat(path, &proc) < 0 || (proc.st_uid != getuid() && getuid() != 0))
        return false;
    snprintf(path, sizeof path, "/proc/%ld/exe", (long)pid);
    if (stat(path, &exe) < 0 || !identity_self(&self))
        return false;
    if (identity_same(exe, self))
        return true;
    // Under a user-mode emulator (the arm64 build tested on a PC) every
    // process's executable is the emulator. There the other process must run
    // the same emulator as we do and have our program mapped.
    struct stat host;
    snprintf(path, sizeof path, "/proc/self/task/%ld/exe", (long)syscall(SYS_gettid));
    if (stat(path, &host) < 0 || identity_same(host, self) || !identity_same(exe, host))
        return false;
    return identity_mapped(pid, self);
}
