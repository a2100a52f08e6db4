// The clients' ring: the serving thread's private backlog of the stream, in
// file order, which it fills from its feed (live_feed.cpp) and sends from;
// the end of its last complete frame is what clients may have.
#include <string.h>
#include <unistd.h>

#include "live/live.h"
#include "live/live_state.h"

std::atomic<int> live_wanted{0};
std::atomic<uint64_t> live_dropped_bytes{0};
unsigned char *live_ring;
std::atomic<uint64_t> live_head{0};
std::atomic<uint64_t> live_tail{0};
int live_wake_fd = -1;

// Where its next byte goes (past live_head while a
// frame is unfinished), whether it skips to the next 0x7E before it copies
// again, whether that skip counts as a loss, and whether bytes went by unseen.
static uint64_t live_wpos;
static bool live_hunting;
static bool live_hunt_counts;
static bool live_gap;
// The stream place of the byte at live_wpos while a run goes on (the bytes
// put follow each other in the stream).
static uint64_t live_wplace;
static bool live_run_open;

// Where each run of the ring begins: its ring position, stream place, and
// the bytes dropped for the clients before it (live_dropped_bytes then). A
// client is told the place of its first byte, and of the first after each
// break, from here.
static const uint64_t live_runs_kept = 64;
struct live_run {
    uint64_t pos, place, dropped;
};
static struct live_run live_runs[live_runs_kept];
static uint64_t live_runs_count;

static void live_run_begin(uint64_t pos, uint64_t place)
{
    live_runs[live_runs_count % live_runs_kept] = {pos, place, live_dropped_bytes.load(std::memory_order_relaxed)};
    live_runs_count++;
}

int live_run_get(uint64_t index, uint64_t *pos, uint64_t *place, uint64_t *dropped)
{
    if (index >= live_runs_count)
        return 0;
    if (live_runs_count - index > live_runs_kept)
        return -1;
    const struct live_run *r = &live_runs[index % live_runs_kept];
    *pos = r->pos;
    *place = r->place;
    *dropped = r->dropped;
    return 1;
}

uint64_t live_run_oldest(void)
{
    return live_runs_count > live_runs_kept ? live_runs_count - live_runs_kept : 0;
}

// The newest run that begins at or before `pos`: runs begin at the head of
// what clients may have, so bytes handed over before it belong to it.
int live_run_find(uint64_t pos, uint64_t *index)
{
    for (uint64_t i = live_runs_count; i > 0 && live_runs_count - i < live_runs_kept; i--) {
        if (live_runs[(i - 1) % live_runs_kept].pos <= pos) {
            *index = i - 1;
            return 0;
        }
    }
    return -1;
}

void live_ring_reset(void)
{
    live_head = 0;
    live_tail = 0;
    live_wpos = 0;
    live_hunting = false;
    live_hunt_counts = false;
    live_gap = false;
    live_wplace = 0;
    live_run_open = false;
    live_runs_count = 0;
    live_dropped_bytes = 0;
    // The start of the run is a frame boundary: until the capture has seen
    // that nobody is connected, a client gets the stream from its first byte.
    live_wanted = live_look;
}

void live_wake(void)
{
    uint64_t one = 1;
    ssize_t n = write(live_wake_fd, &one, sizeof one);
    (void)n; // a counter that is already set wakes the thread as well
}

// The unfinished frame is dropped, and so is everything up to the next 0x7E:
// clients are only ever given whole frames.
static void live_begin_hunt(bool counts)
{
    if (counts)
        live_dropped_bytes.fetch_add(live_wpos - live_head.load(std::memory_order_relaxed),
                                     std::memory_order_relaxed);
    live_wpos = live_head.load(std::memory_order_relaxed);
    live_hunting = true;
    live_hunt_counts = counts;
    live_run_open = false;
}

// Past the next 0x7E; false when the chunk holds none (or nothing after it).
static bool live_hunt(const unsigned char **data, size_t *len, uint64_t *place)
{
    const unsigned char *flag = static_cast<const unsigned char *>(memchr(*data, 0x7e, *len));
    size_t skip = flag ? (size_t)(flag + 1 - *data) : *len;
    if (live_hunt_counts)
        live_dropped_bytes.fetch_add(skip, std::memory_order_relaxed);
    live_hunting = !flag;
    *data += skip;
    *len -= skip;
    *place += skip;
    return *len > 0;
}

uint64_t live_readers_tail;

size_t live_fits(size_t want)
{
    uint64_t tail = live_tail.load(std::memory_order_acquire);
    // With every complete frame sent, only an unfinished frame holds the
    // room: it must come whole (or, too big for the ring, be dropped,
    // counted).
    if (tail == live_head.load(std::memory_order_relaxed))
        return want;
    uint64_t room = live_ring_size - (live_wpos - tail);
    uint64_t waiting = live_wpos - live_readers_tail;
    uint64_t pass = waiting < live_pass_bytes ? live_pass_bytes - waiting : 0;
    if (pass < room)
        room = pass;
    return (size_t)(want < room ? want : room);
}

// Into the ring at live_wpos; false, and counted, when it does not fit in what
// the serving thread has released.
static bool live_put(const unsigned char *data, size_t len, uint64_t place)
{
    uint64_t used = live_wpos - live_tail.load(std::memory_order_acquire);
    if (len > live_ring_size - used) {
        live_dropped_bytes.fetch_add(len, std::memory_order_relaxed);
        live_begin_hunt(true);
        return false;
    }
    // The run's start is known before any of its bytes can be.
    if (!live_run_open)
        live_run_begin(live_wpos, place);
    live_run_open = true;
    live_wplace = place + len;
    uint64_t at = live_wpos & (live_ring_size - 1);
    size_t first = len < live_ring_size - at ? len : (size_t)(live_ring_size - at);
    memcpy(live_ring + at, data, first);
    memcpy(live_ring, data + first, len - first);
    live_wpos += len;
    return true;
}

// What a client may have now ends after the chunk's last 0x7E.
static void live_publish(const unsigned char *data, size_t len)
{
    const unsigned char *flag = static_cast<const unsigned char *>(memrchr(data, 0x7e, len));
    if (flag)
        live_head.store(live_wpos - len + (uint64_t)(flag + 1 - data));
}

// A reset that cut no frame leaves the run as it was: the return's bytes
// follow in place, and the clients have nothing new to be told.
void live_cut(void)
{
    uint64_t head = live_head.load(std::memory_order_relaxed);
    if (live_wpos != head) {
        live_dropped_bytes.fetch_add(live_wpos - head, std::memory_order_relaxed);
        live_run_open = false;
    }
    live_wpos = head;
    live_hunting = false;
}

bool live_taking(void)
{
    int wanted = live_wanted.load(std::memory_order_acquire);
    if (wanted & live_look)
        wanted = live_wanted.fetch_and(~live_look);
    if (!(wanted & live_feed))
        live_gap = true;
    return wanted & live_feed;
}

void live_hand_over(const unsigned char *data, size_t len, uint64_t place)
{
    if (live_gap) {
        live_gap = false;
        live_begin_hunt(false);
    } else if (live_run_open && place != live_wplace) {
        // Places the clients never had (lost to the stream, or to the
        // feed): frames start afresh after them.
        live_begin_hunt(true);
    }
    if (live_hunting && !live_hunt(&data, &len, &place))
        return;
    if (live_put(data, len, place))
        live_publish(data, len);
}
