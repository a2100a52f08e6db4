// The capture thread: the port's bytes into rotating capture files.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

// 1 from the moment log start launches the capture thread until the thread
// has finished its end steps (or ended for want of memory).
extern std::atomic<int> capture_active;

// Set to 1 by the capture when the port hung up: it has closed its file and
// waits. Log control brings the port back (the dead descriptor is still open
// until then) and clears it, which lets the capture go on in a new file.
extern std::atomic<int> capture_port_waiting;

// Set to 1 by the capture when it had to make the base directory again (it
// was removed under the capture); log control then takes its pid record anew.
extern std::atomic<int> capture_base_remade;

// The log directory, opened by log start before the thread is launched; the
// capture owns it from then on. -1: the capture opens log_dir itself.
extern std::atomic<int> capture_dir_fd;

// Bytes the port delivered while log control played the configuration, in
// order: those in the file capture_first_fd (from its start to its end; -1:
// none), then capture_first_bytes. Set before the thread is launched, or
// before capture_port_waiting is cleared. The capture writes them first into
// its next file, then closes and frees them.
// capture_first_lost: bytes of that time that could not be kept; the capture
// counts them as its loss.
extern int capture_first_fd;
extern unsigned char *capture_first_bytes;
extern size_t capture_first_len;
extern uint64_t capture_first_lost;
// Bytes the port held at the start, before the configuration, that the
// start let go (a modem logging already): the first file may begin inside a
// frame, and its record says so. Set as the bytes above.
extern uint64_t capture_first_cut;

// The size of the ring that holds the run's stream between the port's reader
// and the storage thread (a power of two); tests make it small.
extern uint64_t capture_stream_size;

// Log start, before it opens the port: the run's stream is made (its ring
// touched through, tens of milliseconds on a phone) while no modem waits for
// it to be read; the capture thread takes it. Says nothing when it cannot be
// had: the thread then tries once more and says so.
void capture_prepare(void);
// A start that went wrong: the stream made for it goes.
void capture_unprepare(void);
// Log control, right at its last read of the port (the end of a playback,
// at the start and at a return): the time from now until the capture's next
// read counts as the port's unread time.
void capture_hand_over(void);
// Log control, once the port is back and the configuration played: clears
// capture_port_waiting and wakes the capture at once.
void capture_port_back(void);

// The capture thread's entry; ignores its argument, returns null.
void *log_thread(void *arg);
