/*
 * Binds replaceable calls to the C library, at startup and again on reset.
 */
#include "logctl/logctl_sys.h"

#include <stdlib.h>

// Callers pass the result to plain free(), so a replacement must return memory it accepts.
void *(*logctl_sys_malloc)(size_t) = malloc;
void *(*logctl_sys_realloc)(void *, size_t) = realloc;
int (*logctl_sys_fstatvfs)(int, struct statvfs *) = fstatvfs;

void logctl_sys_reset(void)
{
    logctl_sys_malloc = malloc;
    logctl_sys_realloc = realloc;
    logctl_sys_fstatvfs = fstatvfs;
}
