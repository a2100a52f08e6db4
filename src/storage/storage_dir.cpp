#include "storage/storage_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "control/control.h"

// The directory a symlink held as `held` (found in `at`) leads to, when
// root or we own the link; its target is read from the link held, never
// looked up again by its name.
static int storage_dir_through_link(int at, int held, const struct stat *link)
{
    if (link->st_uid != 0 && link->st_uid != geteuid()) {
        errno = ELOOP;
        return -1;
    }
    char target[1024];
    ssize_t n = readlinkat(held, "", target, sizeof target);
    if (n < 0)
        return -1;
    if ((size_t)n >= sizeof target) {
        errno = ENAMETOOLONG;
        return -1;
    }
    target[n] = 0;
    return openat(at, target, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Opens the component `name` of the directory `at`, made by us just now
// (`made`) or found. What we made, and the last component (ours), must be a
// real directory; on the way there a symlink is followed only when root or
// we own it (Android's /sdcard is one), never one someone else planted. The
// name is looked up once and what is checked is what is opened: a name
// swapped for a symlink between a look and an open could lead anywhere.
static int storage_dir_step(int at, const char *name, bool made, bool last)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (made || last)
        return openat(at, name, flags | O_NOFOLLOW);
    int held = openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (held < 0)
        return -1;
    struct stat st;
    int fd = -1;
    if (fstat(held, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            fd = openat(held, ".", flags);
        else if (S_ISLNK(st.st_mode))
            fd = storage_dir_through_link(at, held, &st);
        else
            errno = ENOTDIR;
    }
    int err = errno;
    close(held);
    errno = err;
    return fd;
}

int storage_dir_open_path(const char *path, int *parent)
{
    if (parent)
        *parent = -1;
    size_t len = strlen(path);
    char name[1024];
    if (len == 0 || len >= sizeof name) {
        errno = len ? ENAMETOOLONG : ENOENT;
        return -1;
    }
    // Component by component, each made and opened relative to the one
    // before: no name along the way is looked up twice.
    int fd = open(path[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int refused = 0;
    for (size_t pos = 0; fd >= 0 && pos < len;) {
        size_t end = pos;
        while (end < len && path[end] != '/')
            end++;
        size_t n = end - pos;
        memcpy(name, path + pos, n);
        name[n] = 0;
        size_t next = end;
        while (next < len && path[next] == '/')
            next++;
        pos = next;
        if (n == 0 || strcmp(name, ".") == 0)
            continue;
        bool made = mkdirat(fd, name, 0700) == 0;
        if (!made && errno != EEXIST && !refused)
            refused = errno;
        int sub = storage_dir_step(fd, name, made, pos >= len);
        int err = errno;
        if (parent && pos >= len && sub >= 0)
            *parent = fd;
        else
            close(fd);
        fd = sub;
        errno = err;
    }
    // A directory that is missing because it could not be made (a read-only
    // file system): the refusal is the cause worth telling.
    if (fd < 0 && errno == ENOENT && refused)
        errno = refused;
    return fd;
}

// File systems whose owners are made up by the driver (every file shows the
// same uid): FUSE (phones' shared storage), sdcardfs, FAT and exFAT.
static bool storage_dir_synthetic_owners(int fd)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) < 0)
        return false;
    switch ((unsigned long)fs.f_type) {
    case 0x65735546UL: // FUSE
    case 0x5dca2df5UL: // sdcardfs
    case 0x4d44UL:     // FAT
    case 0x2011bab0UL: // exFAT
        return true;
    default:
        return false;
    }
}

int storage_dir_foreign_owner(int fd)
{
    struct stat st;
    if (fstat(fd, &st) < 0 || st.st_uid == geteuid() || storage_dir_synthetic_owners(fd))
        return -1;
    return (int)st.st_uid;
}

int storage_dir_make_new(int base_fd, const char *name)
{
    if (mkdirat(base_fd, name, 0700) < 0)
        return -1;
    return openat(base_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int storage_dir_removed(int dir_fd)
{
    struct stat st;
    return fstat(dir_fd, &st) == 0 && st.st_nlink == 0;
}

const char *storage_path_leaf(const char *path, size_t *len)
{
    size_t end = strlen(path);
    while (end > 1 && path[end - 1] == '/')
        end--;
    size_t start = end;
    while (start > 0 && path[start - 1] != '/')
        start--;
    if (len)
        *len = end - start;
    return path + start;
}

int storage_open_log_dir(void)
{
    char dir[1024];
    control_log_dir_copy(dir, sizeof dir);
    size_t len;
    const char *leaf = storage_path_leaf(dir, &len);
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int base = log_base_fd.load();
    // Only a capture that log start did not make (a test's) holds none.
    if (base < 0)
        return open(dir, flags);
    if (len == 0) {
        errno = ENOENT;
        return -1;
    }
    char name[256];
    if (len >= sizeof name) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(name, leaf, len);
    name[len] = 0;
    return openat(base, name, flags);
}
