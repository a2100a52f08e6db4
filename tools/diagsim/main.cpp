// diagsim: a simulated modem on pseudo-terminals, for running and testing
// the tool where no modem is attached. See --help.
#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "diagsim/at.h"
#include "diagsim/diag.h"
#include "diagsim/options.h"
#include "diagsim/say.h"

// After the total, how long --exit-when-done waits at most for the reader
// to take what the pty holds.
enum { DRAIN_MAX_MS = 30000, IDLE_WAIT_MS = 100 };

static volatile sig_atomic_t stop_signal = 0;

static void on_signal(int sig)
{
    stop_signal = sig;
}

static uint64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The signals that end the run stay blocked except inside ppoll, so that
// none slips in between the check and the wait. SIGINT and SIGHUP stay
// ignored when they were at the start (a shell's background job, nohup):
// a Ctrl-C meant for a script must not take the modem from under a capture
// that the script still has to stop.
static sigset_t catch_signals()
{
    sigset_t block, old;
    sigemptyset(&block);
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction was;
        if (sig != SIGTERM && sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &sa, nullptr);
        sigaddset(&block, sig);
    }
    signal(SIGPIPE, SIG_IGN);
    sigprocmask(SIG_BLOCK, &block, &old);
    return old;
}

struct drain_state {
    uint64_t done_ms = 0;      // when the total went out, 0 before
    uint64_t quiet_since = 0;  // see pty_drained
};

static bool drained(const diag_side &d, drain_state &s, uint64_t now)
{
    if (d.phase != STREAM_DONE || !d.out.chunks.empty())
        return false;
    if (!s.done_ms)
        s.done_ms = now;
    return (d.present && pty_drained(d.pty, now, s.quiet_since)) || now - s.done_ms >= DRAIN_MAX_MS;
}

static void wait_for_work(diag_side &d, at_side &a, const sigset_t &mask, uint64_t now, uint64_t limit)
{
    struct pollfd fds[2];
    nfds_t n = 0;
    if (d.present)
        fds[n++] = {d.pty.master, static_cast<short>((diag_reads(d) ? POLLIN : 0) |
                                                     (diag_wants_output(d) ? POLLOUT : 0)), 0};
    if (a.pty.master >= 0)
        fds[n++] = {a.pty.master, static_cast<short>(POLLIN | (a.out.empty() ? 0 : POLLOUT)), 0};
    uint64_t wait = at_wait_ms(a, now, diag_wait_ms(d, now, limit));
    struct timespec ts = {static_cast<time_t>(wait / 1000), static_cast<long>(wait % 1000) * 1000000};
    for (FILE *f : {d.copy, d.copy_all})
        if (f)
            fflush(f);  // the copies are current whenever diagsim is idle
    if (ppoll(fds, n, &ts, &mask) <= 0)
        return;
    if (d.present && (fds[0].revents & POLLIN))
        diag_read(d, now_ms());
    if (a.pty.master >= 0 && (fds[n - 1].revents & POLLIN))
        at_read(a, now_ms());
}

static void run(const sim_options &opt, diag_side &d, at_side &a, const sigset_t &mask)
{
    uint64_t start = now_ms();
    drain_state drain;
    if (opt.stream_now)
        diag_stream_on(d, start);
    while (!stop_signal) {
        uint64_t now = now_ms();
        if (opt.duration_ms && now - start >= opt.duration_ms)
            break;
        diag_tick(d, now);
        at_tick(a, now);
        if (opt.exit_when_done && drained(d, drain, now))
            break;
        uint64_t limit = IDLE_WAIT_MS;
        if (opt.duration_ms)
            limit = std::min<uint64_t>(limit, start + opt.duration_ms - now);
        wait_for_work(d, a, mask, now, limit);
    }
}

// A modem's USB side sends on time whatever the host is doing; a feeder that
// drops what the port cannot take must be as punctual, or a late tick's burst
// overflows the pty and counts as the reader's loss. The lowest real-time
// priority where this may; an ordinary one otherwise.
static void be_punctual(void)
{
    struct sched_param p;
    memset(&p, 0, sizeof p);
    p.sched_priority = sched_get_priority_min(SCHED_FIFO);
    sched_setscheduler(0, SCHED_FIFO, &p);
}

int main(int argc, char **argv)
{
    sim_options opt;
    int status = parse_options(argc, argv, opt);
    if (status >= 0)
        return status;
    if (opt.nonblock)
        be_punctual();
    sigset_t mask = catch_signals();
    diag_side d;
    at_side a;
    bool ok = diag_init(d, opt, now_ms()) && (!opt.at || at_init(a, opt));
    if (ok) {
        say("ready");
        run(opt, d, a, mask);
    }
    diag_finish(d);
    at_finish(a);
    say("sent %llu replies %llu stream %llu", static_cast<unsigned long long>(d.sent_replies + d.sent_stream),
        static_cast<unsigned long long>(d.sent_replies), static_cast<unsigned long long>(d.sent_stream));
    if (opt.nonblock)
        say("dropped %llu", static_cast<unsigned long long>(d.dropped));
    say("frames %llu bad %llu streamed %llu at %llu", static_cast<unsigned long long>(d.frames),
        static_cast<unsigned long long>(d.bad), static_cast<unsigned long long>(d.streamed),
        static_cast<unsigned long long>(a.commands));
    return ok ? 0 : 1;
}
