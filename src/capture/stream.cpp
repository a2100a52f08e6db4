#include "capture/stream.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "capture/capture_sys.h"

// A block of the stream: the storage thread is woken once this much waits.
static const uint64_t stream_wake_bytes = 65536;

int stream_open(struct stream_buf *s, uint64_t size)
{
    s->wake_fd = -1;
    s->bytes = static_cast<unsigned char *>(capture_sys_malloc((size_t)size));
    if (!s->bytes)
        return -1;
    s->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->wake_fd < 0) {
        int err = errno;
        free(s->bytes);
        s->bytes = nullptr;
        errno = err;
        return -1;
    }
    // Every page touched now, before the port is read: otherwise the first
    // pass through the ring costs the reader a page fault each 4 KiB.
    memset(s->bytes, 0, (size_t)size);
    s->size = size;
    s->head = s->tail = 0;
    s->marks_head = s->marks_tail = 0;
    s->gap_len = 0;
    s->gaps = 0;
    s->limit = size;
    s->ended = 0;
    s->quiet_at = 0;
    s->lost_done = 0;
    s->storage_failed = 0;
    s->sleeping = 0;
    return 0;
}

void stream_close(struct stream_buf *s)
{
    free(s->bytes);
    s->bytes = nullptr;
    if (s->wake_fd >= 0)
        close(s->wake_fd);
    s->wake_fd = -1;
}

// The reader's store of the head and its look at `sleeping`, and the storage
// thread's store of `sleeping` and its look at the head, are all sequentially
// consistent: one of the two threads always sees the other.
void stream_wake(struct stream_buf *s)
{
    if (s->sleeping.load() && s->sleeping.exchange(0)) {
        uint64_t one = 1;
        ssize_t n = write(s->wake_fd, &one, sizeof one);
        (void)n;
    }
}

void stream_wake_if_due(struct stream_buf *s)
{
    if (s->head.load(std::memory_order_relaxed) - s->tail.load(std::memory_order_relaxed) >= stream_wake_bytes)
        stream_wake(s);
}

int stream_due(const struct stream_buf *s)
{
    uint64_t tail = s->tail.load(std::memory_order_relaxed);
    return s->head.load() - tail >= stream_wake_bytes || s->quiet_at.load() > tail ||
           s->marks_head.load() != s->marks_tail.load(std::memory_order_relaxed) || s->ended.load();
}

void stream_sleep(struct stream_buf *s, int timeout_ms)
{
    s->sleeping.store(1);
    // Less than a block with nothing else to do is no reason to stay up:
    // the reader wakes this thread once the block is there.
    if (!stream_due(s)) {
        struct pollfd p = {s->wake_fd, POLLIN, 0};
        poll(&p, 1, timeout_ms);
    }
    s->sleeping.store(0);
    uint64_t count;
    ssize_t n = read(s->wake_fd, &count, sizeof count);
    (void)n;
}

// What orders the limit against the ring's bytes, which are no atomics. The
// thread sanitizer knows no fences (it is told not to judge the second
// reader's copy, below); the limit's own accesses are sequentially
// consistent either way.
static void stream_fence(std::memory_order order)
{
#if !defined(__SANITIZE_THREAD__)
    std::atomic_thread_fence(order);
#else
    (void)order;
#endif
}

unsigned char *stream_room(struct stream_buf *s, size_t *room)
{
    uint64_t head = s->head.load(std::memory_order_relaxed);
    uint64_t used = head - s->tail.load(std::memory_order_acquire);
    uint64_t at = head & (s->size - 1);
    uint64_t free_now = s->size - used, to_end = s->size - at;
    // Nothing goes in behind a gap not yet marked: its place must stay exact.
    if (s->gap_len && !stream_mark_gap(s))
        free_now = 0;
    uint64_t n = free_now < to_end ? free_now : to_end;
    if (n > stream_read_max)
        n = stream_read_max;
    // Before any byte of this room is written, and never lowered: a second
    // reader that copies bytes out sees, in its look after the copy, whether
    // any of them may have been reused.
    if (s->limit.load(std::memory_order_relaxed) < head + n) {
        s->limit.store(head + n);
        stream_fence(std::memory_order_seq_cst);
    }
    *room = (size_t)n;
    return s->bytes + at;
}

void stream_put(struct stream_buf *s, size_t len)
{
    s->head.store(s->head.load(std::memory_order_relaxed) + len);
}

void stream_lose(struct stream_buf *s, size_t len)
{
    s->gap_len += len;
}

static int stream_push(struct stream_buf *s, int kind, uint64_t len)
{
    uint64_t mh = s->marks_head.load(std::memory_order_relaxed);
    if (mh - s->marks_tail.load(std::memory_order_acquire) >= stream_marks)
        return -1;
    struct stream_mark_slot *m = &s->marks[mh % stream_marks];
    if (kind == stream_gap)
        s->gaps += len;
    // Released: a second reader that sees any of them sees the count that
    // says the slot is being reused.
    m->at.store(s->head.load(std::memory_order_relaxed), std::memory_order_release);
    m->len.store(len, std::memory_order_release);
    m->gaps.store(s->gaps, std::memory_order_release);
    m->kind.store(kind, std::memory_order_release);
    s->marks_head.store(mh + 1, std::memory_order_release);
    return 0;
}

int stream_mark_gap(struct stream_buf *s)
{
    if (!s->gap_len)
        return 1;
    // A gap is marked only once bytes can follow it: the ring has room.
    if (s->head.load(std::memory_order_relaxed) - s->tail.load(std::memory_order_acquire) >= s->size)
        return 0;
    if (stream_push(s, stream_gap, s->gap_len) < 0)
        return 0;
    s->gap_len = 0;
    return 1;
}

int stream_mark(struct stream_buf *s, int kind)
{
    if (!stream_mark_gap(s))
        return -1;
    return stream_push(s, kind, 0);
}

uint64_t stream_ready(const struct stream_buf *s, bool *bounded)
{
    *bounded = s->ended.load();
    uint64_t tail = s->tail.load(std::memory_order_relaxed);
    uint64_t head = s->head.load(std::memory_order_acquire);
    uint64_t mt = s->marks_tail.load(std::memory_order_relaxed);
    if (mt != s->marks_head.load(std::memory_order_acquire) &&
        s->marks[mt % stream_marks].at.load(std::memory_order_relaxed) <= head) {
        head = s->marks[mt % stream_marks].at.load(std::memory_order_relaxed);
        *bounded = true;
    }
    return head - tail;
}

const unsigned char *stream_peek(const struct stream_buf *s, size_t *len)
{
    uint64_t tail = s->tail.load(std::memory_order_relaxed);
    uint64_t head = s->head.load(std::memory_order_acquire);
    uint64_t mt = s->marks_tail.load(std::memory_order_relaxed);
    if (mt != s->marks_head.load(std::memory_order_acquire)) {
        uint64_t at = s->marks[mt % stream_marks].at.load(std::memory_order_relaxed);
        if (at < head)
            head = at;
    }
    uint64_t at = tail & (s->size - 1), to_end = s->size - at, n = head - tail;
    *len = (size_t)(n < to_end ? n : to_end);
    return s->bytes + at;
}

void stream_take(struct stream_buf *s, size_t len)
{
    s->tail.store(s->tail.load(std::memory_order_relaxed) + len, std::memory_order_release);
}

static void stream_mark_read(const struct stream_buf *s, uint64_t index, struct stream_mark *m)
{
    const struct stream_mark_slot *slot = &s->marks[index % stream_marks];
    m->at = slot->at.load(std::memory_order_acquire);
    m->len = slot->len.load(std::memory_order_acquire);
    m->gaps = slot->gaps.load(std::memory_order_acquire);
    m->kind = slot->kind.load(std::memory_order_acquire);
}

int stream_next_mark(struct stream_buf *s, struct stream_mark *m)
{
    uint64_t mt = s->marks_tail.load(std::memory_order_relaxed);
    if (mt == s->marks_head.load(std::memory_order_acquire))
        return 0;
    stream_mark_read(s, mt, m);
    if (m->at != s->tail.load(std::memory_order_relaxed))
        return 0;
    s->marks_tail.store(mt + 1, std::memory_order_release);
    return 1;
}

// The slot of `index` is rewritten once the count has reached its index plus
// the table's size; a field read that holds the newer mark makes the count
// read after it show at least that.
int stream_mark_at(const struct stream_buf *s, uint64_t index, struct stream_mark *m)
{
    if (index >= s->marks_head.load(std::memory_order_acquire))
        return 0;
    stream_mark_read(s, index, m);
    return s->marks_head.load(std::memory_order_acquire) < index + stream_marks ? 1 : -1;
}

// The reader may be writing into bytes being copied here, when the copy
// fell a ring behind; the look at the limit after it tells, and such a copy
// is thrown away. The thread sanitizer is told not to judge these reads.
#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char *file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char *file, int line);
#endif
static void stream_copy_racy(unsigned char *to, const unsigned char *from, size_t len)
{
#if defined(__SANITIZE_THREAD__)
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
#endif
    memcpy(to, from, len);
#if defined(__SANITIZE_THREAD__)
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
}

int stream_copy(const struct stream_buf *s, uint64_t pos, unsigned char *to, size_t len)
{
    uint64_t at = pos & (s->size - 1), to_end = s->size - at;
    size_t first = len < to_end ? len : (size_t)to_end;
    stream_copy_racy(to, s->bytes + at, first);
    stream_copy_racy(to + first, s->bytes, len - first);
    // Pairs with the reader's fence after its store: a copy that saw any
    // byte of a later read sees the limit that read was given.
    stream_fence(std::memory_order_acquire);
    return s->limit.load() <= pos + s->size ? 0 : -1;
}
