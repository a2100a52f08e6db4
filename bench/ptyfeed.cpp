// ptyfeed: plays a recorded stream (a copy file that diagsim wrote) into a
// pseudo-terminal, so that a benchmark can measure the readers at the
// pseudo-terminal's own limit rather than at the rate diagsim generates
// frames, or at a fixed rate. It prints the same status lines as diagsim,
// which the benchmark waits for:
//   diag <slave>, ready, streaming, done <bytes>, and at the end
//   frames 0 bad 0 streamed <bytes> at 0
//
//   ptyfeed --source FILE [--total N] [--stream-now] [--chunk BYTES]
//           [--rate BYTES_PER_S --seconds S [--tick-us T]]
//
// Without --rate, as fast as the pseudo-terminal takes the bytes, in writes
// of --chunk bytes. With it, RATE x S bytes (at most --total) at that rate,
// a write every T microseconds (10000); --rate 0 sends nothing for S
// seconds. A USB serial port hands its bytes over as each transfer ends, in
// pieces of a few KiB: a chunk of 4096 and a tick that spaces them play
// that, the 10 ms tick plays bursts.
// Without --stream-now the stream starts 200 ms after the first byte that
// the reader writes (a request), as diagsim's does. Until then each request
// is sent back, as a modem answers a good one, so that the reader's playback
// does not wait out missing answers; later ones are read and dropped. Ends
// at SIGTERM or SIGINT.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

volatile sig_atomic_t stopping = 0;

void on_signal(int)
{
    stopping = 1;
}

void catch_signals()
{
    struct sigaction sa = {};
    sa.sa_handler = on_signal;  // no SA_RESTART: a blocked write returns
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void say(const std::string &line)
{
    printf("%s\n", line.c_str());
    fflush(stdout);
}

struct feed_options {
    std::string source;
    unsigned long long total = 0;  // 0: the whole source
    size_t chunk = 65536;
    bool now = false;
    long long rate = -1;  // bytes per second, -1: as fast as the pty takes them
    int seconds = 0;
    long tick_us = 10000;
};

bool parse(int argc, char **argv, feed_options &o)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--stream-now") {
            o.now = true;
            continue;
        }
        if (!v)
            return false;
        i++;
        if (a == "--source")
            o.source = v;
        else if (a == "--total")
            o.total = strtoull(v, nullptr, 10);
        else if (a == "--chunk")
            o.chunk = strtoul(v, nullptr, 10);
        else if (a == "--rate")
            o.rate = strtoll(v, nullptr, 10);
        else if (a == "--seconds")
            o.seconds = atoi(v);
        else if (a == "--tick-us")
            o.tick_us = strtol(v, nullptr, 10);
        else
            return false;
    }
    return !o.source.empty() && o.chunk > 0 && (o.rate < 0 || o.seconds > 0) && o.tick_us > 0 &&
           o.tick_us <= 1000000;
}

bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0 && !stopping) {
        ssize_t k = write(fd, p, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= (size_t)k;
    }
    return n == 0;
}

// Reads what the reader wrote, sends it back when `echo`, else drops it;
// waits up to `ms` for something.
bool take_input(int master, int ms, bool echo)
{
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0 || !(p.revents & POLLIN))
        return false;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0 && echo)
        write_all(master, buf, (size_t)n);
    return n > 0;
}

// Up to `want` bytes of the source into `buf`, sent in pieces of `chunk`;
// the bytes sent.
size_t send_block(int in, int master, std::vector<char> &buf, size_t want, size_t chunk)
{
    ssize_t n = want ? read(in, buf.data(), std::min(want, buf.size())) : 0;
    size_t done = 0;
    while (n > 0 && done < (size_t)n && !stopping) {
        size_t piece = std::min(chunk, (size_t)n - done);
        if (!write_all(master, buf.data() + done, piece))
            break;
        done += piece;
    }
    return done;
}

unsigned long long stream_full_speed(const feed_options &o, int in, int master)
{
    std::vector<char> buf(1 << 20);
    unsigned long long sent = 0;
    for (;;) {
        size_t want = o.total ? (size_t)std::min<unsigned long long>(buf.size(), o.total - sent) : buf.size();
        size_t done = send_block(in, master, buf, want, o.chunk);
        sent += done;
        if (done == 0 || done < want || stopping)
            return sent;
    }
}

// Every tick what the rate allows by then, on an absolute clock so that
// slow rounds do not add up.
unsigned long long stream_paced(const feed_options &o, int in, int master)
{
    unsigned long long goal = (unsigned long long)o.rate * (unsigned long long)o.seconds;
    if (o.total)
        goal = std::min(goal, o.total);
    std::vector<char> buf(1 << 20);
    unsigned long long sent = 0;
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    const long long ticks_per_s = 1000000 / o.tick_us;
    for (long long tick = 1; !stopping; tick++) {
        next.tv_nsec += o.tick_us * 1000;
        if (next.tv_nsec >= 1000000000)
            next.tv_sec++, next.tv_nsec -= 1000000000;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR && !stopping) {
        }
        unsigned long long due = std::min(goal, (unsigned long long)(o.rate * tick * o.tick_us / 1000000));
        if (due > sent)
            sent += send_block(in, master, buf, (size_t)(due - sent), o.chunk);
        if (sent >= goal && tick >= ticks_per_s * o.seconds)
            return sent;
    }
    return sent;
}

}  // namespace

int main(int argc, char **argv)
{
    feed_options o;
    int in = parse(argc, argv, o) ? open(o.source.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (in < 0) {
        fprintf(stderr, "usage: ptyfeed --source FILE [--total N] [--stream-now] [--chunk BYTES]\n"
                        "               [--rate BYTES_PER_S --seconds S [--tick-us T]]\n");
        return 2;
    }
    catch_signals();
    // The slave stays open here for the whole run, raw, as diagsim keeps it.
    int master = -1, slave = -1;
    std::string name;
    if (!open_pty_pair(master, slave, &name)) {
        perror("ptyfeed: pseudo-terminal");
        return 1;
    }
    say("diag " + name);
    say("ready");
    if (!o.now) {
        while (!stopping && !take_input(master, 100, true)) {
        }
        for (int i = 0; i < 20 && !stopping; i++)  // 200 ms, requests answered
            take_input(master, 10, true);
    }
    unsigned long long sent = 0;
    if (!stopping) {
        say("streaming");
        sent = o.rate < 0 ? stream_full_speed(o, in, master) : stream_paced(o, in, master);
        if (!stopping)
            say("done " + std::to_string(sent));
    }
    while (!stopping)
        take_input(master, 100, false);
    say("frames 0 bad 0 streamed " + std::to_string(sent) + " at 0");
    close(slave);
    close(master);
    close(in);
    return 0;
}
