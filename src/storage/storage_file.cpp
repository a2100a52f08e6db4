#include "storage/storage_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "control/control.h"
#include "storage/storage_dir.h"

void storage_file_name(char *out, size_t size, const char *dir, const struct tm *t)
{
    char stamp[64];
    control_stamp(stamp, sizeof stamp, t);
    memset(out, 0, size);
    snprintf(out, size, "%s%s.qmdl", dir, stamp);
}

// Readable too, so that the bytes of a file whose directory was removed under
// it can still be taken into the next file. 0644 at most, whatever the umask.
static int storage_file_open_new(int dir_fd, const char *name)
{
    return openat(dir_fd, storage_path_leaf(name, nullptr),
                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

int storage_file_create(int dir_fd, char *name, size_t size, int *index)
{
    char base[1024];
    snprintf(base, sizeof base, "%s", name);
    char *dot = strrchr(base, '.');
    if (dot)
        *dot = 0;
    int i = *index, fd = -1;
    do {
        if (i > 0)
            snprintf(name, size, "%s_%d.qmdl", base, i);
        fd = storage_file_open_new(dir_fd, name);
    } while (fd < 0 && errno == EEXIST && ++i < *index + 1000);
    *index = i;
    return fd;
}
