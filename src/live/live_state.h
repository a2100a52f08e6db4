// The live server's own state: the clients' ring its feed fills, the runs and
// clients' table of its serving thread. Internal to the capture.
#pragma once

#include <stdint.h>

#include <atomic>

#include "live/live.h"

// The clients' ring, filled by the serving thread's feed: a power of two, so
// that a place in the stream (counted from the start of the run) maps to a
// byte by a mask. A client falls behind when more than live_backlog of it
// waits for it; the rest of the ring is the room the feed has while the
// slowest client is yet to be moved on.
static const uint64_t live_ring_size = 16ull << 20;
static const uint64_t live_backlog = 8ull << 20;

// Bits of live_wanted: a client is connected (set and cleared by the serving
// thread), and "look": the feed has not yet seen that nobody is connected,
// so it must tell itself that the bytes it lets go by leave a gap.
enum { live_feed = 1, live_look = 2 };

extern unsigned char *live_ring;
// The end of the last complete frame in the ring (the byte after its 0x7E).
// Clients are never given more.
extern std::atomic<uint64_t> live_head;
// The ring before this is no client's any more.
extern std::atomic<uint64_t> live_tail;
// The serving thread takes new bytes in batches: it wakes on its own every
// live_batch_ms while a client is connected, so that a client costs a few
// system calls per batch, not several per read of the port.
static const int live_batch_ms = 50;
// Wakes the serving thread's poll (an eventfd write, which never waits).
extern int live_wake_fd;
// The listening socket, made by live_start; the serving thread accepts on it.
extern int live_listen_fd;
// Set by live_stop once the capture thread has ended.
extern std::atomic<int> live_stopping;

// live_ring.cpp: a fresh ring for a new run.
void live_ring_reset(void);
// Whether bytes of the stream go into the ring now (a client is connected);
// when not, the bytes let go leave a gap that the next hand-over hunts past.
bool live_taking(void);
// The stream's bytes in file order; `place` is the stream place of data[0].
// What does not fit is lost for the clients only and counted
// (live_dropped_bytes). Bytes that do not follow the last ones (the places
// between were lost, or went by while nobody was connected) begin a new run:
// the unfinished frame before them is dropped and the clients go on at the
// first frame boundary after, so that a torn frame never reaches them.
void live_hand_over(const unsigned char *data, size_t len, uint64_t place);
// The feed puts no more while the clients that read have this much waiting:
// what it has not taken waits in the stream ring, so that a burst (the
// stream after the kept bytes, or after the serving thread was held up)
// never puts the reading client furthest on further behind than its
// backlog. A slower client, or one that took nothing for live_reading_ms,
// does not hold the feed: it falls behind, and skips. (A second of a 10 MB/s stream is well within the
// stream ring, and a busy host behind adb may pause for hundreds of ms.)
static const uint64_t live_pass_bytes = 2ull << 20;
static const uint64_t live_reading_ms = 1000;
// Serving thread: the ring position of the client furthest on that reads
// (the ring's head when none does).
extern uint64_t live_readers_tail;
// How much of `want` bytes to hand over now: within what the reading clients
// may have waiting, and within the ring's room, unless every client has had
// every complete frame (then an unfinished frame bigger than the ring is what
// fills it); the rest waits where it is until the clients took more. The
// kept bytes are paced the same way, waiting in their own hand-over: put at
// once, more than a backlog of them would make every client skip them.
size_t live_fits(size_t want);
// The port went away after the bytes handed over so far. A frame it cut is
// dropped for the clients (counted in live_dropped_bytes), and the stream of
// its return starts afresh: a torn frame never joins the first of the next.
void live_cut(void);
// Run `index` (counted from the capture's first): its ring position, the
// stream place there, and live_dropped_bytes as it began. 1, 0 when it has
// not begun, -1 when so many runs began since that it is forgotten.
int live_run_get(uint64_t index, uint64_t *pos, uint64_t *place, uint64_t *dropped);
// The index of the oldest run live_run_get still knows (0 before any).
uint64_t live_run_oldest(void);
// The index of the run the byte at ring position `pos` belongs to (handed
// over already). 0, or -1 when forgotten (the caller starts afresh).
int live_run_find(uint64_t pos, uint64_t *index);
void live_wake(void);

// live_feed.cpp: the feed of a new capture, nothing offered yet.
void live_feed_reset(void);
// The storage thread's offers so far (live_feed.cpp): the kept bytes handed
// over now come before the next.
extern std::atomic<uint64_t> live_offers_made;

// live_kept.cpp: no kept bytes on their way, for a new capture.
void live_kept_reset(void);
// Serving thread: the kept bytes that come before offer `offers` into the
// clients' ring when `waiting` for it (the feed is at its place), as far as
// they fit (live_fits) unless `all`; those of an earlier offer (the feed went
// past it) are let go, counted in live_dropped_bytes while clients take
// bytes. 1 when none of offer `offers` waits (of those pushed so far), 0 when
// some wait for room.
int live_kept_take(uint64_t offers, bool waiting, bool all);
// Frees the kept bytes nobody took (the serving thread has ended).
void live_kept_release(void);
// Takes what came since the last call: kept bytes handed over, then the
// offered stream up to the reader's head, into the ring, as far as it fits
// (live_fits). 1 when more waits for the next pass, 0 when it took all.
int live_feed_pull(void);
// 1 from live_start to live_stop: the storage thread hands over and offers.
extern std::atomic<int> live_serving;
// How far into the offered stream the feed has gone (a count of its bytes,
// as the stream's head), after its last pull.
extern std::atomic<uint64_t> live_fed;

// live_serve.cpp: the serving thread's entry; ignores its argument.
void *live_serve(void *arg);

// live_client.cpp: the clients' table, owned by the serving thread.
struct live_client {
    int fd;             // -1: slot free
    uint32_t number;
    uint64_t pos;       // next byte of the stream to send it
    uint64_t skipped;   // bytes it skipped because it fell behind
    uint64_t reported;  // skipped bytes the console has been told of
    bool half_closed;   // it will send nothing more (it may still read)
    bool at_boundary;   // what it was sent (owed bytes included) ends a frame
    uint32_t owed_len;  // the rest of the frame it was in when it fell
    uint32_t owed_sent; // behind, kept for it in live_owed, and how much of it is out
    bool tell;          // the place its next byte from the ring has is still to be said:
                        // it joined, skipped, or its run ended
    uint64_t moved_ms;  // when it last took bytes (or joined)
    uint64_t run;       // the run its bytes come from (UINT64_MAX until told)
    uint64_t dropped;   // live_dropped_bytes as that run began
};
// A client that falls behind in the middle of a frame is still sent that
// frame's end, from here, so that its stream holds whole frames only. A frame
// longer than this is cut.
static const uint32_t live_owed_size = 65536;
extern unsigned char live_owed[live_max_clients][live_owed_size];
extern struct live_client live_table[live_max_clients];

// An empty table, numbers from 1 again, no uid refused yet.
void live_clients_reset(void);

// Takes every waiting connection: refused unless the peer may see the stream
// or while live_max_clients are connected; a new client starts at `head`.
// 0, or -1 after a console line when accept failed otherwise than for want of
// a connection (out of descriptors: the caller leaves the listener a while).
int live_accept(int listen_fd, uint64_t head);
// Sends a client what it has not had up to `head`, first skipping to `head`
// when it fell too far behind. 0, or -1 when the client is gone.
int live_client_send(struct live_client *c, uint64_t head, uint64_t now_ms);
// Whether a client has had everything up to `head`.
bool live_client_done(const struct live_client *c, uint64_t head);
// Reads and drops what a client sent (a decoder may send requests: they go
// nowhere); marks it half closed at its end. -1 when the read failed.
int live_client_read(struct live_client *c);
// At the stop, before a client that is still there ends: the bytes that the
// breaks after its run dropped count as skipped for it, and it is said if it
// was not.
void live_client_settle(struct live_client *c);
// Ends a client's connection; `why` for the console line.
void live_client_end(struct live_client *c, const char *why);
// The console line of a client's skipped bytes, when there are new ones.
void live_client_report(struct live_client *c);
// Says a client whose coming was not said (it came after the first few of a
// few seconds) after all: its coming, and where its bytes began. At a
// report, only one that was there at the report before.
void live_client_say(struct live_client *c, bool at_report);
// The line counting the clients that came and ended without a line each,
// when there are any since the last; whether there are.
void live_clients_report_unsaid(void);
bool live_clients_unsaid(void);
