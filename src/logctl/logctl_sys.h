// Platform calls of log control that tests make fail. Each
// points at the real call unless a test replaces it.
#pragma once

#include <stddef.h>
#include <sys/statvfs.h>

extern void *(*logctl_sys_malloc)(size_t len);
extern void *(*logctl_sys_realloc)(void *old, size_t len);
extern int (*logctl_sys_fstatvfs)(int fd, struct statvfs *out);

// Puts every pointer back to the real call.
void logctl_sys_reset(void);
