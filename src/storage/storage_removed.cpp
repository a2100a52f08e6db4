#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture/capture.h"
#include "capture/capture_stats.h"
#include "control/control.h"
#include "storage/storage.h"
#include "storage/storage_dir.h"
#include "storage/storage_record.h"

// The log directory's name was taken by someone else (a sync app made it
// again): never reused, the capture goes on in a directory of a name free
// now, stamped as a log start would, and log_dir becomes it. Its descriptor,
// or -1 with errno set.
static int storage_take_next_dir(int base_fd, const char *base)
{
    struct tm t;
    control_local_time(&t);
    char stamp[64], name[128];
    control_stamp(stamp, sizeof stamp, &t);
    for (int n = 0; n < 10; n++) {
        if (n == 0)
            snprintf(name, sizeof name, "qxdmlog_%s", stamp);
        else
            snprintf(name, sizeof name, "qxdmlog_%s_%d", stamp, n);
        int fd = storage_dir_make_new(base_fd, name);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            return -1;
        char next[1024];
        int len = snprintf(next, sizeof next, "%s/%s/", base, name);
        if (len < 0 || (size_t)len >= sizeof next) {
            unlinkat(base_fd, name, AT_REMOVEDIR);
            close(fd);
            errno = ENAMETOOLONG;
            return -1;
        }
        control_log_dir_set(next);
        return fd;
    }
    errno = EEXIST;
    return -1;
}

// The base directory made again inside the directory that held it at the
// start, never reached by its path: a component of that path may have been
// swapped since. A name there already is taken as the start takes one: a
// directory (no symlink) that is ours, or the owners are made up. Its
// descriptor, or -1 with errno set.
static int storage_remake_base(const char *leaf)
{
    int parent = log_base_parent_fd.load();
    if (parent < 0) {
        errno = EBADF;
        return -1;
    }
    if (mkdirat(parent, leaf, 0700) < 0 && errno != EEXIST)
        return -1;
    int fd = openat(parent, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && storage_dir_foreign_owner(fd) >= 0) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// Where the path of the base directory no longer leads to its parent (a
// component was swapped), the names the capture says are those of the
// parent it holds, as the kernel knows it now.
static void storage_rename_base(char *base, size_t size, const char *leaf)
{
    char parent[1024], real[1024], link[64];
    snprintf(parent, sizeof parent, "%.*s", (int)(leaf - base), base);
    struct stat by_path, held;
    int fd = log_base_parent_fd.load();
    if (fd < 0 || fstat(fd, &held) < 0)
        return;
    if (stat(parent[0] ? parent : ".", &by_path) == 0 && by_path.st_dev == held.st_dev &&
        by_path.st_ino == held.st_ino)
        return;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, real, sizeof real - 1);
    if (n <= 0 || real[0] != '/')
        return;
    real[n] = 0;
    char now[1024];
    int len = snprintf(now, sizeof now, "%s%s%s", real, n > 1 ? "/" : "", leaf);
    if (len > 0 && (size_t)len < size)
        memcpy(base, now, (size_t)len + 1);
}

// Makes "<base>/qxdmlog_<stamp>" of log_dir again (another name when that one
// is taken), relative to what the capture holds: the base directory while it
// is linked, else its parent. The base directory's descriptor keeps its
// number (other threads may be opening the activity log through it): a base
// made again takes it over. The log directory's descriptor, or -1 with errno
// set.
static int storage_remake_dirs(void)
{
    size_t leaf_len;
    const char *leaf = storage_path_leaf(log_dir, &leaf_len);
    size_t base_len = (size_t)(leaf - log_dir);
    char base[1024], name[1024];
    int old = log_base_fd.load();
    // Neither the root nor a bare name has a base directory to make; a
    // capture without one opened at the start holds nothing to make it in.
    if (base_len < 2 || leaf_len == 0 || old < 0) {
        errno = old < 0 ? EBADF : EINVAL;
        return -1;
    }
    snprintf(base, sizeof base, "%.*s", (int)(base_len - 1), log_dir);
    snprintf(name, sizeof name, "%.*s", (int)leaf_len, leaf);
    if (storage_dir_removed(old)) {
        const char *base_leaf = storage_path_leaf(base, nullptr);
        int fd = storage_remake_base(base_leaf);
        if (fd < 0)
            return -1;
        int err = dup2(fd, old) == old ? 0 : errno;
        close(fd);
        if (err) {
            errno = err;
            return -1;
        }
        capture_base_remade = 1;
        storage_rename_base(base, sizeof base, base_leaf);
    }
    int fd = storage_dir_make_new(old, name);
    if (fd < 0 && errno == EEXIST)
        return storage_take_next_dir(old, base);
    char next[1024];
    if (fd >= 0 && snprintf(next, sizeof next, "%s/%s/", base, name) < (int)sizeof next)
        control_log_dir_set(next);
    return fd;
}

void storage_dir_forget(struct storage_state *st, int64_t size)
{
    if (size < 0 || !st->dir_files)
        return;
    st->dir_files--;
    st->dir_bytes -= (uint64_t)size < st->dir_bytes ? (uint64_t)size : st->dir_bytes;
}

// A removed directory held no file any more: those the capture closed in it
// went along, counted once (the current one is counted by its own rescue).
// The ring's names lead nowhere now. The number of files and their bytes.
static uint32_t storage_dir_gone(struct storage_state *st, uint64_t *bytes)
{
    uint32_t files = st->dir_files;
    *bytes = st->dir_bytes;
    capture_stats_removed(files, *bytes, *bytes);
    st->dir_files = 0;
    st->dir_bytes = 0;
    storage_ring_clear();
    return files;
}

static void storage_dir_gone_say(const char *dir, uint32_t files, uint64_t bytes)
{
    if (!files)
        return;
    console_log("%llu bytes went with the removed log dir <%s>, in %u closed log files", (unsigned long long)bytes,
                dir, files);
    storage_note("%llu bytes went with the removed log dir <%s>, in %u closed log files", (unsigned long long)bytes,
                 dir, files);
}

void storage_dir_gone_at_end(struct storage_state *st)
{
    if (st->dir_fd < 0 || !storage_dir_removed(st->dir_fd))
        return;
    uint64_t bytes;
    uint32_t files = storage_dir_gone(st, &bytes);
    storage_dir_gone_say(log_dir, files, bytes);
}

int storage_dir_renew(struct storage_state *st)
{
    if (st->dir_fd < 0 || !storage_dir_removed(st->dir_fd))
        return 0;
    char was[1024];
    snprintf(was, sizeof was, "%s", log_dir);
    uint64_t gone_bytes;
    uint32_t gone_files = storage_dir_gone(st, &gone_bytes);
    int dir = storage_remake_dirs();
    int err = errno;
    if (dir < 0) {
        storage_dir_gone_say(was, gone_files, gone_bytes);
        if (!st->remake_failed)
            console_log("log dir <%s> gone, making it again failed, errno(%d)", log_dir, err);
        st->remake_failed = true;
        return -1;
    }
    close(st->dir_fd);
    st->dir_fd = dir;
    // The record went with the directory: the new one begins a record of
    // its own.
    storage_record_open(dir);
    storage_dir_gone_say(was, gone_files, gone_bytes);
    // Only another name of its own tells a taken one: the way to it may
    // have changed with a base directory made again.
    size_t was_len, now_len;
    const char *was_leaf = storage_path_leaf(was, &was_len), *now_leaf = storage_path_leaf(log_dir, &now_len);
    if (was_len != now_len || strncmp(was_leaf, now_leaf, was_len) != 0) {
        console_log("log dir <%s> taken by another, capture goes on in log dir <%s>", was, log_dir);
        storage_note("log dir <%s> taken by another, capture goes on in log dir <%s>", was, log_dir);
    }
    return 0;
}

void storage_removed_file(const char *name, int64_t held, int64_t with)
{
    capture_stats_current_removed((uint64_t)held, (uint64_t)with);
    console_log("%lld bytes went with the removed log file %s", (long long)with, name);
    storage_note("%lld bytes went with the removed log file %s", (long long)with, name);
}

static void storage_move_on(struct storage_state *st)
{
    char gone[1024];
    snprintf(gone, sizeof gone, "%s", log_dir);
    bool was = st->stranded;
    st->stranded = true;
    char name[1024];
    int fd = -1;
    if (storage_dir_renew(st) == 0) {
        storage_name_now(name, sizeof name);
        fd = storage_create(st, name, sizeof name);
    }
    if (fd < 0) {
        // Nobody can reach it now: the answers no longer count it kept.
        if (!was)
            capture_stats_stranded((uint64_t)st->size, (uint64_t)st->linked_size);
        return;
    }
    st->remake_failed = false;
    st->stranded = false;
    console_log("log dir <%s> gone, capture goes on in %s", gone, name);
    storage_note("log dir <%s> gone, capture goes on in %s", gone, name);
    int old = st->fd;
    int64_t seen = st->linked_size, size = st->size;
    storage_removed_file(st->name, size, seen);
    st->fd = -1;
    storage_begin_file(st, fd, name);
    storage_rescue_begin(st, old, seen, size);
}

// A cleaner that removes the log directory (or the file alone) leaves the
// capture writing into a file nobody can reach: make the directories again
// and go on in a new file, taking along what the lost one got since it was
// last seen linked. A file being filled by a rescue is looked at once the
// rescue is done: a second rescue never begins under the first.
void storage_check_removed(struct storage_state *st, uint64_t now, bool always)
{
    if (st->fd < 0 || storage_rescuing(st) || (!always && now == st->dir_checked))
        return;
    st->dir_checked = now;
    if (storage_dir_removed(st->fd))
        storage_move_on(st);
    else
        st->linked_size = st->size;
}
