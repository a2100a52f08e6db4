// The modem's diagnostic port: choosing, opening, raw set-up, reading,
// release, and sending packets written as hex text.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// Opens the diagnostic port: the "-p" path when one was given, else the first
// existing /dev/ttyUSB0../dev/ttyUSB49. 0 opened now, 1 open already (nothing
// done), -1 no port or opening failed (port left closed).
int32_t serial_find_and_open(void);

// Opens the port again after the modem came back, as serial_find_and_open
// does, but what the modem sent by then stays to be read. Only bytes that
// came through line settings that changed them are discarded, and counted
// for serial_take_discarded.
int32_t serial_reopen(void);
// The bytes serial_reopen discarded, and those an open that sets the line up
// afresh let go (as far as the line discipline counts them), since the last
// call.
uint64_t serial_take_discarded(void);

// Opens `path` and applies the raw line settings. 0 opened now, 1 open already,
// -1 missing path or failure (port left closed, "-p" name released when the
// descriptor had been opened).
int32_t serial_open_port(const char *path);
// Called (when set) with the path of a port another process holds, after the
// line saying so: log control names the capture that holds it.
extern void (*serial_port_busy_hook)(const char *path);

// Discards both queues of the port open as `fd`: what came and was not read,
// then what was written and not yet sent. Nothing for a negative `fd`;
// the results are not looked at. The bytes that had come (as far as the
// line discipline counts them), 0 when none or not known.
int32_t serial_flush(int fd);

// Sets a port opened on its own (the AT port) so that a read returns at once
// with whatever has come: no local modes, VMIN and VTIME 0, the other flags
// and the speed as they were; then discards both queues. Settings that cannot
// be read are left as they are; no result, nothing printed.
void serial_set_quick_reads(int fd);

// One read of what the port holds, never waiting. The count read; 0 when
// nothing was there, `room` is 0, the port is closed or the read failed.
int32_t serial_read(void *buf, int32_t room);

// One read that waits for the port's bytes, about 100 ms at most (the line
// settings' VTIME), on a descriptor of its own. The count read; 0 when the
// time ran out, a signal came, `room` is 0 or the read failed (a line said,
// as serial_read says it); -1 when the port hung up (a modem that resets
// drops its nodes) or is closed.
int32_t serial_read_wait(void *buf, int32_t room);

// Releases the port: closes its descriptors once, however many threads call it,
// frees the "-p" name with it, and clears serial_opened.
void serial_close(void);

// Sleeps until the port holds bytes, for at most `timeout_ms`: 1 bytes are
// there, 0 the time ran out (or a signal came), -1 the port hung up (a modem
// that resets drops its nodes) or is closed. Prints nothing.
int32_t serial_wait_input(int timeout_ms);

// 1 while the open port still answers; 0 once it has hung up or vanished
// (a modem that resets drops its nodes) or when it is closed.
int serial_port_alive(void);

// 1 when `fd` is a descriptor of the open diagnostic port's device (another
// name or another open of the same tty); 0 otherwise or when it is closed.
int serial_is_port(int fd);

// 1 when the port that serial_find_and_open would take now (`name` when
// given and not empty, else the first scan candidate that exists) can be
// opened as a tty; -1 when it is there but another process holds it (as
// serial_open_port would find), or its mode refuses us even once its
// owner's rights are added (as serial_find_and_open adds them); 0 otherwise.
// Prints nothing, so that waiting for a port costs no console lines.
int serial_port_ready(const char *name);

// The bytes of hex text: two adjacent hex digits make a byte, every other
// character is skipped; at most `room` bytes go to `out`. The count.
size_t serial_hex_to_bytes(const char *hex, unsigned char *out, size_t room);

// Converts hex text (pairs of hex digits, anything else separates) to bytes and
// writes all of them to the port. The count written; 0 when nothing was sent,
// with errno 0 when there was nothing to send, else why the bytes did not go.
int64_t serial_send_hex(const char *hex);
// Says how often the last write error came again since its line, when it
// did ("port write error! errno[E] N more times"); the next failure is said
// anew. The senders call it when they are done.
void serial_send_report(void);

// Writes all `len` bytes to `fd`, going on after short writes and EINTR; on a
// non-blocking `fd` that is full it waits for room, about 5 s in all.
// Returns the count written; less than `len` when a write failed (errno set),
// accepted nothing (errno 0) or could not finish in time (errno ETIMEDOUT).
size_t serial_write_all(int fd, const void *buf, size_t len);

// Changes the mode of a device node the safe way: owner read and write are
// added to its current mode, group and other rights are never added.
// chmod's result (0 or -1, errno set).
int serial_allow_owner(const char *path);
