#include "capture/capture_sys.h"

#include <stdlib.h>
#include <unistd.h>

void *(*capture_sys_malloc)(size_t) = malloc;
ssize_t (*capture_sys_write)(int, const void *, size_t) = write;

void capture_sys_reset(void)
{
    capture_sys_malloc = malloc;
    capture_sys_write = write;
}
