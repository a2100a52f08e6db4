// The live stream: what the capture records, served at the same time to a few
// local clients (a host decoder behind `adb forward`) on an abstract local
// socket. The storage thread only copies the stream into a ring and never
// waits; a serving thread of its own owns the sockets and each client's place.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

// Read by the storage thread before each hand-over: nonzero means hand the bytes
// over with live_hand_over. 0 while no client is connected (and no -l).
extern std::atomic<int> live_wanted;

// Storage thread only: the stream's bytes as they go into the files, in file
// order (the configuration's kept bytes first); `place` is the stream place of
// data[0]. Never waits; what does not fit is lost for the clients only and
// counted (live_dropped). Bytes that do not follow the last ones (the places
// between were lost, or went by while nobody was connected) begin a new run:
// the unfinished frame before them is dropped and the clients go on at the
// first frame boundary after, so that a torn frame never reaches them.
void live_hand_over(const unsigned char *data, size_t len, uint64_t place);

// Storage thread: the port went away after the bytes handed over so far. A
// frame it cut is dropped for the clients (counted in live_dropped_bytes),
// and the stream of its return starts afresh: a torn frame never joins the
// first of the next one.
void live_cut(void);

// Main thread, before the capture thread starts: listens on the abstract
// socket `name` and starts the serving thread. 0, or -1 after one console
// line (nothing left behind).
int live_start(const char *name);

// Main thread, at the end of the run: waits for the capture thread to end,
// gives each client the rest up to the last complete frame (a few seconds at
// most), ends their connections and the serving thread, and frees it all.
// Nothing to do when live_start did not succeed.
void live_stop(void);

static const int live_max_clients = 4;

// Clients connected now, 0 to live_max_clients.
extern std::atomic<int> live_clients;
// Per slot (0 to live_max_clients - 1): the number of the client in it
// (counted from 1 in the order they came, 0: free) and the bytes it skipped
// because it fell behind.
extern std::atomic<uint32_t> live_client_number[live_max_clients];
extern std::atomic<uint64_t> live_client_skipped[live_max_clients];
// Bytes the capture could not hand over to the serving thread (its ring was
// full): lost for the clients, never for the files.
extern std::atomic<uint64_t> live_dropped_bytes;

// Clients connected now.
int live_client_count(void);
// 1 and the number and skipped bytes of the client in `slot`, 0 when the slot
// is free (or out of range; nothing set then).
int live_client_get(int slot, uint32_t *number, uint64_t *skipped);
