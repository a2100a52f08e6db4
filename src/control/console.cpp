// The console: lines are formatted where they are logged and written out by
// a thread of their own, so that a console that stops taking them (a pipe
// nobody reads, a stalled adb host) holds up nobody but that thread. The
// queue between is a bounded ring that producers never wait on: a line that
// finds it full is dropped and counted, and the count goes out as a line of
// its own at the place of the gap.
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "control/control.h"

namespace {
struct console_slot {
    // Vyukov's sequence: equal to the slot's position while it is free, one
    // past it once a line is in it.
    std::atomic<uint32_t> seq;
    uint16_t len;
    char text[258]; // up to 255 characters, CR LF
};
}

static const uint32_t console_slots = 256; // a power of two
static console_slot console_ring[console_slots];
static std::atomic<uint32_t> console_head{0};    // next position a producer takes
static std::atomic<uint32_t> console_written{0}; // positions the writer is done with
static std::atomic<uint64_t> console_unreported{0};
static std::atomic<uint64_t> console_dropped{0};
static std::atomic<bool> console_queued{false};
static sem_t console_ready;

uint64_t console_lines_dropped(void) { return console_dropped.load(); }

// The whole line to standard output. A console that went away (a closed pipe,
// a hung-up terminal) loses the line and nothing else.
static void console_emit(const char *text, size_t len)
{
    for (size_t done = 0; done < len;) {
        ssize_t n = write(1, text + done, len - done);
        if (n > 0)
            done += (size_t)n;
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return;
    }
}

static void console_ring_init(void)
{
    for (uint32_t i = 0; i < console_slots; i++)
        console_ring[i].seq.store(i, std::memory_order_relaxed);
}

// Puts `text` in the ring without ever waiting, in as many slots in a row
// as it fills, so that no other line comes between its pieces. False when
// the ring has no room for all of it.
static bool console_push(const char *text, size_t len)
{
    const size_t piece = sizeof console_ring[0].text;
    uint32_t count = (uint32_t)((len + piece - 1) / piece);
    if (count == 0 || count > console_slots)
        return count == 0;
    uint32_t pos = console_head.load(std::memory_order_relaxed);
    for (;;) {
        // The writer frees the slots in order: when the last one of the run
        // is free, so are those before it.
        uint32_t last = pos + count - 1;
        console_slot *slot = &console_ring[last & (console_slots - 1)];
        int32_t diff = (int32_t)(slot->seq.load(std::memory_order_acquire) - last);
        if (diff < 0)
            return false;
        if (diff == 0 && console_head.compare_exchange_weak(pos, pos + count, std::memory_order_relaxed))
            break;
        if (diff > 0)
            pos = console_head.load(std::memory_order_relaxed);
    }
    for (uint32_t i = 0; i < count; i++) {
        console_slot *slot = &console_ring[(pos + i) & (console_slots - 1)];
        size_t at = i * piece;
        slot->len = (uint16_t)(len - at < piece ? len - at : piece);
        memcpy(slot->text, text + at, slot->len);
        slot->seq.store(pos + i + 1, std::memory_order_release);
        sem_post(&console_ready);
    }
    return true;
}

// Says how many lines were dropped since the last such line, in the queue
// where they are missing.
static void console_push_report(void)
{
    uint64_t lost = console_unreported.exchange(0);
    if (!lost)
        return;
    char line[64];
    int n = snprintf(line, sizeof line, "console: %llu lines dropped\r\n", (unsigned long long)lost);
    if (!console_push(line, (size_t)n))
        console_unreported += lost;
}

static void *console_writer(void *)
{
    uint32_t pos = 0;
    for (;;) {
        console_slot *slot = &console_ring[pos & (console_slots - 1)];
        if (slot->seq.load(std::memory_order_acquire) != pos + 1) {
            // Empty, or a producer is still copying its line: its post wakes us.
            while (sem_wait(&console_ready) < 0 && errno == EINTR)
                ;
            continue;
        }
        console_emit(slot->text, slot->len);
        slot->seq.store(pos + console_slots, std::memory_order_release);
        console_written.store(++pos, std::memory_order_release);
    }
    return nullptr;
}

int console_start(void)
{
    if (console_queued)
        return 0;
    console_ring_init();
    if (sem_init(&console_ready, 0, 0) < 0)
        return -1;
    // The writer takes no signal: the main thread waits for the stop signals
    // and every other thread must leave them to it.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    int ret = pthread_create(&id, &attr, console_writer, nullptr);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (ret != 0) {
        sem_destroy(&console_ready);
        return -1;
    }
    console_queued = true;
    return 0;
}

void console_finish(int timeout_ms)
{
    if (!console_queued)
        return;
    struct timespec step = {0, 10 * 1000000};
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        // The count of dropped lines goes in as soon as there is room.
        console_push_report();
        if (console_unreported.load() == 0 && console_written.load(std::memory_order_acquire) ==
                                                  console_head.load(std::memory_order_acquire))
            return;
        nanosleep(&step, nullptr);
    }
}

// Into the queue once there is one; dropped whole, and counted, when it
// has no room.
static void console_out(const char *text, size_t len)
{
    if (!console_queued) {
        console_emit(text, len);
        return;
    }
    console_push_report();
    if (!console_push(text, len)) {
        console_unreported++;
        console_dropped++;
    }
}

// The message cut to 255 characters, then `end`, into the queue.
static void console_line(const char *end, const char *fmt, va_list ap)
{
    char text[258];
    int n = vsnprintf(text, 256, fmt, ap);
    size_t len = n < 0 ? 0 : n > 255 ? 255 : (size_t)n;
    size_t end_len = strlen(end);
    memcpy(text + len, end, end_len);
    len += end_len;
    console_out(text, len);
}

void console_text(const char *text, size_t len)
{
    console_out(text, len);
}

void console_log(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    console_line("\r\n", fmt, ap);
    va_end(ap);
}

void console_print(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    console_line("\n", fmt, ap);
    va_end(ap);
}
