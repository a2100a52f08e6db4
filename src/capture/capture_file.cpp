/*
 * Builds a time-stamped path, creates a file that was not there before, changing the path if it is
 * taken, and measures an open file through its stream.
 */
#include "capture/capture_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "control/control.h"

void capture_file_name(char *out, size_t size, const char *dir, const struct tm *t)
{
    char stamp[64];
    control_stamp(stamp, sizeof stamp, t);
    memset(out, 0, size);
    snprintf(out, size, "%s%s.qmdl", dir, stamp);
}

static FILE *capture_file_open_new(const char *name)
{
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    FILE *file = fdopen(fd, "wb");
    if (!file) {
        // The caller's loop goes on only on EEXIST, so close and unlink must not change errno.
        int err = errno;
        close(fd);
        unlink(name);
        errno = err;
    }
    return file;
}

FILE *capture_file_create(char *name, size_t size)
{
    char base[1024];
    snprintf(base, sizeof base, "%s", name);
    char *dot = strrchr(base, '.');
    if (dot)
        *dot = 0;
    FILE *file = capture_file_open_new(name);
    // With a.qmdl taken, a_1.qmdl is next, up to a_999.qmdl; any other error ends the search.
    for (int i = 1; !file && errno == EEXIST && i < 1000; i++) {
        snprintf(name, size, "%s_%d.qmdl", base, i);
        file = capture_file_open_new(name);
    }
    return file;
}

int64_t capture_file_size(FILE *file)
{
    long here = ftell(file);
    // The seek writes out buffered bytes, so the size includes them.
    if (here < 0 || fseek(file, 0, SEEK_END) < 0)
        return -1;
    long size = ftell(file);
    fseek(file, here, SEEK_SET);
    return size;
}
