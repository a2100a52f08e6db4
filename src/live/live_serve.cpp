// The serving thread of the live stream: accepts clients, sends each what it
// has not had, releases the ring behind the slowest, and at the stop gives
// every client the rest before it ends their connections.
#include <errno.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "control/control.h"
#include "live/live.h"
#include "live/live_state.h"
#include "storage/storage_record.h"

int live_listen_fd = -1;

// Skipped and dropped bytes are told at most this often.
static const uint64_t live_report_ms = 3000;
// How long a stop waits for the clients to take the rest.
static const uint64_t live_stop_ms = 3000;

static uint64_t live_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000 + (uint64_t)t.tv_nsec / 1000000;
}

// The capture may reuse everything no client still needs; the feed holds
// back for the client furthest on that reads: one slower than the modem
// falls behind and skips alone, and never holds the others back. True when
// every client has had it all.
static bool live_release(uint64_t head, uint64_t now)
{
    uint64_t tail = head, readers = head;
    bool reading = false;
    for (const struct live_client &c : live_table) {
        if (c.fd < 0)
            continue;
        if (c.pos < tail)
            tail = c.pos;
        if (now - c.moved_ms < live_reading_ms && (!reading || c.pos > readers)) {
            readers = c.pos;
            reading = true;
        }
    }
    live_tail.store(tail, std::memory_order_release);
    live_readers_tail = readers;
    return tail == head;
}

static void live_send_all(uint64_t head, bool stopping, uint64_t now)
{
    for (struct live_client &c : live_table) {
        if (c.fd < 0)
            continue;
        if (live_client_send(&c, head, now) < 0)
            live_client_end(&c, "left");
        else if (stopping && live_client_done(&c, head)) {
            live_client_settle(&c);
            live_client_end(&c, "ended at the stop");
        }
    }
}

static void live_report(void)
{
    static uint64_t said;
    for (struct live_client &c : live_table) {
        if (c.fd < 0)
            continue;
        live_client_say(&c, true);
        live_client_report(&c);
    }
    live_clients_report_unsaid();
    uint64_t dropped = live_dropped_bytes.load(std::memory_order_relaxed);
    if (dropped != said) {
        console_log("live clients: %llu bytes dropped", (unsigned long long)dropped);
        storage_record_later("live clients: %llu bytes dropped", (unsigned long long)dropped);
    }
    said = dropped;
}

// A client that has left: its connection hung up, or a read found an error.
static void live_check_client(struct live_client *c, short revents)
{
    if (revents & (POLLHUP | POLLERR)) {
        live_client_end(c, "left");
        return;
    }
    if ((revents & POLLIN) && live_client_read(c) < 0)
        live_client_end(c, "left");
}

// Sleeps until a batch is due, a wake-up (kept bytes, the stream offered or
// ended, the stop), a connection, a client's socket, or `timeout_ms`.
static void live_sleep(uint64_t head, bool listening, int timeout_ms)
{
    struct pollfd fds[2 + live_max_clients];
    struct live_client *of[2 + live_max_clients];
    int n = 0;
    fds[n++] = {live_wake_fd, POLLIN, 0};
    if (listening)
        fds[n++] = {live_listen_fd, POLLIN, 0};
    for (struct live_client &c : live_table) {
        if (c.fd < 0)
            continue;
        of[n] = &c;
        short events = (short)((!live_client_done(&c, head) ? POLLOUT : 0) | (c.half_closed ? 0 : POLLIN));
        fds[n++] = {c.fd, events, 0};
    }
    // Even at the stop: live_stop's wake-up ends the first poll at once, and
    // a client that reads nothing must not make the wait for it spin.
    int ready = poll(fds, (nfds_t)n, timeout_ms);
    if (ready <= 0)
        return;
    uint64_t count;
    if (fds[0].revents && read(live_wake_fd, &count, sizeof count) < 0)
        count = 0; // nothing to take: another pass reads it
    for (int i = listening ? 2 : 1; i < n; i++)
        if (fds[i].revents)
            live_check_client(of[i], fds[i].revents);
}

// A stop: what a client still lacks after the wait is not sent.
static void live_cut(uint64_t head)
{
    for (struct live_client &c : live_table) {
        if (c.fd < 0)
            continue;
        live_client_settle(&c);
        unsigned long long unsent = head - c.pos + c.owed_len - c.owed_sent;
        console_log("live client %u: %llu bytes not sent at the stop", c.number, unsent);
        storage_record_later("live client %u: %llu bytes not sent at the stop", c.number, unsent);
        live_client_end(&c, "ended at the stop");
    }
    live_clients_report_unsaid();
}

void *live_serve(void *)
{
    uint64_t next_report = live_ms() + live_report_ms, listen_again = 0, stop_by = 0;
    for (;;) {
        uint64_t now = live_ms();
        if (!stop_by && live_stopping.load())
            stop_by = now + live_stop_ms;
        // What came while nobody was connected is let go first: a client
        // that comes now starts at the first frame boundary of what the
        // feed brings next.
        live_feed_pull();
        if (!stop_by && now >= listen_again && live_accept(live_listen_fd, live_head.load()) < 0)
            listen_again = now + 1000;
        bool more = live_feed_pull();
        uint64_t head = live_head.load();
        live_send_all(head, stop_by != 0, now);
        bool sent_all = live_release(head, now);
        if (now >= next_report || stop_by) {
            live_report();
            next_report = now + live_report_ms;
        }
        if (stop_by && (live_clients.load() == 0 || now >= stop_by)) {
            live_cut(head);
            return nullptr;
        }
        bool listening = !stop_by && now >= listen_again;
        // Bytes the feed left for want of room go as soon as the clients
        // have taken what they were sent.
        // Clients counted and not said yet are said at the next report.
        bool due = live_clients.load() || live_clients_unsaid();
        int timeout = more && sent_all ? 0 : stop_by ? 100 : due ? live_batch_ms : !listening ? 1000 : -1;
        live_sleep(head, listening, timeout);
    }
}
