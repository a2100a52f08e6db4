// The live stream: what the capture records, served at the same time to a few
// local clients (a host decoder behind `adb forward`) on an abstract local
// socket. A serving thread of its own takes the port's bytes from the run's
// stream ring itself, as a second reader that never holds the port's reader
// up, and owns the sockets and each client's place; the storage thread only
// hands over the configuration's kept bytes and offers the stream.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

struct stream_buf;

// Nonzero while a client is connected (or, at a run's start, until the feed
// has looked); the serving thread's own.
extern std::atomic<int> live_wanted;

// Storage thread: `len` bytes of the configuration's kept bytes at stream
// place `place`, in file order, as it reads them and before live_offer. They
// are copied (the caller keeps its own); never waits: what the hand-over has
// no room for is lost for the clients only and counted (live_dropped_bytes).
// Nothing without a live server.
void live_keep(const unsigned char *data, size_t len, uint64_t place);
// Storage thread, once the kept bytes of the capture's start, or of a return
// of the modem, are handed over: the clients' bytes go on with the run's
// stream `s` from ring position `pos` (0, or the port-back mark's), the byte
// there at stream place `place`.
void live_offer(struct stream_buf *s, uint64_t pos, uint64_t place);
// Storage thread, after the reader's end: returns once the serving thread
// has taken the last of `s` and let it go, so that it may be freed.
void live_offer_end(struct stream_buf *s);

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
// (counted from 1 in the order they came, 0: free) and the bytes of the files
// it skipped: it fell behind, or the stream broke (a gap, a reset) while it
// was there.
extern std::atomic<uint32_t> live_client_number[live_max_clients];
extern std::atomic<uint64_t> live_client_skipped[live_max_clients];
// What every client of the run skipped, those gone included.
extern std::atomic<uint64_t> live_skipped_bytes;
// Bytes of the files that no client got: the clients' ring was full, the
// feed fell a stream ring behind the reader, or a frame torn by a gap or a
// reset was dropped. Lost for the clients, never for the files.
extern std::atomic<uint64_t> live_dropped_bytes;

// Clients connected now.
int live_client_count(void);
