#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture/capture.h"
#include "capture/capture_stats.h"
#include "capture/capture_sys.h"
#include "capture/stream.h"
#include "control/control.h"
#include "live/live.h"
#include "storage/storage.h"
#include "storage/storage_record.h"

void storage_failed_write(struct storage_state *st, int err, uint64_t bytes)
{
    if (!st->failures++) {
        snprintf(st->failure_name, sizeof st->failure_name, "%s", st->name);
        // They belong to the interval under way: told of after its line.
        st->reported = capture_throughput_lines.load();
    }
    st->failure_errno = err;
    st->failure_bytes += bytes;
    storage_count_loss(bytes);
}

// All of `data` into the current file, in order. A ring whose disk is full
// makes room by deleting its oldest file (or, with only the current one left,
// by starting a new one in its place) and goes on at once with the rest;
// otherwise what could not be written is lost, counted and reported.
void storage_write_bytes(struct storage_state *st, const unsigned char *data, size_t len)
{
    // A removed file vanishes at its close: it never grows past the size of
    // a file, so that the ring's bound on the disk holds.
    int64_t room = (int64_t)log_file_size - st->size;
    if (st->stranded && (int64_t)len > room) {
        size_t kept = room > 0 ? (size_t)room : 0;
        storage_failed_write(st, ENOENT, len - kept);
        len = kept;
    }
    if (st->create_failed)
        len = storage_ring_take(st, len);
    size_t done = 0;
    while (done < len) {
        errno = 0;
        ssize_t n = capture_sys_write(st->fd, data + done, len - done);
        if (n > 0) {
            done += (size_t)n;
            st->size += n;
            capture_stats_wrote((uint64_t)n);
            capture_current_size = st->size;
            continue;
        }
        int err = n == 0 || errno == 0 ? EIO : errno;
        if (err == EINTR ||
            (err == ENOSPC && (storage_ring_drop_oldest(st) || storage_ring_restart(st))))
            continue;
        storage_failed_write(st, err, len - done);
        return;
    }
}

// Bytes of the configuration's time that no file will hold.
static void storage_first_loss(uint64_t bytes, const char *why)
{
    if (!bytes)
        return;
    storage_count_loss(bytes);
    storage_record("capture lost %llu bytes read while the modem was configured: %s", (unsigned long long)bytes,
                   why);
}

// Both taken before the first write: a ring that starts a new file on a full
// disk must not find them again.
void storage_write_first(struct storage_state *st)
{
    int fd = capture_first_fd;
    unsigned char *bytes = capture_first_bytes;
    size_t len = capture_first_len;
    capture_first_fd = -1;
    capture_first_bytes = nullptr;
    capture_first_len = 0;
    // In the record, where a check of the log finds it: the head of this
    // file may be no whole frame.
    if (capture_first_cut)
        storage_record("the port held %llu bytes at the start, let go: the modem was logging already, "
                       "the capture may begin inside a frame",
                       (unsigned long long)capture_first_cut);
    capture_first_cut = 0;
    // Read before lost, as the status account takes them.
    capture_bytes_read += capture_first_lost + len;
    storage_first_loss(capture_first_lost, "not kept, as the console said then");
    // They are the stream's first places, before those of the ring.
    st->stream_at += capture_first_lost;
    uint64_t at = st->stream_at;
    st->stream_at += len;
    capture_first_lost = 0;
    if (fd < 0 && !bytes) {
        // A new file in the middle of the kept bytes' copy (a rotation, a
        // ring that starts a new file on a full disk) comes here again: the
        // stream is offered when the copy ends, after the last of them.
        if (!storage_rescuing(st) || !st->rescue_kept)
            storage_offer_live(st);
        return;
    }
    int64_t size = 0;
    if (fd >= 0) {
        struct stat kept;
        if (fstat(fd, &kept) == 0)
            size = kept.st_size;
        else
            storage_failed_write(st, errno, 0);
    }
    st->stream_at += (uint64_t)size;
    capture_bytes_read += (uint64_t)size;
    // Those in memory go to the clients once those of the file are handed
    // over, before the disk may hold this thread in their write.
    st->rescue_then = bytes;
    st->rescue_then_len = len;
    st->rescue_kept = true;
    st->rescue_place = at;
    storage_rescue_begin(st, fd, 0, size);
}

// A modem that came back and went again before a file was made owes two:
// the feed waits at each return's mark for one.
void storage_offer_live(struct storage_state *st)
{
    for (; st->live_owed > 0; st->live_owed--)
        live_offer(st->stream, st->stream->tail.load(std::memory_order_relaxed), st->stream_at);
}

bool storage_first_pending(void)
{
    return capture_first_fd >= 0 || capture_first_len || capture_first_lost;
}

uint64_t storage_drop_first(void)
{
    struct stat kept;
    uint64_t unwritten = capture_first_lost + capture_first_len;
    if (capture_first_fd >= 0 && fstat(capture_first_fd, &kept) == 0)
        unwritten += (uint64_t)kept.st_size;
    capture_bytes_read += unwritten;
    storage_first_loss(unwritten, "no file took them");
    capture_first_lost = 0;
    free(capture_first_bytes);
    capture_first_bytes = nullptr;
    capture_first_len = 0;
    if (capture_first_fd >= 0)
        close(capture_first_fd);
    capture_first_fd = -1;
    return unwritten;
}

// Losses go on the console, into the log's record and into the activity log,
// where a later check of the capture finds them.
void storage_report_failures(struct storage_state *st)
{
    if (!st->failures)
        return;
    console_log("write to capture file failed %u times, errno(%d).", st->failures,
                st->failure_errno);
    storage_note("capture lost data in %s: %u failed writes, errno(%d), %llu bytes lost",
                 st->failure_name, st->failures, st->failure_errno,
                 (unsigned long long)st->failure_bytes);
    st->failures = 0;
    st->failure_bytes = 0;
}
