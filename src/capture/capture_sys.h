// Platform calls of the capture thread that tests make fail. Each
// points at the real call unless a test replaces it.
#pragma once

#include <stddef.h>
#include <sys/types.h>

extern void *(*capture_sys_malloc)(size_t len);
extern ssize_t (*capture_sys_write)(int fd, const void *buf, size_t len);
extern ssize_t (*capture_sys_pread)(int fd, void *buf, size_t len, off_t at);
// Of the flusher and the stop path, never of the capture thread itself.
extern int (*capture_sys_fdatasync)(int fd);

// Puts every pointer back to the real call.
void capture_sys_reset(void);
