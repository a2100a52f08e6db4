/*
 * Defines the pointers through which the port's code reaches the C library, usable from the start
 * without a set-up call.
 */
#include "serial/serial_sys.h"

#include <stdlib.h>
#include <unistd.h>

int (*serial_sys_tcgetattr)(int, struct termios *) = tcgetattr;
int (*serial_sys_tcsetattr)(int, int, const struct termios *) = tcsetattr;
ssize_t (*serial_sys_write)(int, const void *, size_t) = write;
ssize_t (*serial_sys_read)(int, void *, size_t) = read;
void *(*serial_sys_malloc)(size_t) = malloc;

// Plain stores without a lock: call it only while no other thread goes through these pointers.
void serial_sys_reset(void)
{
    serial_sys_tcgetattr = tcgetattr;
    serial_sys_tcsetattr = tcsetattr;
    serial_sys_write = write;
    serial_sys_read = read;
    serial_sys_malloc = malloc;
}
