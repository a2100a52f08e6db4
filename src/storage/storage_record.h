// The log directory's own record of its capture: a file this capture makes in
// its log directory, with room reserved at the start so that a disk that
// fills up later cannot keep its lines out. It lists the capture files in
// the order they were made (name, identity, size), the ring's removals, the
// port lost and back, every loss, and the stop.
#pragma once

#include <stdint.h>
#include <time.h>

#include <atomic>

// The room the record reserves at its start (and again while half of it is
// still free): a start is refused when the disk has not that much free.
static const int64_t storage_record_room = 262144;

// The record's name inside its log directory.
#define STORAGE_RECORD_NAME "diaglog_record.txt"

// The number of losses of this process (a loss whose size is unknown, a
// failed close, counts here alone); their bytes are capture_bytes_lost
// (capture_stats.h). Any thread may read it.
extern std::atomic<uint32_t> storage_loss_count;

// Makes the record in the directory open as `dir_fd` (never an existing file
// or a symlink) and reserves its room. A record made earlier is replaced, its
// descriptor number kept, so that a line of another thread goes to one of the
// two. 0, or -1 with errno set; prints nothing.
int storage_record_open(int dir_fd);

// 1 while a record is open.
int storage_record_is_open(void);

// The record's descriptor (-1 without one), for a copy to flush: its number
// stays the record's until storage_record_close.
int storage_record_fd(void);

// One time-stamped line into the record only. 0, or -1 (no record, or the
// line could not be written).
int storage_record(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// For a thread that must never wait on storage (the live server's): the line
// is queued, with the time now, for the storage thread to write into the
// record in order. Never waits; a line that finds the queue full is dropped
// and counted, and the count goes into the record as a line of its own after
// the lines queued before.
void storage_record_later(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The queued lines into the record, in order: the storage thread's, once a
// pass, and the stop path's once the serving thread has ended. One thread at
// a time.
void storage_record_drain(void);
// Lines the queue had no room for, in this process so far.
uint64_t storage_record_lines_dropped(void);

// One line stamped with `when` into the record only, as storage_record.
int storage_record_at(time_t when, const char *text);

// The same line into the record and into the activity log. When neither takes
// it, the console says so, once per process. 0 when at least one took it.
int storage_note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Counts a loss of `bytes` (0: unknown) into capture_bytes_lost and
// storage_loss_count.
void storage_count_loss(uint64_t bytes);
// The record's closing tally, "capture lost N bytes in K losses", when there
// were losses and it does not say these yet: once the capture has ended, and
// again once the flusher has ended, whose last flushes may fail after it.
void storage_record_tally(void);

// Flushes the record to storage and closes it (its reserved room beyond the
// last line is given back first). The stop path's, which may wait.
void storage_record_close(void);

// Closes the record and removes it from `dir_fd`, for a log directory that is
// removed again because its start failed.
void storage_record_discard(int dir_fd);
