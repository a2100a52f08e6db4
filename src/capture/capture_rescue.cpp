// A removed file's bytes that nobody could have seen: those written after
// the last check that found it linked (about a second of stream). They go
// first into the new file, a piece per pass of the capture, so that the port
// is read between pieces; what it gives meanwhile stays pending and follows
// them. What anyone could see before the removal is not taken again: the
// space its remover freed stays free. The bytes the configuration's replies
// kept in a file (tens of MB at full speed) go the same way.
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include "capture/capture_state.h"
#include "capture/capture_sys.h"
#include "capture/live.h"

// A piece is one read of the removed file and one write into the new one.
// From the page cache both take well under a millisecond; a file gone cold
// is read from flash at 20 MB/s or more on the slowest boards, about 13 ms.
// Either way the port waits far less than 50 ms between two reads, and a
// second of 2 MB/s stream is copied in eight passes.
static const size_t capture_rescue_piece = 262144;

// The rescue is over (`err` 0) or its file cannot be read (what is left is
// lost); the removed file is closed, so its space is freed at once.
static void capture_rescue_end(struct capture_state *st, int err)
{
    if (err)
        capture_failed(st, err, (uint64_t)(st->rescue_end - st->rescue_at));
    close(st->rescue_fd);
    st->rescue_fd = -1;
    free(st->rescue_buf);
    st->rescue_buf = nullptr;
    unsigned char *then = st->rescue_then;
    st->rescue_then = nullptr;
    if (then) {
        capture_write_bytes(st, then, st->rescue_then_len);
        if (st->rescue_live)
            live_hand_over(then, st->rescue_then_len);
    }
    free(then);
    st->rescue_then_len = 0;
    st->rescue_live = false;
}

void capture_rescue_begin(struct capture_state *st, int from, int64_t at, int64_t end)
{
    st->rescue_fd = from;
    st->rescue_at = at;
    st->rescue_end = end;
    st->rescue_buf = at < end ? static_cast<unsigned char *>(malloc(capture_rescue_piece)) : nullptr;
    if (at >= end)
        capture_rescue_end(st, 0);
    else if (!st->rescue_buf)
        capture_rescue_end(st, errno);
}

static void capture_rescue_piece_copy(struct capture_state *st)
{
    int64_t left = st->rescue_end - st->rescue_at;
    size_t want = left < (int64_t)capture_rescue_piece ? (size_t)left : capture_rescue_piece;
    errno = 0;
    ssize_t n = capture_sys_pread(st->rescue_fd, st->rescue_buf, want, (off_t)st->rescue_at);
    if (n <= 0) {
        // Nothing at all where bytes were written: as good as a failed read.
        capture_rescue_end(st, n == 0 || errno == 0 ? EIO : errno);
        return;
    }
    capture_write_bytes(st, st->rescue_buf, (size_t)n);
    if (st->rescue_live)
        live_hand_over(st->rescue_buf, (size_t)n);
    st->rescue_at += n;
    if (st->rescue_at >= st->rescue_end)
        capture_rescue_end(st, 0);
}

int capture_rescue_step(struct capture_state *st)
{
    if (st->rescue_fd < 0)
        return 0;
    // No room left for another read of the port: it waits either way, so
    // the rest goes now and the pending bytes can follow.
    bool all = capture_buffer_size - st->pending < capture_block;
    do
        capture_rescue_piece_copy(st);
    while (all && st->rescue_fd >= 0);
    return st->rescue_fd >= 0;
}

void capture_rescue_finish(struct capture_state *st)
{
    while (st->rescue_fd >= 0)
        capture_rescue_piece_copy(st);
}
