// The serving thread's own feed: the port's bytes taken straight from the
// run's stream ring, so that a storage thread held up by a slow disk never
// holds the clients up. Before them come the configuration's kept bytes,
// which the storage thread hands over as copies while it reads them
// (live_kept.cpp); then it offers the stream (live_offer), at the start and
// at each return of the modem. Only this thread puts into the clients'
// ring. The reader never waits for it: bytes the reader may have overwritten
// before they were copied are never handed over, and the feed goes on at the
// reader's head.
#include <unistd.h>

#include "capture/stream.h"
#include "live/live.h"
#include "live/live_state.h"

std::atomic<int> live_serving{0};
static std::atomic<struct stream_buf *> live_src{nullptr};
static std::atomic<int> live_src_end{0};

// The storage thread's offers, counted from 0 (the start of the capture, then
// one at each return of the modem): each gives the stream place of the byte
// at ring position `pos`, which the kept bytes handed over before it
// precede, and the bytes of every gap before it (live_gaps_unknown when the
// storage thread's last mark was gone already). Written by the storage
// thread only, each slot before the count.
struct live_offer_slot {
    std::atomic<uint64_t> pos, place, gaps;
};
static const uint64_t live_gaps_unknown = UINT64_MAX;
static const uint32_t live_offers_kept = 64;
static struct live_offer_slot live_offers[live_offers_kept];
std::atomic<uint64_t> live_offers_made{0};

// Where the feed is: the ring position of the next byte, the next mark's
// index, every gap's bytes before that position, what to add for a place,
// the offers it has applied, and whether it waits for the next one (at the
// start, and at each port-back mark).
struct live_feed_state {
    struct stream_buf *s;
    uint64_t pos, mark, gaps, base, offers;
    bool waiting;
};
static struct live_feed_state live_fs;
std::atomic<uint64_t> live_fed{0};
static unsigned char live_scratch[65536];

void live_feed_reset(void)
{
    live_fs = {nullptr, 0, 0, 0, 0, 0, true};
    live_fed = 0;
    live_src = nullptr;
    live_src_end = 0;
    live_offers_made = 0;
    live_kept_reset();
}

// The gaps in `place`: those of the marks the storage thread has taken (the
// port-back mark of a return, and any at its place), whose gap total the
// newest of them holds. A feed that went past the offer knows only the gaps
// where it is now.
static uint64_t live_offer_gaps(const struct stream_buf *s)
{
    uint64_t taken = s->marks_tail.load(std::memory_order_relaxed);
    struct stream_mark m;
    if (taken == 0)
        return 0;
    return stream_mark_at(s, taken - 1, &m) == 1 ? m.gaps : live_gaps_unknown;
}

void live_offer(struct stream_buf *s, uint64_t pos, uint64_t place)
{
    if (!live_serving.load())
        return;
    uint64_t n = live_offers_made.load(std::memory_order_relaxed);
    live_offers[n % live_offers_kept].pos.store(pos, std::memory_order_relaxed);
    live_offers[n % live_offers_kept].place.store(place, std::memory_order_relaxed);
    live_offers[n % live_offers_kept].gaps.store(live_offer_gaps(s), std::memory_order_relaxed);
    live_offers_made.store(n + 1);
    live_src.store(s);
    live_wake();
}

void live_offer_end(struct stream_buf *s)
{
    if (live_src.load() != s)
        return;
    live_src_end.store(1);
    live_wake();
    while (live_src.load() == s)
        usleep(1000);
}

// The offer the feed waits for, once among the `made` ones: the stream goes
// on from there at its place. 1 applied, 0 not made yet.
static int live_feed_offer(struct live_feed_state *f, uint64_t made)
{
    if (made <= f->offers)
        return 0;
    // Far behind (the slot was reused): the newest offer.
    if (made - f->offers > live_offers_kept)
        f->offers = made - 1;
    const struct live_offer_slot *o = &live_offers[f->offers % live_offers_kept];
    uint64_t gaps = o->gaps.load(std::memory_order_relaxed);
    if (gaps == live_gaps_unknown)
        gaps = f->gaps;
    f->base = o->place.load(std::memory_order_relaxed) - o->pos.load(std::memory_order_relaxed) - gaps;
    f->offers++;
    f->waiting = false;
    return 1;
}

// The feed lost its place (it fell a whole ring behind the reader, or as
// many marks): it goes on at the reader's head, after the newest mark (at a
// return's mark when that is where the head is).
static void live_feed_resync(struct live_feed_state *f)
{
    struct stream_mark m;
    for (;;) {
        uint64_t head = f->s->head.load();
        uint64_t n = f->s->marks_head.load();
        if (n == 0) {
            f->pos = head;
            break;
        }
        if (stream_mark_at(f->s, n - 1, &m) != 1)
            continue;
        f->pos = m.at > head ? m.at : head;
        f->gaps = m.gaps;
        // A modem's return right where the feed goes on: it meets that mark
        // and waits there for the return's kept bytes and offer.
        f->mark = m.kind == stream_port_back && m.at == f->pos ? n - 1 : n;
        break;
    }
}

static void live_feed_mark(struct live_feed_state *f, const struct stream_mark *m)
{
    if (m->kind == stream_gap)
        f->gaps = m->gaps;
    else if (m->kind == stream_port_lost)
        live_cut();
    else if (m->kind == stream_port_back)
        f->waiting = true; // the kept bytes of the modem's return come first
    f->mark++;
}

// The feed lost its place: the bytes it jumps are lost for the clients
// alone (the files have them), counted while clients take bytes, and the
// places' jump starts the clients afresh at the next frame.
static void live_feed_lost(struct live_feed_state *f)
{
    uint64_t from = f->pos;
    live_feed_resync(f);
    if (live_taking())
        live_dropped_bytes.fetch_add(f->pos - from, std::memory_order_relaxed);
}

// Bytes of the stream up to `end`, to the clients' ring as far as it has
// room (all of them once the reader has ended), or let go by while nobody is
// connected. 1 taken, 0 when the ring has no room now, -1 when the feed lost
// its place.
static int live_feed_bytes(struct live_feed_state *f, uint64_t end, bool all)
{
    if (!live_taking()) {
        f->pos = end;
        return 1;
    }
    size_t n = end - f->pos < sizeof live_scratch ? (size_t)(end - f->pos) : sizeof live_scratch;
    if (!all && (n = live_fits(n)) == 0)
        return 0;
    if (stream_copy(f->s, f->pos, live_scratch, n) < 0) {
        live_feed_lost(f);
        return -1;
    }
    live_hand_over(live_scratch, n, f->base + f->pos + f->gaps);
    f->pos += n;
    return 1;
}

// An offer at a position the feed went past (it lost its place, and a
// modem's return with it) is applied where the feed is; the kept bytes
// before it are let go.
static void live_feed_passed(struct live_feed_state *f)
{
    while (!f->waiting && live_offers_made.load() > f->offers &&
           live_offers[f->offers % live_offers_kept].pos.load(std::memory_order_relaxed) < f->pos)
        live_feed_offer(f, f->offers + 1);
}

// The stream from where the feed is to the reader's head, marks met in
// order, up to a port-back mark or as far as the clients' ring has room. 1
// when it stopped because it lost its place: the offers it went past come
// before any more bytes.
static int live_feed_stream(struct live_feed_state *f, bool all)
{
    while (!f->waiting) {
        uint64_t head = f->s->head.load();
        struct stream_mark m;
        int got = stream_mark_at(f->s, f->mark, &m);
        if (got < 0) {
            live_feed_lost(f);
            return 1;
        }
        uint64_t end = got == 1 && m.at < head ? m.at : head;
        if (f->pos < end) {
            int took = live_feed_bytes(f, end, all);
            if (took <= 0)
                return took < 0;
        } else if (got == 1 && m.at <= f->pos)
            live_feed_mark(f, &m);
        else
            break;
    }
    return 0;
}

int live_feed_pull(void)
{
    struct live_feed_state *f = &live_fs;
    // Asked before the last look: the reader has ended, and its head is final.
    bool ending = live_src_end.load();
    struct stream_buf *s = live_src.load();
    // A new capture's stream: from its start, at the offer that came with it.
    if (s && s != f->s)
        *f = {s, 0, 0, 0, 0, f->offers, true};
    bool more_kept = false;
    for (;;) {
        live_feed_passed(f);
        // Counted before the kept bytes are taken: every piece of an offer
        // counted is there by then, and none is let go unseen.
        uint64_t made = live_offers_made.load();
        int kept = live_kept_take(f->offers, f->waiting, ending);
        more_kept = !kept;
        if (!f->s || (f->waiting && (!kept || !live_feed_offer(f, made))))
            break;
        if (!live_feed_stream(f, ending) && !f->waiting)
            break;
    }
    live_fed.store(f->pos);
    bool more = more_kept || (f->s && !f->waiting && f->pos < f->s->head.load());
    if (ending && f->s) {
        f->s = nullptr;
        live_src_end.store(0);
        live_src.store(nullptr);
    }
    return more && !ending;
}
