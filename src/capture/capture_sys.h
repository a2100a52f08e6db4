// Platform calls of the capture thread that tests make fail.
#pragma once

#include <stddef.h>
#include <stdio.h>

extern void *(*capture_sys_malloc)(size_t len);
extern size_t (*capture_sys_fwrite)(const void *buf, size_t size, size_t n, FILE *file);

void capture_sys_reset(void);
