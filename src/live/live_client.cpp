// The live stream's clients: who may connect, what each is sent, and what a
// client that falls behind skips. Owned by the serving thread.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "control/control.h"
#include "live/live.h"
#include "live/live_state.h"
#include "live/local_socket.h"
#include "storage/storage_record.h"

std::atomic<int> live_clients{0};
std::atomic<uint32_t> live_client_number[live_max_clients];
std::atomic<uint64_t> live_client_skipped[live_max_clients];
std::atomic<uint64_t> live_skipped_bytes{0};
struct live_client live_table[live_max_clients] = {{-1, 0, 0, 0, 0, false, true, 0, 0, false, 0, UINT64_MAX, 0},
                                                   {-1, 0, 0, 0, 0, false, true, 0, 0, false, 0, UINT64_MAX, 0},
                                                   {-1, 0, 0, 0, 0, false, true, 0, 0, false, 0, UINT64_MAX, 0},
                                                   {-1, 0, 0, 0, 0, false, true, 0, 0, false, 0, UINT64_MAX, 0}};
unsigned char live_owed[live_max_clients][live_owed_size];
static uint32_t live_next_number = 1;

// A refused uid is said once: a peer that tries again and again must not fill
// the console. Past the table's size new uids go unsaid.
static uid_t live_refused_uids[32];
static int live_refused_count;

// A client that connects and leaves in a loop must not cost two lines each:
// the first few clients of every few seconds get their lines, the others are
// counted, and the counts are said with the serving thread's report.
static const uint64_t live_said_seconds = 3;
static const int live_said_max = 8;
// The lines of a few seconds: when they began and how many were said.
struct live_said_window {
    uint64_t from;
    int count;
};
static struct live_said_window live_said_clients, live_said_busy;
static bool live_unsaid[live_max_clients];
static uint32_t live_unsaid_came, live_unsaid_went;
// An unsaid client's first place, kept until it is said: a client that
// stays is said after all (still there a report later, at its next place or
// at the stop), so that it is never left without the places of its bytes.
static bool live_unsaid_told[live_max_clients], live_unsaid_seen[live_max_clients];
static uint64_t live_unsaid_place[live_max_clients];
// A client refused for want of room that tries again and again: the first
// refusal of every few seconds is said, the others counted with the rest.
static uint32_t live_busy_unsaid;

// Whether one more line of `w` may be said: at most `max` of every few
// seconds.
static bool live_may_say(struct live_said_window *w, int max)
{
    uint64_t now = control_ticks();
    if (w->count == 0 || now - w->from >= live_said_seconds) {
        w->from = now;
        w->count = 0;
    }
    return w->count++ < max;
}

bool live_clients_unsaid(void)
{
    return live_unsaid_came || live_unsaid_went || live_busy_unsaid;
}

void live_clients_report_unsaid(void)
{
    if (live_unsaid_came || live_unsaid_went)
        console_log("live clients: %u more connected, %u more ended, not said one by one", live_unsaid_came,
                    live_unsaid_went);
    if (live_busy_unsaid)
        console_log("live clients: %u more refused, %d clients already, not said one by one", live_busy_unsaid,
                    live_max_clients);
    live_unsaid_came = live_unsaid_went = live_busy_unsaid = 0;
}

void live_clients_reset(void)
{
    live_said_clients = live_said_busy = live_said_window{};
    live_unsaid_came = live_unsaid_went = live_busy_unsaid = 0;
    for (int i = 0; i < live_max_clients; i++) {
        live_table[i].fd = -1;
        live_client_number[i] = 0;
        live_client_skipped[i] = 0;
    }
    live_skipped_bytes = 0;
    live_clients = 0;
    live_next_number = 1;
    live_refused_count = 0;
}

int live_client_count(void)
{
    return live_clients.load();
}

static void live_refuse_uid(uid_t uid)
{
    for (int i = 0; i < live_refused_count; i++)
        if (live_refused_uids[i] == uid)
            return;
    if (live_refused_count == (int)(sizeof live_refused_uids / sizeof live_refused_uids[0]))
        return;
    live_refused_uids[live_refused_count++] = uid;
    console_log("live client refused: uid %u may not see the stream", (unsigned)uid);
}

// 1 when the peer of `fd` may have the stream, 0 when it was refused (and told
// of on the console).
static int live_peer_ok(int fd)
{
    int allowed = local_socket_peer_allowed(fd, local_socket_shell_uid());
    uid_t uid;
    if (allowed < 0 || (!allowed && local_socket_peer(fd, &uid, nullptr) < 0)) {
        console_log("live client refused: SO_PEERCRED error, errno(%d)", errno);
        return 0;
    }
    if (!allowed)
        live_refuse_uid(uid);
    return allowed;
}

static void live_refuse_busy(int fd)
{
    static const char busy[] = "live stream busy: 4 clients already\n";
    ssize_t n = send(fd, busy, sizeof busy - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)n;
    if (!live_may_say(&live_said_busy, 1)) {
        live_busy_unsaid++;
        return;
    }
    console_log("live client refused: %d clients already", live_max_clients);
}

// The table's changes go to the counters -status reads, and to live_wanted,
// which the capture reads: feeding starts with the first client and ends with
// the last, when the capture is also told to note the gap its bytes now leave.
static void live_count(int delta)
{
    // The capture feeds before the count says that the client is there.
    if (delta > 0)
        live_wanted.fetch_or(live_feed);
    if (live_clients.fetch_add(delta) + delta > 0)
        return;
    int wanted = live_wanted.load();
    while (!live_wanted.compare_exchange_weak(wanted, (wanted & ~live_feed) | live_look)) {
    }
}

static void live_say_connected(const struct live_client *c)
{
    uid_t uid = 0;
    local_socket_peer(c->fd, &uid, nullptr);
    console_log("live client %u connected, uid %u", c->number, (unsigned)uid);
}

static void live_say_place(const struct live_client *c, uint64_t place)
{
    console_log("live client %u: from place %llu", c->number, (unsigned long long)place);
    storage_record_later("live client %u: from place %llu", c->number, (unsigned long long)place);
}

void live_client_say(struct live_client *c, bool at_report)
{
    int slot = (int)(c - live_table);
    if (!live_unsaid[slot])
        return;
    // A report finds a client of a loop there now and then; not twice.
    if (at_report && !live_unsaid_seen[slot]) {
        live_unsaid_seen[slot] = true;
        return;
    }
    live_unsaid[slot] = false;
    live_say_connected(c);
    if (live_unsaid_told[slot])
        live_say_place(c, live_unsaid_place[slot]);
}

static void live_add(int fd, int slot, uint64_t head)
{
    struct live_client *c = &live_table[slot];
    *c = {fd, live_next_number++, head, 0, 0, false, true, 0, 0, true, 0, UINT64_MAX, 0};
    live_client_skipped[slot] = 0;
    live_client_number[slot] = c->number;
    live_count(1);
    // An unsaid client is counted when it ends, unless it is said by then.
    live_unsaid[slot] = !live_may_say(&live_said_clients, live_said_max);
    live_unsaid_told[slot] = live_unsaid_seen[slot] = false;
    if (!live_unsaid[slot])
        live_say_connected(c);
}

// Clients that hung up since the last poll are let go first: a burst of
// clients that come and go at once must not find the places taken.
static void live_reap(void)
{
    struct pollfd fds[live_max_clients];
    for (int i = 0; i < live_max_clients; i++)
        fds[i] = {live_table[i].fd, 0, 0};
    if (poll(fds, live_max_clients, 0) <= 0)
        return;
    for (int i = 0; i < live_max_clients; i++)
        if (fds[i].revents & (POLLHUP | POLLERR))
            live_client_end(&live_table[i], "left");
}

static int live_free_slot(void)
{
    for (int pass = 0; pass < 2; pass++) {
        for (int i = 0; i < live_max_clients; i++)
            if (live_table[i].fd < 0)
                return i;
        if (pass == 0)
            live_reap();
    }
    return -1;
}

int live_accept(int listen_fd, uint64_t head)
{
    for (;;) {
        int fd = local_socket_accept(listen_fd);
        if (fd < 0) {
            int err = errno;
            // Nobody else waiting, or a connection that went meanwhile.
            if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EINTR)
                return 0;
            console_log("live accept error, errno(%d)", err);
            return -1;
        }
        int slot = live_free_slot();
        if (!live_peer_ok(fd)) {
            close(fd);
        } else if (slot < 0) {
            live_refuse_busy(fd);
            close(fd);
        } else {
            live_add(fd, slot, head);
        }
    }
}

void live_client_report(struct live_client *c)
{
    if (c->skipped == c->reported)
        return;
    // A client that fell behind is no client of a loop.
    live_client_say(c, false);
    console_log("live client %u: %llu bytes skipped", c->number, (unsigned long long)c->skipped);
    storage_record_later("live client %u: %llu bytes skipped", c->number, (unsigned long long)c->skipped);
    c->reported = c->skipped;
}

void live_client_end(struct live_client *c, const char *why)
{
    int slot = (int)(c - live_table);
    // Before the close: a client said only now is said with its uid.
    live_client_report(c);
    close(c->fd);
    c->fd = -1;
    if (live_unsaid[slot]) {
        live_unsaid_came++;
        live_unsaid_went++;
    } else
        console_log("live client %u %s", c->number, why);
    live_client_number[slot] = 0;
    live_count(-1);
}

// Just past the first 0x7E at or after `pos`; `head` ends a frame, so there is one.
static uint64_t live_frame_end(uint64_t pos, uint64_t head)
{
    while (pos < head) {
        uint64_t at = pos & (live_ring_size - 1);
        uint64_t len = head - pos < live_ring_size - at ? head - pos : live_ring_size - at;
        const void *flag = memchr(live_ring + at, 0x7e, (size_t)len);
        if (flag)
            return pos + (uint64_t)(static_cast<const unsigned char *>(flag) - (live_ring + at)) + 1;
        pos += len;
    }
    return head;
}

// What a client skipped counts for it and for the run.
static void live_client_skip(struct live_client *c, uint64_t bytes)
{
    c->skipped += bytes;
    live_skipped_bytes.fetch_add(bytes, std::memory_order_relaxed);
    live_client_skipped[c - live_table] = c->skipped;
}

// A client goes on at the frame boundary `to`, after the end of the frame it
// is in; what it missed of the ring is counted, and it is told its place.
static void live_client_jump(struct live_client *c, uint64_t to, uint64_t head)
{
    int slot = (int)(c - live_table);
    uint64_t from = c->pos;
    if (!c->at_boundary) {
        uint64_t end = live_frame_end(c->pos, head);
        if (end - c->pos <= live_owed_size && end <= to) {
            for (uint64_t p = c->pos; p < end; p++)
                live_owed[slot][p - c->pos] = live_ring[p & (live_ring_size - 1)];
            c->owed_len = (uint32_t)(end - c->pos);
            c->owed_sent = 0;
            from = end;
        }
    }
    live_client_skip(c, to - from);
    c->pos = to;
    c->at_boundary = true;
    c->tell = true;
}

// A client further behind than its backlog goes on at the newest frame
// boundary.
static void live_client_catch_up(struct live_client *c, uint64_t head)
{
    if (head - c->pos > live_backlog)
        live_client_jump(c, head, head);
}

// More breaks of the stream than the runs' table holds came while a client
// lagged: the start of its next run is forgotten, and with it the place of
// its next bytes. It goes on at the oldest run still known; the dropped
// bytes before that run count as skipped when it is told.
static void live_client_past_forgotten(struct live_client *c, uint64_t head)
{
    uint64_t index, pos, place, dropped;
    if (c->pos == head)
        return;
    bool forgotten = c->tell ? live_run_find(c->pos, &index) < 0
                             : live_run_get(c->run + 1, &pos, &place, &dropped) < 0;
    if (forgotten && live_run_get(live_run_oldest(), &pos, &place, &dropped) == 1 && pos >= c->pos)
        live_client_jump(c, pos, head);
}

// Where a client's bytes begin, once the first of them is there, and again
// after every break of the stream: a client is never left to guess whether
// it missed any. What the breaks since its last run dropped it skipped. When
// that byte's run is no longer known the client starts afresh at `head`
// (counted as skipped), its last run's dropped count kept for the next tell.
static void live_client_tell(struct live_client *c, uint64_t head)
{
    int slot = (int)(c - live_table);
    uint64_t index, pos, place, dropped;
    if (live_run_find(c->pos, &index) < 0 || live_run_get(index, &pos, &place, &dropped) != 1) {
        live_client_skip(c, head - c->pos);
        c->pos = head;
        return;
    }
    if (c->run != UINT64_MAX)
        live_client_skip(c, dropped - c->dropped);
    c->run = index;
    c->dropped = dropped;
    c->tell = false;
    place += c->pos - pos;
    if (live_unsaid[slot] && !live_unsaid_told[slot]) {
        live_unsaid_told[slot] = true;
        live_unsaid_place[slot] = place;
        return;
    }
    live_client_say(c, false);
    live_say_place(c, place);
}

// At the stop no later run tells a client what the last breaks dropped
// after its run: it missed those bytes too.
void live_client_settle(struct live_client *c)
{
    live_client_say(c, false);
    if (c->run == UINT64_MAX)
        return;
    uint64_t dropped = live_dropped_bytes.load(std::memory_order_relaxed);
    live_client_skip(c, dropped - c->dropped);
    c->dropped = dropped;
}

// Where a client's run ends: the next one's start once it has begun, or
// `head`.
static uint64_t live_client_run_end(const struct live_client *c, uint64_t head)
{
    uint64_t pos, place, dropped;
    if (c->run != UINT64_MAX && live_run_get(c->run + 1, &pos, &place, &dropped) == 1 && pos < head)
        return pos;
    return head;
}

// Sends `len` bytes at `data`; the count sent (0 when its socket is full), or
// -1 when the client is gone.
static ssize_t live_send(struct live_client *c, const unsigned char *data, size_t len)
{
    for (;;) {
        ssize_t sent = send(c->fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0)
            return sent;
        int err = sent < 0 ? errno : EPIPE;
        if (err == EAGAIN || err == EWOULDBLOCK)
            return 0;
        if (err != EINTR)
            return -1;
    }
}

bool live_client_done(const struct live_client *c, uint64_t head)
{
    return c->pos == head && c->owed_sent == c->owed_len;
}

int live_client_send(struct live_client *c, uint64_t head, uint64_t now_ms)
{
    if (!c->moved_ms || live_client_done(c, head))
        c->moved_ms = now_ms;
    live_client_catch_up(c, head);
    live_client_past_forgotten(c, head);
    while (c->owed_sent < c->owed_len) {
        int slot = (int)(c - live_table);
        ssize_t sent = live_send(c, live_owed[slot] + c->owed_sent, c->owed_len - c->owed_sent);
        if (sent <= 0)
            return (int)sent;
        c->owed_sent += (uint32_t)sent;
        c->moved_ms = now_ms;
    }
    while (c->pos < head) {
        uint64_t end = live_client_run_end(c, head);
        // At the end of its run the client is told where the next begins.
        if (c->pos == end)
            c->tell = true;
        if (c->tell) {
            live_client_tell(c, head);
            continue;
        }
        uint64_t at = c->pos & (live_ring_size - 1);
        uint64_t len = end - c->pos < live_ring_size - at ? end - c->pos : live_ring_size - at;
        ssize_t sent = live_send(c, live_ring + at, (size_t)len);
        if (sent <= 0)
            return (int)sent;
        c->pos += (uint64_t)sent;
        c->moved_ms = now_ms;
        c->at_boundary = live_ring[(c->pos - 1) & (live_ring_size - 1)] == 0x7e;
    }
    return 0;
}

int live_client_read(struct live_client *c)
{
    char junk[4096];
    ssize_t n = recv(c->fd, junk, sizeof junk, MSG_DONTWAIT);
    if (n == 0)
        c->half_closed = true;
    if (n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    return -1;
}
