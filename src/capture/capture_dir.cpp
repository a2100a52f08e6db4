#include "capture/capture_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int capture_dir_open_path(const char *path)
{
    size_t len = strlen(path);
    char prefix[1024];
    if (len == 0 || len >= sizeof prefix) {
        errno = len ? ENAMETOOLONG : ENOENT;
        return -1;
    }
    // A trailing slash would make the open follow a symlink after all.
    while (len > 1 && path[len - 1] == '/')
        len--;
    // Top down, a "/" after the first character ends a component; the
    // user's own part of the path may hold symlinks (/sdcard is one), only
    // the last component is ours and must be a real directory.
    int refused = 0;
    for (size_t pos = 1; pos <= len; pos++) {
        if (pos < len && path[pos] != '/')
            continue;
        memcpy(prefix, path, pos);
        prefix[pos] = 0;
        if (mkdir(prefix, 0700) < 0 && errno != EEXIST && !refused)
            refused = errno;
    }
    int fd = open(prefix, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A directory that is missing because it could not be made (a read-only
    // file system): the refusal is the cause worth telling.
    if (fd < 0 && errno == ENOENT && refused)
        errno = refused;
    return fd;
}

int capture_dir_make_new(int base_fd, const char *name)
{
    if (mkdirat(base_fd, name, 0700) < 0)
        return -1;
    return openat(base_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int capture_dir_removed(int dir_fd)
{
    struct stat st;
    return fstat(dir_fd, &st) == 0 && st.st_nlink == 0;
}

const char *capture_path_leaf(const char *path, size_t *len)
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
