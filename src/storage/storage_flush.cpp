#include "storage/storage_flush.h"
#include "storage/storage.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include "capture/capture.h"
#include "capture/capture_sys.h"
#include "control/control.h"
#include "storage/storage_record.h"

std::atomic<uint32_t> storage_flush_skipped{0};

// One producer (the storage thread) and one consumer (the flusher): a ring
// of descriptors that the flusher owns once they are in it.
static const uint32_t flush_slots = 16;
static int flush_ring[flush_slots];
static bool flush_is_copy[flush_slots]; // a copy of the current file's or the record's
static std::atomic<uint32_t> flush_head{0}, flush_tail{0};
static std::atomic<int> flush_copies{0}; // copies queued and not yet flushed
static std::atomic<int> flush_ending{0};
static sem_t flush_ready;
static pthread_t flush_thread;
static std::atomic<bool> flush_started{false};
static std::atomic<bool> flush_done{false}; // its thread has ended
static uint64_t flush_last; // tick of the last copies; the storage thread's alone

// The interval of the current file's flush: what a power cut may cost.
static const uint64_t flush_every = 2;

static int flush_push(int fd, bool copy)
{
    if (!flush_started)
        return -1;
    uint32_t head = flush_head.load(std::memory_order_relaxed);
    if (head - flush_tail.load(std::memory_order_acquire) == flush_slots)
        return -1;
    flush_ring[head % flush_slots] = fd;
    flush_is_copy[head % flush_slots] = copy;
    flush_head.store(head + 1, std::memory_order_release);
    sem_post(&flush_ready);
    return 0;
}

static bool flush_pop(int *fd, bool *copy)
{
    uint32_t tail = flush_tail.load(std::memory_order_relaxed);
    if (tail == flush_head.load(std::memory_order_acquire))
        return false;
    *fd = flush_ring[tail % flush_slots];
    *copy = flush_is_copy[tail % flush_slots];
    flush_tail.store(tail + 1, std::memory_order_release);
    return true;
}

// A failed flush or close is a delayed write error: bytes the file was
// thought to hold are not on the disk.
static void flush_failed(const char *what, int err)
{
    storage_count_loss(0);
    console_log("log file %s failed, errno(%d)", what, err);
    storage_record("log file %s failed, errno(%d)", what, err);
}

static void flush_one(int fd, bool copy)
{
    // EINVAL: a file system with nothing to flush to; not a loss.
    if (capture_sys_fdatasync(fd) < 0 && errno != EINVAL)
        flush_failed("flush", errno);
    if (close(fd) < 0 && !copy)
        flush_failed("close", errno);
    if (copy)
        flush_copies--;
}

static void *flush_run(void *)
{
    for (;;) {
        int fd;
        bool copy;
        // The end is asked for after the last hand-over: once it is seen,
        // an empty queue stays empty.
        bool ending = flush_ending.load(std::memory_order_acquire);
        if (flush_pop(&fd, &copy)) {
            flush_one(fd, copy);
            continue;
        }
        if (ending)
            break;
        while (sem_wait(&flush_ready) < 0 && errno == EINTR)
            ;
    }
    flush_done = true;
    return nullptr;
}

void storage_flush_finish(void);

// The flusher, told to end, once it has flushed and closed all it holds.
static void flush_join(void)
{
    if (!flush_started)
        return;
    storage_flush_finish();
    pthread_join(flush_thread, nullptr);
    sem_destroy(&flush_ready);
    flush_started = false;
}

int storage_flush_start(void)
{
    // Only a test that skipped the stop path finds one still there.
    flush_join();
    storage_flush_skipped = 0;
    flush_copies = 0;
    flush_ending = 0;
    flush_done = false;
    flush_head = flush_tail = 0;
    flush_last = control_ticks();
    if (sem_init(&flush_ready, 0, 0) < 0) {
        console_log("log file flusher semaphore error, errno(%d)", errno);
        return -1;
    }
    int ret = storage_thread_normal(&flush_thread, flush_run, nullptr);
    if (ret != 0) {
        sem_destroy(&flush_ready);
        console_log("pthread_create log file flusher failed, errno[%d]", ret);
        return -1;
    }
    flush_started = true;
    return 0;
}

int storage_flush_closed(int fd)
{
    if (flush_push(fd, false) == 0)
        return 0;
    storage_flush_skipped++;
    return -1;
}

static void flush_copy(int fd)
{
    int copy = fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return;
    flush_copies++;
    if (flush_push(copy, true) == 0)
        return;
    flush_copies--;
    close(copy);
}

void storage_flush_current(int fd, uint64_t now)
{
    if (!flush_started || now - flush_last < flush_every || flush_copies.load() > 0)
        return;
    flush_last = now;
    flush_copy(fd);
    flush_copy(storage_record_fd());
}

void storage_flush_finish(void)
{
    if (!flush_started)
        return;
    flush_ending.store(1, std::memory_order_release);
    sem_post(&flush_ready);
}

bool storage_flush_running(void)
{
    return flush_started && !flush_done;
}

void storage_flush_end(void)
{
    // The capture's hand-overs are over only once it has ended.
    while (capture_active)
        usleep(10000);
    if (!flush_started)
        return;
    flush_join();
    uint32_t skipped = storage_flush_skipped;
    if (skipped) {
        console_log("%u log files closed without a flush to storage", skipped);
        storage_record("%u log files closed without a flush to storage", skipped);
    }
    storage_record_tally();
}
