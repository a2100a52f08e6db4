// What the storage thread and the serving thread of the live stream share,
// and the serving thread's own pieces. Internal to the capture.
#pragma once

#include <stdint.h>

#include <atomic>

#include "live/live.h"

// The ring the storage thread copies into: a power of two, so that a place in
// the stream (counted from the start of the run) maps to a byte by a mask.
// A client falls behind when more than live_backlog of it waits for it; the
// rest of the ring is the room the capture has while the serving thread is
// slow to run.
static const uint64_t live_ring_size = 16ull << 20;
static const uint64_t live_backlog = 8ull << 20;

// Bits of live_wanted: a client is connected (set and cleared by the serving
// thread), and "look": the capture has not yet seen that nobody is connected,
// so it must tell itself that the bytes it lets go by leave a gap.
enum { live_feed = 1, live_look = 2 };

extern unsigned char *live_ring;
// Written by the storage thread only: the end of the last complete frame in
// the ring (the byte after its 0x7E). Clients are never given more.
extern std::atomic<uint64_t> live_head;
// Written by the serving thread only: it is done with the ring before this.
extern std::atomic<uint64_t> live_tail;
// The serving thread takes new frames in batches: it wakes on its own every
// live_batch_ms while a client is connected, and the capture wakes it
// earlier only once live_wake_bytes have come since it last looked
// (live_seen), so that a client costs a few system calls per batch, not
// several per read of the port.
static const int live_batch_ms = 50;
static const uint64_t live_wake_bytes = 256 << 10;
extern std::atomic<uint64_t> live_seen;
// 1 while the serving thread sleeps and wants to be woken by new frames.
extern std::atomic<int> live_sleeping;
extern int live_wake_fd;
// The listening socket, made by live_start; the serving thread accepts on it.
extern int live_listen_fd;
// Set by live_stop once the capture thread has ended.
extern std::atomic<int> live_stopping;

// live_ring.cpp: a fresh ring for a new run.
void live_ring_reset(void);
// Serving thread: the stream place of the byte at `pos` of the ring (handed
// over already, so its run is known). 0, or -1 when so many runs began since
// that its own is no longer known (the caller starts the client afresh).
int live_place_of(uint64_t pos, uint64_t *place);
// Wakes the serving thread (an eventfd write, which never waits).
void live_wake(void);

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
                        // it joined, or skipped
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
int live_client_send(struct live_client *c, uint64_t head);
// Whether a client has had everything up to `head`.
bool live_client_done(const struct live_client *c, uint64_t head);
// Reads and drops what a client sent (a decoder may send requests: they go
// nowhere); marks it half closed at its end. -1 when the read failed.
int live_client_read(struct live_client *c);
// Ends a client's connection; `why` for the console line.
void live_client_end(struct live_client *c, const char *why);
// The console line of a client's skipped bytes, when there are new ones.
void live_client_report(struct live_client *c);
// The line counting the clients that came and ended without a line each,
// when there are any since the last.
void live_clients_report_unsaid(void);
