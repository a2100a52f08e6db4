// Keeps a descriptor alive while a read or write is on it. A release that
// takes the descriptor away waits for such uses to end before it closes it,
// so that no read or write can ever reach a number that a later open reused.
#pragma once

// The port's descriptor, marked in use; -1 (nothing marked) when closed.
int serial_port_use(void);
// Ends a use begun by a successful serial_port_use().
void serial_port_unuse(void);
