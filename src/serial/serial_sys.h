// Platform calls of the serial area that tests make fail. Each points at the
// real call unless a test replaces it.
#pragma once

#include <stddef.h>
#include <sys/types.h>
#include <termios.h>

extern int (*serial_sys_tcgetattr)(int fd, struct termios *t);
extern int (*serial_sys_tcsetattr)(int fd, int when, const struct termios *t);
extern ssize_t (*serial_sys_write)(int fd, const void *buf, size_t len);
// The reads of the port, waiting or not.
extern ssize_t (*serial_sys_read)(int fd, void *buf, size_t len);
extern void *(*serial_sys_malloc)(size_t len);

// Puts every pointer back to the real call.
void serial_sys_reset(void);
