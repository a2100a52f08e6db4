// A removed file's bytes that nobody could see: those written after
// the last check that found it linked (about a second of stream). They go
// first into the new file, by the storage thread; what the port gives
// meanwhile waits in the stream's ring and follows them. What anyone could see before the removal is not taken again: the
// space its remover freed stays free. The bytes the configuration's replies
// kept in a file or in memory (tens of MB at full speed) go the same way, a
// piece at a time, the files rotated between two pieces as between two
// blocks of the stream.
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include "capture/capture_sys.h"
#include "control/control.h"
#include "live/live.h"
#include "storage/storage.h"

// A piece is one read of the removed file and one write into the new one:
// a buffer of a few pages, not the whole file.
static const size_t storage_rescue_piece = 262144;

bool storage_rescuing(const struct storage_state *st)
{
    return st->rescue_fd >= 0 || st->rescue_then;
}

// The bytes in memory are written too: the configuration's are all handed
// over, and the stream follows them.
static void storage_rescue_end(struct storage_state *st)
{
    free(st->rescue_then);
    st->rescue_then = nullptr;
    st->rescue_then_len = 0;
    st->rescue_then_at = 0;
    if (st->rescue_kept)
        storage_offer_live(st);
    st->rescue_kept = false;
}

// The file's bytes are copied (`err` 0) or its file cannot be read (what is
// left is lost); the file is closed, so its space is freed at once. The
// bytes in memory follow; the rescue ends once they are written.
static void storage_rescue_close(struct storage_state *st, int err)
{
    if (err)
        storage_failed_write(st, err, (uint64_t)(st->rescue_end - st->rescue_at));
    if (st->rescue_fd >= 0)
        close(st->rescue_fd);
    st->rescue_fd = -1;
    free(st->rescue_buf);
    st->rescue_buf = nullptr;
    uint64_t after = st->rescue_place + (uint64_t)st->rescue_end;
    if (st->rescue_then && st->rescue_kept)
        live_keep(st->rescue_then, st->rescue_then_len, after);
    st->rescue_then_at = 0;
    if (!st->rescue_then || !st->rescue_then_len)
        storage_rescue_end(st);
}

void storage_rescue_begin(struct storage_state *st, int from, int64_t at, int64_t end)
{
    st->rescue_fd = from;
    st->rescue_at = at;
    st->rescue_end = end;
    st->rescue_buf = at < end ? static_cast<unsigned char *>(malloc(storage_rescue_piece)) : nullptr;
    if (at >= end)
        storage_rescue_close(st, 0);
    else if (!st->rescue_buf)
        storage_rescue_close(st, errno);
}

static void storage_rescue_file_piece(struct storage_state *st)
{
    int64_t left = st->rescue_end - st->rescue_at;
    size_t want = left < (int64_t)storage_rescue_piece ? (size_t)left : storage_rescue_piece;
    errno = 0;
    ssize_t n = capture_sys_pread(st->rescue_fd, st->rescue_buf, want, (off_t)st->rescue_at);
    if (n <= 0) {
        // Nothing at all where bytes were written: as good as a failed read.
        storage_rescue_close(st, n == 0 || errno == 0 ? EIO : errno);
        return;
    }
    if (st->rescue_kept)
        live_keep(st->rescue_buf, (size_t)n, st->rescue_place + (uint64_t)st->rescue_at);
    storage_write_bytes(st, st->rescue_buf, (size_t)n);
    st->rescue_at += n;
    if (st->rescue_at >= st->rescue_end)
        storage_rescue_close(st, 0);
}

static void storage_rescue_memory_piece(struct storage_state *st)
{
    size_t left = st->rescue_then_len - st->rescue_then_at;
    size_t n = left < storage_rescue_piece ? left : storage_rescue_piece;
    storage_write_bytes(st, st->rescue_then + st->rescue_then_at, n);
    st->rescue_then_at += n;
    if (st->rescue_then_at >= st->rescue_then_len)
        storage_rescue_end(st);
}

// Rotation is looked at before each piece, so that a file ends where it
// would had the stream brought these bytes (the next block of the stream
// looks at it after the last piece).
void storage_rescue_finish(struct storage_state *st)
{
    while (storage_rescuing(st)) {
        storage_rotate_if_due(st, control_ticks());
        if (st->rescue_fd >= 0)
            storage_rescue_file_piece(st);
        else
            storage_rescue_memory_piece(st);
    }
}
