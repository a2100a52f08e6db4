// Lines for the log's record from a thread that must not wait on storage:
// the live server's, which a disk held in a write must never stop. A ring of
// fixed slots between the one thread that queues and the one that writes:
// queueing never waits, and a line that finds the ring full is dropped and
// counted, and the count is written after the lines queued before it.
#include <stdarg.h>
#include <stdio.h>

#include <atomic>

#include "control/control.h"
#include "storage/storage_record.h"

namespace {
struct record_slot {
    time_t when;
    char text[256];
};
}

static const uint32_t record_slots = 64;
static record_slot record_queue[record_slots];
// Lines queued (the queueing thread's) and written (the writer's).
static std::atomic<uint32_t> record_queued{0}, record_written{0};
static std::atomic<uint64_t> record_dropped{0}, record_dropped_said{0};

uint64_t storage_record_lines_dropped(void) { return record_dropped.load(); }

void storage_record_later(const char *fmt, ...)
{
    uint32_t at = record_queued.load(std::memory_order_relaxed);
    if (at - record_written.load(std::memory_order_acquire) >= record_slots) {
        if (record_dropped.fetch_add(1) == 0)
            console_log("the log's record is behind: lines of the live stream dropped, counted there");
        return;
    }
    record_slot *slot = &record_queue[at % record_slots];
    slot->when = control_clock(nullptr);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(slot->text, sizeof slot->text, fmt, ap);
    va_end(ap);
    record_queued.store(at + 1, std::memory_order_release);
}

// The lines dropped since the last such line, after those written.
static void record_say_dropped(void)
{
    uint64_t dropped = record_dropped.load(), said = record_dropped_said.load(std::memory_order_relaxed);
    if (dropped == said)
        return;
    char text[96];
    snprintf(text, sizeof text, "record: %llu lines of the live stream dropped, its queue was full",
             (unsigned long long)(dropped - said));
    storage_record_at(control_clock(nullptr), text);
    record_dropped_said.store(dropped, std::memory_order_relaxed);
}

void storage_record_drain(void)
{
    uint32_t at = record_written.load(std::memory_order_relaxed);
    while (at != record_queued.load(std::memory_order_acquire)) {
        const record_slot *slot = &record_queue[at % record_slots];
        storage_record_at(slot->when, slot->text);
        record_written.store(++at, std::memory_order_release);
    }
    record_say_dropped();
}
