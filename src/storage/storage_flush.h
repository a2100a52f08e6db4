// Capture files put on stable storage off the storage thread: a file closed
// at rotation, and the current file and the log's record about every two
// seconds. The storage thread hands descriptors to the flusher thread and
// never waits for it.
#pragma once

#include <stdint.h>

#include <atomic>

// Files the capture had to close itself, unflushed, because the flusher's
// queue was full (or it could not be started). Any thread may read it.
extern std::atomic<uint32_t> storage_flush_skipped;

// Starts the flusher (normal priority, no signals). Called by the capture
// thread as it begins; 0, or -1 after one console line (the capture then
// goes on without flushes).
int storage_flush_start(void);

// Gives `fd`, a capture file the capture is done with, to the flusher, which
// flushes and closes it: 0, the descriptor is the flusher's from now on.
// -1 (the queue is full): it is still the caller's, to close unflushed.
int storage_flush_closed(int fd);

// About every two ticks `now` (control_ticks): copies of the descriptors of
// the current file `fd` and of the log's record go to the flusher. Never
// waits; nothing while the previous copies are still queued.
void storage_flush_current(int fd, uint64_t now);

// Asks the flusher to end once its queue is empty. Never waits.
void storage_flush_finish(void);

// Whether the flusher still runs (once told to end: flushes still queued or
// under way). Never waits.
bool storage_flush_running(void);

// On the stop path, once the storage thread has ended: waits for the flusher
// to flush what it was given and end, then says how many files went
// unflushed. Nothing when no flusher runs.
void storage_flush_end(void);
