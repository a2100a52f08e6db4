// What the storage thread keeps between its passes, and the steps its files
// go through. Internal to the capture.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

struct stat;
struct stream_buf;

// The storage thread's own, handed to it by the capture thread.
struct storage_state {
    struct stream_buf *stream; // the run's stream, filled by the port's reader
    uint64_t stream_at;     // the stream's offset of the next byte taken
    bool port_away;         // the port hung up, and has not come back yet
    bool stopped;           // the log stopped before the capture began: no file
    uint32_t reported;      // capture_throughput_lines when the failures not yet
                            // told of began; told of once a line follows
    uint64_t waiting_since; // tick the oldest byte not yet taken was seen, 0 none
    int dir_fd;             // the log directory
    int fd;                 // current capture file, or -1
    int64_t size;           // bytes written to it
    int64_t linked_size;    // its size at the last check that found it linked
    char name[1024];        // its name
    char stamp_name[1024];  // the name its time stamp gave, before any "_N"
    int name_index;         // and its N, 0 for none
    uint32_t failures;      // failed writes not yet reported
    int failure_errno;
    uint64_t failure_bytes; // and the bytes they lost
    char failure_name[1024]; // the file of the first of them
    uint64_t dir_checked;   // when the file's link count was last looked at
    uint64_t create_tried;  // when a rotation last tried to create a file
    bool create_failed;     // and failed
    int create_errno;       // with this
    bool remake_failed;     // a removed log directory could not be made again
    uint64_t next_tried;    // when the next file (none open) was last tried
    bool next_waiting;      // and the file system had no room for it
    bool stranded;          // the current file is removed, and no new one made
    int rescue_fd;          // a file whose bytes are being copied in, or -1
    int64_t rescue_at;      // the next of them
    int64_t rescue_end;     // and its size
    unsigned char *rescue_buf;
    unsigned char *rescue_then; // heap bytes that follow the copied ones
    size_t rescue_then_len;
    size_t rescue_then_at;  // the next of them
    bool rescue_kept;       // they are the configuration's kept bytes: handed to the
                            // live clients as read, the stream offered after
    uint64_t rescue_place;  // at the stream place of the file's first byte
    uint32_t live_owed;     // offers the live clients wait for: the start's and
                            // each return's, made with the next file's kept bytes
    uint64_t dir_bytes;     // bytes of the files closed in the log directory that
    uint32_t dir_files;     // are still counted in files, and how many files
};

static const int32_t storage_block = 65536;

// storage.cpp: the storage thread.
// Starts it (normal priority) with `st`, which it owns until it ends: it takes
// over the log directory of capture_dir_fd, stores the stream until the
// reader has ended, then takes the end steps (the flusher told, the port
// released, the summary). 0, or -1 after a console line (`st` released).
int storage_start(struct storage_state *st);
// Waits for the storage thread to end.
void storage_join(void);
// No capture at all (no memory): the configuration's bytes are counted as
// lost and the log directory handed over is closed.
void storage_abandon(void);
// storage_thread.cpp: a thread of normal priority, whatever the caller's,
// with every signal blocked. pthread_create's result.
int storage_thread_normal(pthread_t *id, void *(*entry)(void *), void *arg);

// storage_write.cpp: writing, losses, the throughput line.
// All of `data` into the current file, in order; a full disk of a ring first
// deletes its oldest file. What cannot be written is lost and counted.
void storage_write_bytes(struct storage_state *st, const unsigned char *data, size_t len);
// The configuration's bytes (capture.h), into the current file and those
// after it as the stream's would go: those of their file, then those in
// memory, a piece at a time as a rescue does; the file is closed and the
// memory freed after. A failed read of their file is a loss. Nothing when
// there are none.
void storage_write_first(struct storage_state *st);
// Once the configuration's kept bytes of the start or of a return of the
// modem are handed over: the live clients go on with the stream from here.
// Nothing when no offer is owed.
void storage_offer_live(struct storage_state *st);
// The configuration's bytes that no file took (the capture ends before its
// first): counted and recorded as lost, then closed and freed. How many.
uint64_t storage_drop_first(void);
// Whether log control left kept bytes that no file has taken yet.
bool storage_first_pending(void);
// A loss of `bytes` (0: unknown) in the current file: counted here and in
// the process's counters (storage_record.h), naming the current file when it
// is the first since the last report. Prints nothing.
void storage_failed_write(struct storage_state *st, int err, uint64_t bytes);
// The failed writes counted since the last report, on the console and in the
// log's record and the activity log, then forgotten. Once per throughput
// interval, and at the end of the capture; nothing when there were none.
void storage_report_failures(struct storage_state *st);

// storage_files.cpp: the current file and its rotation.
// Opens log_dir when log start did not hand it over, and makes its record
// when there is none yet.
void storage_open_dir(struct storage_state *st);
// Makes the next file when none is open (opening the log directory when log
// start did not hand it over). 0; 1 when a file system without room refused
// a file after the log's first one, said once until one is made and tried
// again a second later; -1 after one console line when no file can be made.
int storage_open_next(struct storage_state *st);
// The name a capture file made now gets in log_dir, before any "_N".
void storage_name_now(char *out, size_t size);
// Creates a new file in the log directory named after `name`, with "_N" when
// taken (N going on from the current file's within its second); a ring whose
// disk is full deletes its oldest files to make room. `name` is left holding
// the name created. The descriptor, or -1 with errno set.
int storage_create(struct storage_state *st, char *name, size_t size);
// Makes `fd` (named `name`) the current file: announced on the console and
// in the activity log, put in the ring, and given the configuration's bytes.
void storage_begin_file(struct storage_state *st, int fd, const char *name);
// Closes the current file (fd -1 afterwards); a failed close counts as a
// failed write.
void storage_close_file(struct storage_state *st);
// Past log_file_size, a new file replaces the current one; where it cannot
// be made, one line and the capture goes on in the current one, trying again
// at the next tick `now`.
void storage_rotate_if_due(struct storage_state *st, uint64_t now);
// A ring's disk full with only the current file left: a new file replaces
// it and the old one is deleted, so the newest bytes are kept. 1 done, 0 not
// possible (no "-n", or the current file is still empty).
int storage_ring_restart(struct storage_state *st);
// Finishes a rescue under way and closes the current file; nothing without one.
void storage_finish_file(struct storage_state *st);

// storage_removed.cpp: a current file whose directory was removed.
// Looked at once per tick `now`, or whenever `always` (not while a rescue
// runs): a removed file (or directory) makes the directories again and goes
// on in a new file that starts with the lost one's bytes written after the
// last check that found it linked (storage_rescue.cpp); a log directory
// whose name someone else took goes on under a new name. Where nothing can
// be made, one line, and the capture goes on in the removed file, tried
// again once a tick, up to log_file_size: what does not fit, and what the
// file got since it was last found linked when it is closed, is lost and
// counted.
void storage_check_removed(struct storage_state *st, uint64_t now, bool always);
// The current file `name` was removed by someone else while it held `held`
// bytes, of which `with` went with it (the rest are copied into the next
// file or counted lost): counted, and said on the console, in the record
// and the activity log.
void storage_removed_file(const char *name, int64_t held, int64_t with);
// The log directory made again (with a record of its own) when it was
// removed. 0 nothing to do or made, -1 it cannot be made now (said once).
// The files closed in the removed one went with it: counted and said.
int storage_dir_renew(struct storage_state *st);
// A closed file of the log directory is gone (the ring deleted it, or its
// removal was counted): no longer among the directory's files.
void storage_dir_forget(struct storage_state *st, int64_t size);
// At the end: a log directory removed while no file was open took its closed
// files along (counted and said). Nothing when it is still there.
void storage_dir_gone_at_end(struct storage_state *st);

// storage_rescue.cpp: the bytes of a removed file that nobody could see, and
// those the configuration's replies kept in a file of their own or in memory.
// Takes over `from` (-1: none) and copies its bytes `at` to `end` into the
// current file, a piece at a time by storage_rescue_finish; the file is
// closed (its space freed) once they are copied or cannot be read, and what
// cannot be read is lost and counted. Then come st->rescue_then's bytes,
// when the caller set them (heap; freed after).
void storage_rescue_begin(struct storage_state *st, int from, int64_t at, int64_t end);
// All the rest of a rescue under way (the stream's bytes that came meanwhile
// wait in its ring), a new file taking over past log_file_size between two
// pieces.
void storage_rescue_finish(struct storage_state *st);
// Whether a rescue is under way: bytes of its file or in memory still to come.
bool storage_rescuing(const struct storage_state *st);

// storage_ring.cpp: "-n", the newest files of the log kept.
// Adds `name` (the file just made, `id` its fstat) to the ring, forgets the
// entries whose file is gone or replaced, and deletes the oldest while more
// than log_file_count are kept. Nothing without "-n".
void storage_ring_add(struct storage_state *st, const char *name, const struct stat *id);
// The current file could not rotate: of `len` bytes to write, those it may
// still take within the ring's bound. It takes the room that older files of
// the ring leave free, and at least one file's worth; with none left, n - 1
// files' worth, so that once a file can be made again the new one fits beside
// it within n. What does not fit is lost and counted (the creation's errno).
// All of `len` without "-n".
size_t storage_ring_take(struct storage_state *st, size_t len);
// Deletes the oldest file other than the current one, only when its name
// still leads to the file the capture made: 1 an entry left, 0 none left.
// A closed file of the ring that someone else removed is counted and said.
int storage_ring_drop_oldest(struct storage_state *st);
// At the end: the closed files of the ring someone else removed since it
// last looked, counted and said.
void storage_ring_look(struct storage_state *st);
// The current file was closed at `size` bytes: the ring's newest entry.
void storage_ring_closed(int64_t size);
// Forgets every name of the ring (the files stay) and frees its list.
void storage_ring_clear(void);
