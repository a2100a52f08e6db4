// The account of the stream's bytes. A byte moves between its terms in
// steps of more than one counter (a file the ring removes leaves the files
// and joins the ring's): those counters change under a sequence count, odd
// while they change, so that a reader sees every step whole or tries again.
// The writer never waits.
#include <sched.h>
#include <stdio.h>

#include <initializer_list>

#include "capture/capture_stats.h"
#include "control/control.h"

std::atomic<uint64_t> capture_bytes_read{0};
std::atomic<uint64_t> capture_bytes_lost{0};
std::atomic<uint64_t> capture_bytes_written{0};
std::atomic<uint64_t> capture_files_made{0};
std::atomic<uint64_t> capture_files_removed{0};
std::atomic<uint64_t> capture_ring_bytes{0};
std::atomic<uint64_t> capture_removed_files{0};
std::atomic<uint64_t> capture_removed_held{0};
std::atomic<uint64_t> capture_removed_bytes{0};

static std::atomic<uint32_t> account_seq{0};

// A stranded current file: the bytes written in all when it became one, its
// size and what its remover saw then. Every byte written since went into it.
static std::atomic<bool> stranded_on{false};
static std::atomic<uint64_t> stranded_written{0}, stranded_size{0}, stranded_seen{0};

// Each counter's change is a release: a reader that sees it sees the odd
// count before it too, and knows its copy is torn.
static void account_add(std::atomic<uint64_t> &counter, uint64_t n)
{
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_release);
}

void capture_account_reset(void)
{
    account_seq.fetch_add(1, std::memory_order_relaxed);
    for (std::atomic<uint64_t> *c : {&capture_bytes_written, &capture_files_made, &capture_files_removed,
                                     &capture_ring_bytes, &capture_removed_files, &capture_removed_held,
                                     &capture_removed_bytes})
        c->store(0, std::memory_order_release);
    stranded_on.store(false, std::memory_order_release);
    account_seq.fetch_add(1, std::memory_order_release);
    capture_bytes_read = capture_bytes_lost = 0;
}

void capture_stats_wrote(uint64_t bytes)
{
    account_seq.fetch_add(1, std::memory_order_relaxed);
    account_add(capture_bytes_written, bytes);
    account_seq.fetch_add(1, std::memory_order_release);
}

void capture_stats_file_made(void)
{
    account_seq.fetch_add(1, std::memory_order_relaxed);
    account_add(capture_files_made, 1);
    account_seq.fetch_add(1, std::memory_order_release);
}

void capture_stats_ring_removed(uint64_t files, uint64_t bytes)
{
    account_seq.fetch_add(1, std::memory_order_relaxed);
    account_add(capture_files_removed, files);
    account_add(capture_ring_bytes, bytes);
    account_seq.fetch_add(1, std::memory_order_release);
}

void capture_stats_removed(uint64_t files, uint64_t held, uint64_t with)
{
    account_seq.fetch_add(1, std::memory_order_relaxed);
    account_add(capture_removed_files, files);
    account_add(capture_removed_held, held);
    account_add(capture_removed_bytes, with);
    account_seq.fetch_add(1, std::memory_order_release);
}

void capture_stats_stranded(uint64_t size, uint64_t seen)
{
    account_seq.fetch_add(1, std::memory_order_relaxed);
    stranded_written.store(capture_bytes_written.load(std::memory_order_relaxed), std::memory_order_release);
    stranded_size.store(size, std::memory_order_release);
    stranded_seen.store(seen, std::memory_order_release);
    stranded_on.store(true, std::memory_order_release);
    account_seq.fetch_add(1, std::memory_order_release);
}

void capture_stats_current_removed(uint64_t held, uint64_t with)
{
    account_seq.fetch_add(1, std::memory_order_relaxed);
    account_add(capture_removed_files, 1);
    account_add(capture_removed_held, held);
    account_add(capture_removed_bytes, with);
    stranded_on.store(false, std::memory_order_release);
    account_seq.fetch_add(1, std::memory_order_release);
}

// A stranded file's bytes leave those in files: what its remover saw went
// with it, the rest is lost (`*pending`), as its close will count them.
static void account_strand(struct capture_account *a, uint64_t written, uint64_t at, uint64_t size,
                           uint64_t seen, uint64_t *pending)
{
    uint64_t now = size + (written - at);
    now = now < a->in_files ? now : a->in_files;
    seen = seen < now ? seen : now;
    a->in_files -= now;
    a->with_removed += seen;
    a->removed_files++;
    *pending = now - seen;
}

void capture_stats_account(struct capture_account *a)
{
    uint64_t written, held, lost, at = 0, size = 0, seen = 0;
    for (;;) {
        uint32_t before = account_seq.load(std::memory_order_acquire);
        if (before & 1) {
            // The writer is between two stores, or was preempted there.
            sched_yield();
            continue;
        }
        written = capture_bytes_written.load(std::memory_order_acquire);
        held = capture_removed_held.load(std::memory_order_acquire);
        a->ring = capture_ring_bytes.load(std::memory_order_acquire);
        a->with_removed = capture_removed_bytes.load(std::memory_order_acquire);
        a->files = capture_files_made.load(std::memory_order_acquire);
        a->ring_files = capture_files_removed.load(std::memory_order_acquire);
        a->removed_files = capture_removed_files.load(std::memory_order_acquire);
        // Within the step's view: a stranded file's close counts its lost
        // bytes after it ends the strand, and a view of the strand with a
        // later loss counted them twice.
        lost = capture_bytes_lost.load(std::memory_order_acquire);
        a->stranded = stranded_on.load(std::memory_order_acquire);
        if (a->stranded) {
            at = stranded_written.load(std::memory_order_acquire);
            size = stranded_size.load(std::memory_order_acquire);
            seen = stranded_seen.load(std::memory_order_acquire);
        }
        if (account_seq.load(std::memory_order_relaxed) == before)
            break;
    }
    a->in_files = written - a->ring - held;
    uint64_t pending = 0;
    if (a->stranded)
        account_strand(a, written, at, size, seen, &pending);
    a->captured = a->in_files + a->ring + a->with_removed;
    // Lost, then read: each byte is counted read before it is stored or
    // lost, so what is read now is never less than what the others say.
    a->lost = lost + pending;
    a->read = capture_bytes_read.load();
}

uint64_t capture_stats_in_files(void)
{
    struct capture_account a;
    capture_stats_account(&a);
    return a.in_files;
}

void capture_stats_summary(char *out, size_t size)
{
    struct capture_account a;
    capture_stats_account(&a);
    snprintf(out, size,
             "captured %llu bytes in %llu files (%llu removed by the ring) in %llu s, %llu modem "
             "resets, %llu bytes lost; read %llu = %llu in files + %llu removed by the ring + %llu with "
             "removed files + %llu lost",
             (unsigned long long)a.captured, (unsigned long long)a.files, (unsigned long long)a.ring_files,
             (unsigned long long)(control_ticks() - capture_started_ticks),
             (unsigned long long)capture_port_returns, (unsigned long long)a.lost, (unsigned long long)a.read,
             (unsigned long long)a.in_files, (unsigned long long)a.ring, (unsigned long long)a.with_removed,
             (unsigned long long)a.lost);
}
