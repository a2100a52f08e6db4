// The configuration's kept bytes on their way from the storage thread to the
// feed: copies of the pieces it reads, in a ring it alone pushes and the
// serving thread alone takes, at most a clients' ring's worth of bytes at
// once, so that it never waits and its disk never holds the clients.
#include <stdlib.h>
#include <string.h>

#include "live/live.h"
#include "live/live_state.h"

// A piece comes before the storage thread's offer of its number; `done` of
// its bytes are in the clients' ring already.
struct live_piece {
    unsigned char *bytes;
    size_t len, done;
    uint64_t place, offer;
};
static const uint32_t live_pieces = 256;
static struct live_piece live_piece_ring[live_pieces];
static std::atomic<uint32_t> live_pieces_head{0}, live_pieces_tail{0};
static std::atomic<uint64_t> live_pieces_bytes{0};

void live_kept_reset(void)
{
    live_pieces_head = live_pieces_tail = 0;
    live_pieces_bytes = 0;
}

void live_kept_release(void)
{
    uint32_t tail = live_pieces_tail.load();
    for (; tail != live_pieces_head.load(); tail++)
        free(live_piece_ring[tail % live_pieces].bytes);
    live_pieces_tail = tail;
    live_pieces_bytes = 0;
}

void live_keep(const unsigned char *data, size_t len, uint64_t place)
{
    if (!live_serving.load() || !len)
        return;
    uint32_t head = live_pieces_head.load(std::memory_order_relaxed);
    bool room = head - live_pieces_tail.load(std::memory_order_acquire) < live_pieces &&
                live_pieces_bytes.load() + len <= live_ring_size;
    unsigned char *copy = room ? static_cast<unsigned char *>(malloc(len)) : nullptr;
    if (!copy) {
        // The feed finds the places missing and starts afresh after them.
        live_dropped_bytes.fetch_add(len, std::memory_order_relaxed);
        return;
    }
    memcpy(copy, data, len);
    live_pieces_bytes.fetch_add(len);
    live_piece_ring[head % live_pieces] = {copy, len, 0, place, live_offers_made.load(std::memory_order_relaxed)};
    live_pieces_head.store(head + 1, std::memory_order_release);
    live_wake();
}

// As much of the piece as the ring has room for (all of it when `all`); true
// when it is all in.
static bool live_kept_put(struct live_piece *p, bool all)
{
    size_t n = all ? p->len - p->done : live_fits(p->len - p->done);
    if (n)
        live_hand_over(p->bytes + p->done, n, p->place + p->done);
    p->done += n;
    return p->done == p->len;
}

int live_kept_take(uint64_t offers, bool waiting, bool all)
{
    uint32_t tail = live_pieces_tail.load(std::memory_order_relaxed);
    while (tail != live_pieces_head.load(std::memory_order_acquire)) {
        struct live_piece *p = &live_piece_ring[tail % live_pieces];
        if (p->offer > offers || (p->offer == offers && !waiting))
            break;
        if (p->offer == offers && live_taking()) {
            if (!live_kept_put(p, all))
                return 0;
        } else if (p->offer < offers && live_taking()) {
            // The feed went past its offer: the clients' bytes jump its
            // places, and they are told so as after any break.
            live_dropped_bytes.fetch_add(p->len - p->done, std::memory_order_relaxed);
        }
        free(p->bytes);
        live_pieces_bytes.fetch_sub(p->len);
        live_pieces_tail.store(++tail, std::memory_order_release);
    }
    return 1;
}
