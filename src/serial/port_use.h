// Keeps a descriptor alive while a read or write is on it. A release that
// takes the descriptor away waits for such uses to end before it closes it,
// so that no read or write can ever reach a number that a later open reused.
#pragma once

#include <sys/types.h>

// The port's descriptor, marked in use; -1 (nothing marked) when closed.
int serial_port_use(void);
// The port's blocking descriptor for the capture's waiting reads, marked in
// use as serial_port_use marks the port; -1 (nothing marked) when closed.
int serial_port_use_waiting(void);
// Ends a use begun by a successful serial_port_use() or
// serial_port_use_waiting().
void serial_port_unuse(void);

// The console line of a failed read (`n` its result, `err` its errno), at
// most one every three seconds with the count of those held back.
void serial_read_failed(ssize_t n, int err);
