// What the capture thread keeps between its passes, and the steps its files
// go through. Internal to the capture.
#pragma once

#include <stdint.h>

struct capture_state {
    unsigned char *buf;
    int32_t pending;        // read from the port, not yet written
    uint64_t pending_since; // tick (control_ticks) the oldest pending byte came
    int dir_fd;             // the log directory
    int fd;                 // current capture file, or -1
    int64_t size;           // bytes written to it
    char name[1024];        // its name
    char stamp_name[1024];  // the name its time stamp gave, before any "_N"
    int name_index;         // and its N, 0 for none
    uint32_t failures;      // failed writes not yet reported
    int failure_errno;
    char failure_name[1024]; // the file of the first of them
    uint64_t dir_checked;   // when the file's link count was last looked at
    uint64_t create_tried;  // when a rotation last tried to create a file
    bool create_failed;     // and failed
    bool remake_failed;     // a removed log directory could not be made again
};

static const int32_t capture_buffer_size = 1048576;
static const int32_t capture_block = 65536;

// capture_write.cpp: writing, losses, the throughput line.
void capture_write_bytes(struct capture_state *st, const unsigned char *data, size_t len);
void capture_write_pending(struct capture_state *st);
void capture_failed(struct capture_state *st, int err);
// Reported once per throughput interval, and at the end of the capture.
void capture_report_failures(struct capture_state *st);
void capture_throughput(struct capture_state *st, int32_t count, uint64_t now);

// capture_files.cpp: the current file, rotation, a removed directory.
// 0, or -1 when no first file could be made.
int capture_open_next(struct capture_state *st);
// The name a capture file made now gets in log_dir, before any "_N".
void capture_name_now(char *out, size_t size);
// A new file named after `name` in the log directory (see capture_files.cpp).
int capture_create(struct capture_state *st, char *name, size_t size);
void capture_begin_file(struct capture_state *st, int fd, const char *name);
void capture_close_file(struct capture_state *st);
void capture_rotate_if_due(struct capture_state *st, uint64_t now);
// About once a second (`now`), or whenever `always`.
void capture_check_removed(struct capture_state *st, uint64_t now, bool always);
void capture_finish_file(struct capture_state *st);

// capture_removed.cpp: what is left of a file whose directory was removed.

// capture_ring.cpp: "-n", the newest files of the log kept.
void capture_ring_add(struct capture_state *st, const char *name);
// Deletes the oldest file other than the current one: 1 done, 0 none left.
int capture_ring_drop_oldest(struct capture_state *st);
void capture_ring_clear(void);
