// What the capture has done so far, for the status answer and the summary at
// its end. Written by the capture's threads, read by any thread; nothing
// here takes a lock or waits, so a reader never holds the capture up.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

// The account of the stream's bytes. Read and lost only ever grow, by any
// thread, each byte read before it is stored or lost; the others move bytes
// from one term to another and change under the account's sequence count,
// through the capture_stats_ calls below, by one thread at a time (the
// storage thread, or whoever stands in for it once it has ended).
extern std::atomic<uint64_t> capture_bytes_read;    // places of the stream: read, or kept by the configuration
extern std::atomic<uint64_t> capture_bytes_lost;    // read, but in no file
extern std::atomic<uint64_t> capture_bytes_written; // into capture files, in all (copies of a rescue too)
extern std::atomic<uint64_t> capture_files_made;
extern std::atomic<uint64_t> capture_files_removed; // by the ring ("-n")
extern std::atomic<uint64_t> capture_ring_bytes;    // the bytes those files held
// Capture files removed by someone else (the current one, or its directory):
// how many, the bytes they held in all, and those of them that went with
// them (the rest was copied into the next file, or counted lost).
extern std::atomic<uint64_t> capture_removed_files;
extern std::atomic<uint64_t> capture_removed_held;
extern std::atomic<uint64_t> capture_removed_bytes;
extern std::atomic<uint64_t> capture_port_returns;  // the modem went away and came back
extern std::atomic<int64_t> capture_current_size;   // of the current file, -1 none
extern std::atomic<int64_t> capture_started;        // wall time the log began, 0 not yet
extern std::atomic<uint64_t> capture_started_ticks; // and its monotonic second
extern std::atomic<int64_t> capture_waiting_since;  // wall time the port went, 0 while it is there
// The longest the port went unread while the modem was there: from the end of
// one read of the port, or wait for its input, to the start of the next.
extern std::atomic<uint64_t> capture_longest_unread_ms;

// Back to nothing done; the capture thread calls it as it begins. The wall
// time the log began is left as it is.
void capture_stats_reset(void);
// The log begins now: its wall time, which a status answer says from then on,
// even while the modem is still being configured.
void capture_stats_begin(void);

// The current capture file's path (empty: none). Capture thread only.
void capture_stats_set_name(const char *name);
// Copies it into `out`. 0, or -1 when it kept changing under the copy.
int capture_stats_name(char *out, size_t size);

// The account back to nothing.
void capture_account_reset(void);
// `bytes` more written into the current file.
void capture_stats_wrote(uint64_t bytes);
// One more capture file made.
void capture_stats_file_made(void);
// `files` more removed by the ring (0: a file the ring emptied to delete it
// later), with `bytes` that were in them.
void capture_stats_ring_removed(uint64_t files, uint64_t bytes);
// `files` more removed by someone else, which held `held` bytes, `with` of
// which went with them.
void capture_stats_removed(uint64_t files, uint64_t held, uint64_t with);

// The current file was removed and no directory can take a new one: the
// storage writes on into it, nobody can reach it. From here on the account
// counts it as removed, holding `size` bytes now and what it gets next, of
// which `seen` went with it (what its remover could see) and the rest is
// lost, as its close will count them.
void capture_stats_stranded(uint64_t size, uint64_t seen);
// The current file, removed by someone else, is let go: as
// capture_stats_removed of one file, in the same step no longer stranded.
void capture_stats_current_removed(uint64_t held, uint64_t with);

// The account at one moment. captured = in_files + ring + with_removed (each
// byte stored counted once); read = captured + lost, once the stream's ring
// is empty (before that read holds what waits in it too, never less).
struct capture_account {
    uint64_t read, captured, in_files, ring, with_removed, lost, files, ring_files, removed_files;
    bool stranded; // the current file is removed (capture_stats_stranded)
};
void capture_stats_account(struct capture_account *a);

// Bytes in the capture's files now.
uint64_t capture_stats_in_files(void);

// The summary of the capture so far, "captured B bytes in F files (R removed
// by the ring) in S s, M modem resets, L bytes lost; read N = I in files + G
// removed by the ring + W with removed files + L lost", into `out`: B counts
// each byte once, and N is the sum that follows it.
void capture_stats_summary(char *out, size_t size);

// The port went unread for `ms`: kept when it is the longest so far.
void capture_stats_unread(uint64_t ms);
// "longest unread N ms", the summary's second line, into `out`.
void capture_stats_unread_line(char *out, size_t size);

// Bytes the port delivered, at monotonic second `now`, for the rate.
void capture_stats_count(uint64_t bytes, uint64_t now);
// Bytes a second over the last 10 whole seconds before monotonic second
// `now` (the unfinished second `now` left out); a capture younger than that
// over its whole seconds so far.
uint64_t capture_stats_rate(uint64_t now);

// The port's reader: adds `count` bytes read at tick `now`; after more than
// two ticks since the last one, the throughput line, counted in
// capture_throughput_lines (the storage thread reports failed writes after
// each).
void capture_throughput(int32_t count, uint64_t now);
extern std::atomic<uint32_t> capture_throughput_lines;
