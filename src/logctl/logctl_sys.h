// Platform calls of log control that tests make fail.
#pragma once

#include <stddef.h>

extern void *(*logctl_sys_malloc)(size_t len);

void logctl_sys_reset(void);
