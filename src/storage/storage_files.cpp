#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture/capture.h"
#include "capture/capture_stats.h"
#include "control/control.h"
#include "live/live.h"
#include "storage/storage.h"
#include "storage/storage_dir.h"
#include "storage/storage_file.h"
#include "storage/storage_flush.h"
#include "storage/storage_record.h"

void storage_name_now(char *out, size_t size)
{
    struct tm t;
    control_local_time(&t);
    storage_file_name(out, size, log_dir, &t);
}

// Ends the current file; a close that fails (a delayed write error) is a loss
// like a failed write, here or in the flusher. A file about to be deleted is
// not flushed: the flusher's descriptor would keep its room taken.
static void storage_end_file(struct storage_state *st, bool flush)
{
    // A removed file no directory could take: what it got since it was last
    // seen linked goes with it (the rest its remover could see).
    // Let go before its loss is counted: an answer meanwhile counts each
    // byte once.
    if (st->stranded) {
        storage_removed_file(st->name, st->size, st->linked_size);
        if (st->size > st->linked_size)
            storage_failed_write(st, ENOENT, (uint64_t)(st->size - st->linked_size));
    } else {
        st->dir_bytes += (uint64_t)st->size;
        st->dir_files++;
        storage_ring_closed(st->size);
    }
    st->stranded = false;
    // The flusher takes it over; with its queue full it is closed here,
    // unflushed, rather than waited for.
    if ((!flush || storage_flush_closed(st->fd) < 0) && close(st->fd) < 0)
        storage_failed_write(st, errno, 0);
    storage_record("log file closed: %s, %lld bytes", st->name, (long long)st->size);
    st->fd = -1;
    capture_current_size = -1;
    capture_stats_set_name("");
}

void storage_close_file(struct storage_state *st) { storage_end_file(st, true); }

// Makes the new file current, announced on both channels, and writes into it
// first what the configuration's replies brought along.
void storage_begin_file(struct storage_state *st, int fd, const char *name)
{
    activity_log(activity_log_path, "log file: %s", name);
    struct stat id;
    if (fstat(fd, &id) < 0)
        memset(&id, 0, sizeof id);
    storage_record("log file: %s (device %llu, inode %llu)", name, (unsigned long long)id.st_dev,
                   (unsigned long long)id.st_ino);
    st->fd = fd;
    st->size = 0;
    st->linked_size = 0;
    st->create_failed = false;
    st->next_waiting = false;
    snprintf(st->name, sizeof st->name, "%s", name);
    console_log("log file(%s)", st->name);
    capture_stats_file_made();
    capture_current_size = 0;
    capture_stats_set_name(st->name);
    storage_ring_add(st, st->name, &id);
    storage_write_first(st);
}

// A new file; a ring whose disk is full deletes its oldest files to make one.
// Within the second of the current file the numbers go on from its own, so
// that names keep the order of creation even after the ring deleted some.
int storage_create(struct storage_state *st, char *name, size_t size)
{
    char wanted[1024];
    snprintf(wanted, sizeof wanted, "%s", name);
    int first = strcmp(wanted, st->stamp_name) == 0 ? st->name_index + 1 : 0;
    for (;;) {
        int index = first;
        int fd = storage_file_create(st->dir_fd, name, size, &index);
        if (fd >= 0) {
            snprintf(st->stamp_name, sizeof st->stamp_name, "%s", wanted);
            st->name_index = index;
        }
        if (fd >= 0 || errno != ENOSPC || !storage_ring_drop_oldest(st))
            return fd;
        snprintf(name, size, "%s", wanted);
    }
}

void storage_open_dir(struct storage_state *st)
{
    if (st->dir_fd < 0)
        st->dir_fd = storage_open_log_dir();
    if (st->dir_fd >= 0 && !storage_record_is_open())
        storage_record_open(st->dir_fd);
}

// A file system out of inodes or directory entries refuses a new file for a
// while: after the log's first file the capture waits for one.
static bool storage_no_room(int err)
{
    return err == ENOSPC || err == EDQUOT;
}

int storage_open_next(struct storage_state *st)
{
    if (st->fd >= 0)
        return 0;
    uint64_t now = control_ticks();
    if (st->next_waiting && now == st->next_tried)
        return 1;
    st->next_tried = now;
    char name[1024];
    storage_name_now(name, sizeof name);
    storage_open_dir(st);
    // The directory may have gone while no file was open (the modem was
    // away): the first file after the return goes into a new one.
    storage_dir_renew(st);
    int fd = st->dir_fd < 0 ? -1 : storage_create(st, name, sizeof name);
    if (fd >= 0) {
        storage_begin_file(st, fd, name);
        return 0;
    }
    int err = errno;
    bool waits = capture_files_made.load(std::memory_order_relaxed) > 0 && storage_no_room(err);
    // A file that is waited for is named in the activity log once it is
    // made: the log's list of files stays the files to join.
    if (!waits) {
        activity_log(activity_log_path, "log file: %s", name);
        console_log("create log file failed, errno(%d).", err);
    } else if (!st->next_waiting) {
        console_log("create log file failed, errno(%d), capture waits for room: tried again each second", err);
        storage_note("create log file failed, errno(%d), capture waits for room: tried again each second", err);
    }
    st->next_waiting = waits;
    errno = err;
    return waits ? 1 : -1;
}

// The old file is closed before it goes, so that its record line comes
// first; the ring then deletes it by identity like any other of its files.
int storage_ring_restart(struct storage_state *st)
{
    if (log_file_count <= 0 || st->fd < 0 || st->size == 0)
        return 0;
    char next[1024];
    storage_name_now(next, sizeof next);
    int fd = storage_create(st, next, sizeof next);
    if (fd < 0)
        return 0;
    // The old file is deleted next: its blocks are given back at once, even
    // while a flush of the current file still holds a copy of its descriptor
    // (a failure leaves them to the deletion, as before).
    // (Not a file someone kept under another name too: that one keeps its
    // bytes, and the deletion gives back no room.)
    struct stat id;
    bool emptied = fstat(st->fd, &id) == 0 && id.st_nlink == 1 && ftruncate(st->fd, 0) == 0;
    // Emptied, its bytes count as the ring's from here (the deletion finds
    // it empty), not the log directory's nor a remover's; those of a file
    // someone removed already are counted as gone with it instead. A file
    // left whole is counted by its deletion, as any closed file of the ring.
    bool counted = emptied && !st->stranded;
    int64_t size = st->size;
    if (counted)
        capture_stats_ring_removed(0, (uint64_t)size);
    storage_end_file(st, false);
    if (counted) {
        storage_ring_closed(-1);
        storage_dir_forget(st, size);
    }
    storage_begin_file(st, fd, next);
    storage_ring_drop_oldest(st);
    return 1;
}

void storage_finish_file(struct storage_state *st)
{
    storage_rescue_finish(st);
    if (st->fd < 0)
        return;
    // Removed since the last look (within the tick of the stop or of a lost
    // port): its last bytes go into a new file, as at any other time.
    storage_check_removed(st, control_ticks(), true);
    storage_rescue_finish(st);
    storage_close_file(st);
}

// The next file is made before the current one is closed: a file system that
// refuses it (full, out of inodes) leaves the capture writing on in the
// current file, and the creation is tried again a second later. Within one
// second the new name is the current one's with "_1", "_2", ...
void storage_rotate_if_due(struct storage_state *st, uint64_t now)
{
    if (st->fd < 0 || st->size <= log_file_size)
        return;
    storage_check_removed(st, now, true);
    if (st->size <= log_file_size || (st->create_failed && now == st->create_tried))
        return;
    st->create_tried = now;
    char next[1024];
    storage_name_now(next, sizeof next);
    int fd = storage_create(st, next, sizeof next);
    int err = errno;
    if (fd < 0) {
        if (!st->create_failed) {
            console_log("create log file failed, errno(%d), capture goes on in %s", err, st->name);
            storage_note("create log file failed, errno(%d), capture goes on in %s", err, st->name);
        }
        st->create_failed = true;
        st->create_errno = err;
        return;
    }
    st->create_failed = false;
    storage_close_file(st);
    storage_begin_file(st, fd, next);
}
