// A removed file's bytes that nobody could have seen: those written after
// the last check that found it linked (about a second of stream). They go
// first into the new file, by the storage thread; what the port gives
// meanwhile waits in the stream's ring and follows them. What anyone could see before the removal is not taken again: the
// space its remover freed stays free. The bytes the configuration's replies
// kept in a file (tens of MB at full speed) go the same way.
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include "capture/capture_sys.h"
#include "live/live.h"
#include "storage/storage.h"

// A piece is one read of the removed file and one write into the new one:
// a buffer of a few pages, not the whole file.
static const size_t storage_rescue_piece = 262144;

// The rescue is over (`err` 0) or its file cannot be read (what is left is
// lost); the removed file is closed, so its space is freed at once.
static void storage_rescue_end(struct storage_state *st, int err)
{
    if (err)
        storage_failed_write(st, err, (uint64_t)(st->rescue_end - st->rescue_at));
    close(st->rescue_fd);
    st->rescue_fd = -1;
    free(st->rescue_buf);
    st->rescue_buf = nullptr;
    unsigned char *then = st->rescue_then;
    st->rescue_then = nullptr;
    uint64_t after = st->rescue_place + (uint64_t)st->rescue_end;
    if (then && st->rescue_kept)
        live_keep(then, st->rescue_then_len, after);
    if (then)
        storage_write_bytes(st, then, st->rescue_then_len);
    free(then);
    // The configuration's bytes are all handed over: the stream follows them.
    if (st->rescue_kept)
        storage_offer_live(st);
    st->rescue_then_len = 0;
    st->rescue_kept = false;
}

void storage_rescue_begin(struct storage_state *st, int from, int64_t at, int64_t end)
{
    st->rescue_fd = from;
    st->rescue_at = at;
    st->rescue_end = end;
    st->rescue_buf = at < end ? static_cast<unsigned char *>(malloc(storage_rescue_piece)) : nullptr;
    if (at >= end)
        storage_rescue_end(st, 0);
    else if (!st->rescue_buf)
        storage_rescue_end(st, errno);
}

static void storage_rescue_piece_copy(struct storage_state *st)
{
    int64_t left = st->rescue_end - st->rescue_at;
    size_t want = left < (int64_t)storage_rescue_piece ? (size_t)left : storage_rescue_piece;
    errno = 0;
    ssize_t n = capture_sys_pread(st->rescue_fd, st->rescue_buf, want, (off_t)st->rescue_at);
    if (n <= 0) {
        // Nothing at all where bytes were written: as good as a failed read.
        storage_rescue_end(st, n == 0 || errno == 0 ? EIO : errno);
        return;
    }
    if (st->rescue_kept)
        live_keep(st->rescue_buf, (size_t)n, st->rescue_place + (uint64_t)st->rescue_at);
    storage_write_bytes(st, st->rescue_buf, (size_t)n);
    st->rescue_at += n;
    if (st->rescue_at >= st->rescue_end)
        storage_rescue_end(st, 0);
}

void storage_rescue_finish(struct storage_state *st)
{
    while (st->rescue_fd >= 0)
        storage_rescue_piece_copy(st);
}
