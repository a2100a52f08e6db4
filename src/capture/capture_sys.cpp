/*
 * Routes the capture's allocation and file calls through pointers that can be swapped at run time.
 */
#include "capture/capture_sys.h"

#include <stdlib.h>
#include <unistd.h>

void *(*capture_sys_malloc)(size_t) = malloc;
ssize_t (*capture_sys_write)(int, const void *, size_t) = write;
ssize_t (*capture_sys_pread)(int, void *, size_t, off_t) = pread;
int (*capture_sys_fdatasync)(int) = fdatasync;

// Plain stores, not atomic: no other thread may be calling through them meanwhile.
void capture_sys_reset(void)
{
    capture_sys_malloc = malloc;
    capture_sys_write = write;
    capture_sys_pread = pread;
    capture_sys_fdatasync = fdatasync;
}
