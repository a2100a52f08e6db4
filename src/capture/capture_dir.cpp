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
    // Top down, "/" or "\" after the first character ends a component; the
    // user's own part of the path may hold symlinks (/sdcard is one), only
    // the last component is ours and must be a real directory.
    for (size_t pos = 1; pos <= len; pos++) {
        if (pos < len && path[pos] != '/' && path[pos] != '\\')
            continue;
        memcpy(prefix, path, pos);
        prefix[pos] = 0;
        mkdir(prefix, 0700);
    }
    return open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}
