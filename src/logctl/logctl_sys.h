// Platform calls of log control that tests make fail. Each
// points at the real call unless a test replaces it.
#pragma once

#include <stddef.h>

extern void *(*logctl_sys_malloc)(size_t len);
extern void *(*logctl_sys_realloc)(void *old, size_t len);

// Puts every pointer back to the real call.
void logctl_sys_reset(void);
