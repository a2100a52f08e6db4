#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "capture/capture.h"
#include "control/control.h"
#include "logctl/logctl_sys.h"
#include "logctl/logdir.h"
#include "storage/storage_dir.h"
#include "storage/storage_record.h"

// The last component of log_dir, without its "/".
static void logdir_leaf(char *out, size_t size)
{
    size_t len;
    const char *leaf = storage_path_leaf(log_dir, &len);
    snprintf(out, size, "%.*s", (int)len, leaf);
}

// Until the clock shows another second, a little more than one at most.
static void logdir_next_second(void)
{
    time_t was = control_clock(nullptr);
    for (int i = 0; i < 24 && control_clock(nullptr) == was; i++)
        poll(nullptr, 0, 50);
}

int logctl_open_base_dir(const char *base_dir)
{
    // The run opened it already (and holds its pid record there): opening
    // the path again could meet another directory swapped in meanwhile.
    if (log_base_fd >= 0)
        return 0;
    int parent = -1;
    int fd = storage_dir_open_path(base_dir, &parent);
    if (fd < 0) {
        int err = errno;
        console_log("create base dir <%s> failed, errno(%d)", base_dir, err);
        return -1;
    }
    // Its owner could swap the records in it, or rename it away under us.
    int owner = storage_dir_foreign_owner(fd);
    if (owner >= 0) {
        console_log("base dir <%s> belongs to another user (uid %d), refused", base_dir, owner);
        close(fd);
        if (parent >= 0)
            close(parent);
        return -1;
    }
    log_base_parent_fd = parent;
    log_base_fd = fd;
    return 0;
}

int logctl_check_room(const char *base_dir)
{
    struct statvfs vfs;
    if (log_base_fd < 0 || logctl_sys_fstatvfs(log_base_fd, &vfs) < 0)
        return 0;
    // Root may take the blocks kept back for it, as the record's reserve does.
    uint64_t blocks = geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
    uint64_t free_bytes = blocks * (uint64_t)vfs.f_frsize;
    if (free_bytes >= (uint64_t)storage_record_room)
        return 0;
    console_log("no room for a log in <%s>: %llu bytes free, the log's record needs %lld", base_dir,
                (unsigned long long)free_bytes, (long long)storage_record_room);
    return -1;
}

int logctl_make_log_dir(const char *base_dir)
{
    if (logctl_open_base_dir(base_dir) < 0)
        return -1;
    // A name that is taken already (an earlier start within the second, or
    // something planted) is never used: the next second's name is tried.
    for (int tries = 1;; tries++) {
        struct tm t;
        control_local_time(&t);
        char named[1024];
        logctl_name_log_dir(named, sizeof named, base_dir, &t);
        control_log_dir_set(named);
        char leaf[128];
        logdir_leaf(leaf, sizeof leaf);
        int fd = storage_dir_make_new(log_base_fd, leaf);
        if (fd >= 0) {
            // The record is made with the directory, so that what log
            // start learns goes into it too; the capture says it if not.
            storage_record_open(fd);
            capture_dir_fd = fd;
            return 0;
        }
        int err = errno;
        if (err != EEXIST || tries == 4) {
            console_log("create log dir <%s> failed, errno(%d)", log_dir, err);
            return -1;
        }
        logdir_next_second();
    }
}

void logctl_remove_log_dir(void)
{
    char leaf[128];
    logdir_leaf(leaf, sizeof leaf);
    int base = log_base_fd;
    if (base >= 0)
        unlinkat(base, leaf, AT_REMOVEDIR);
}
