#include "capture/capture_sys.h"

#include <stdlib.h>

void *(*capture_sys_malloc)(size_t) = malloc;
size_t (*capture_sys_fwrite)(const void *, size_t, size_t, FILE *) = fwrite;

void capture_sys_reset(void)
{
    capture_sys_malloc = malloc;
    capture_sys_fwrite = fwrite;
}
