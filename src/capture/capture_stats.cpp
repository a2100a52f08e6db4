#include "capture/capture_stats.h"

#include <stdio.h>
#include <string.h>

#include "control/control.h"

std::atomic<uint64_t> capture_port_returns{0};
std::atomic<int64_t> capture_current_size{-1};
std::atomic<int64_t> capture_started{0};
std::atomic<uint64_t> capture_started_ticks{0};
std::atomic<int64_t> capture_waiting_since{0};
std::atomic<uint64_t> capture_longest_unread_ms{0};

// The name under a sequence count: odd while the capture rewrites it, so a
// reader sees a torn copy and tries again; the writer never waits.
static std::atomic<uint32_t> name_seq{0};
static std::atomic<char> name_text[1024];

// One slot per second: the ten whole seconds of the window and the current,
// unfinished one, each tagged with its second.
enum { rate_window = 10, rate_slots = rate_window + 1 };
static std::atomic<uint64_t> rate_second[rate_slots], rate_count[rate_slots];

void capture_stats_reset(void)
{
    capture_account_reset();
    capture_port_returns = 0;
    capture_current_size = -1;
    capture_started_ticks = control_ticks();
    capture_waiting_since = 0;
    capture_longest_unread_ms = 0;
    for (int i = 0; i < rate_slots; i++)
        rate_second[i] = rate_count[i] = 0;
    capture_stats_set_name("");
}

void capture_stats_begin(void)
{
    capture_started = (int64_t)control_clock(nullptr);
}

void capture_stats_set_name(const char *name)
{
    size_t n = strlen(name);
    n = n < sizeof name_text - 1 ? n : sizeof name_text - 1;
    // Each byte is a release: a reader that sees one of them sees the odd
    // count before it too, and knows its copy is torn.
    name_seq.fetch_add(1, std::memory_order_relaxed);
    for (size_t i = 0; i <= n; i++)
        name_text[i].store(i < n ? name[i] : 0, std::memory_order_release);
    name_seq.fetch_add(1, std::memory_order_release);
}

int capture_stats_name(char *out, size_t size)
{
    for (int tries = 0; tries < 100; tries++) {
        uint32_t before = name_seq.load(std::memory_order_acquire);
        if (before & 1)
            continue;
        size_t i = 0;
        for (; i + 1 < size && i < sizeof name_text; i++)
            if ((out[i] = name_text[i].load(std::memory_order_acquire)) == 0)
                break;
        out[i < size ? i : size - 1] = 0;
        if (name_seq.load(std::memory_order_relaxed) == before)
            return 0;
    }
    out[0] = 0;
    return -1;
}

void capture_stats_count(uint64_t bytes, uint64_t now)
{
    int slot = (int)(now % rate_slots);
    if (rate_second[slot].load(std::memory_order_relaxed) != now) {
        rate_count[slot].store(0, std::memory_order_relaxed);
        rate_second[slot].store(now, std::memory_order_release);
    }
    rate_count[slot].fetch_add(bytes, std::memory_order_relaxed);
}

// Only whole seconds count: the current one (and the one the capture began
// in) has had part of a second's bytes, and would read low.
uint64_t capture_stats_rate(uint64_t now)
{
    uint64_t started = capture_started_ticks;
    uint64_t from = now > rate_window ? now - rate_window : 0;
    if (from <= started)
        from = started + 1;
    uint64_t to = now; // the window is [from, to)
    if (from >= to) {
        // Younger than two seconds: what it has, over its own life.
        from = started;
        to = now + 1;
    }
    uint64_t sum = 0;
    for (int i = 0; i < rate_slots; i++) {
        uint64_t second = rate_second[i].load(std::memory_order_acquire);
        if (second >= from && second < to)
            sum += rate_count[i].load(std::memory_order_relaxed);
    }
    return to > from ? sum / (to - from) : 0;
}

void capture_stats_unread(uint64_t ms)
{
    // One writer (the capture thread): a plain compare is enough.
    if (ms > capture_longest_unread_ms.load(std::memory_order_relaxed))
        capture_longest_unread_ms.store(ms, std::memory_order_relaxed);
}

void capture_stats_unread_line(char *out, size_t size)
{
    snprintf(out, size, "longest unread %llu ms", (unsigned long long)capture_longest_unread_ms);
}
