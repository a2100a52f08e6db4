// The live-stream rounds: diaglog alone, with a live client that reads and
// with one that never reads, side by side in each round, at fixed rates and
// at full speed, all fed by ptyfeed.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "bench.h"
#include "harness/harness.h"
#include "harness/stream_match.h"
#include "live/local_socket.h"

// Teardown order matters: the shutdown ends a read the thread may be blocked in, the join waits
// until the thread has let go of `fd` and `got`, and only then is the descriptor closed. Closing
// first could let the number be reused under a thread still reading, and destroying a joinable
// std::thread ends the program.
live_peer::~live_peer()
{
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
    if (thread.joinable())
        thread.join();
    if (fd >= 0)
        close(fd);
}

bool live_peer_start(live_peer &p, child_proc &tool, const std::string &name, bool connect,
                     bool reading, std::string *error)
{
    // The name exists only once diaglog has announced it, so connecting earlier would race its
    // start. The wait is up to 60 s; on failure the tool's own output becomes the reason.
    if (!tool.wait_output("live stream on local socket <" + name + ">", 60000)) {
        *error = "no live socket: " + tool.output();
        return false;
    }
    // Enough for the reader setup with live 3: the socket is served, nobody connects, and `fd`
    // stays -1.
    if (!connect)
        return true;
    p.fd = local_socket_connect(name.c_str());
    if (p.fd < 0) {
        *error = strerror(errno);
        return false;
    }
    // The thread keeps a reference to `p`, so `p` must stay where it is until the join, and `got`
    // belongs to the thread until then. Without `reading` the connection stays open and unread
    // during the run, which makes the stalled client.
    if (reading)
        p.thread = std::thread([&p] {
            while (read_some(p.fd, p.got, 600000)) {
            }
        });
    return true;
}

void live_peer_finish(live_peer &p)
{
    // No client was connected, so there is nothing to collect.
    if (p.fd < 0)
        return;
    // The join also makes `got` safe to read from this thread. The stalled client has no thread
    // and is read out below instead.
    if (p.thread.joinable()) {
        p.thread.join();
        return;
    }
    // diaglog has ended: what it had sent waits in the socket, then the end.
    while (read_some(p.fd, p.got, 10000)) {
    }
}

// The client may join late, so its bytes are held against the tail of the capture: they must end
// at the last complete frame and begin just after a frame's closing 0x7e. With 1000 bytes
// captured, the last 0x7e at offset 989 and 300 bytes received, `end` is 990, `from` is 690, and
// byte 689 must be 0x7e.
void live_peer_verify(const live_peer &p, const std::vector<std::string> &files, run_result &r)
{
    byte_source capture(files);
    r.client_got = (int64_t)p.got.size();
    // Stays false on each early return below; only a comparison that reaches `end` sets it.
    r.client_same = false;
    // A client is given complete frames only: a stream cut at the feeder's
    // total ends in the files with a piece of a frame that it never gets.
    uint64_t end = capture.size;
    while (end > 0 && source_byte(capture, end - 1) != 0x7e)
        end--;
    // A client with more bytes than the complete frames hold cannot match, and the unsigned
    // subtraction below would wrap.
    if (p.got.empty() || p.got.size() > end)
        return;
    uint64_t from = end - p.got.size();
    // With `from` 0 the client got the capture from its very start, which needs no delimiter
    // before it.
    if (from > 0 && source_byte(capture, from - 1) != 0x7e)
        return;
    for (uint64_t at = from; at < end;) {
        const char *span;
        // The capture may be spread over several files, so it is compared one contiguous span at a
        // time. Cutting the span at `end` keeps memcmp inside `got`, and an empty span counts as a
        // mismatch, since the loop could not advance on it.
        size_t n = std::min<uint64_t>(source_span(capture, at, &span), end - at);
        if (n == 0 || memcmp(span, p.got.data() + (at - from), n) != 0)
            return;
        at += n;
    }
    r.client_same = true;
}

namespace {

// The readers of a round; the first is the one the others are held against.
std::vector<reader_setup> live_readers(const bench_options &o)
{
    // The kinds are also the keys of the run table, so they must differ within a list. Live 3
    // serves the socket with no client, which shows the cost of -l alone.
    if (!o.baseline.empty())
        return {{"diaglog, baseline", {}, false, false, 0, o.baseline},
                {"diaglog", {}, false, false, 0},
                {"diaglog -l, no client", {}, false, false, 3}};
    return {{"diaglog", {}, false, false, 0},
            {"diaglog + reading client", {}, false, false, 1},
            {"diaglog + stalled client", {}, false, false, 2}};
}

// "1 MB/s", or "full speed".
std::string rate_name(int64_t rate)
{
    char text[32];
    // Negative means unpaced; 0 would be a paced rate and print as "0 MB/s".
    if (rate < 0)
        return "full speed";
    snprintf(text, sizeof text, "%g MB/s", rate / 1e6);
    return text;
}

double cpu_of(const run_result &r) { return r.cpu_per_gib(); }
double mbps_of(const run_result &r) { return r.mbps(); }

// Per round, a figure of `mine` against the same figure of the first reader.
std::vector<double> against_alone(const std::vector<run_result> &mine, const std::vector<run_result> &alone,
                                  double (*figure)(const run_result &))
{
    // A failed run enters as 0 instead of being left out, so that index i stays the same round on
    // both sides. ratios() then drops the rounds whose base is 0, while a failed run of `mine`
    // stays in as a ratio of 0.
    std::vector<double> a, b;
    for (size_t i = 0; i < mine.size() && i < alone.size(); i++) {
        a.push_back(mine[i].ok ? figure(mine[i]) : 0);
        b.push_back(alone[i].ok ? figure(alone[i]) : 0);
    }
    return ratios(a, b);
}

std::string median_text(const std::vector<double> &v)
{
    char text[32];
    snprintf(text, sizeof text, "%.2f", median(v));
    return v.empty() ? "-" : text;
}

// "0.98 1.02 ...": each round's ratio.
std::string rounds_text(const std::vector<double> &v)
{
    std::string text;
    char one[32];
    for (double x : v) {
        snprintf(one, sizeof one, "%s%.2f", text.empty() ? "" : " ", x);
        text += one;
    }
    return text;
}

// Speed, CPU and client figures come from the runs that ended; a run that failed, or whose loss is
// unknown (-1), marks the row instead. An unknown loss adds nothing to the sum, or it would cancel
// a real lost byte.
void print_live_row(int64_t rate, const reader_setup &k, const std::vector<run_result> &mine,
                    const std::vector<run_result> &alone)
{
    std::vector<double> mbps, cpu, got_share;
    long long lost = 0;
    int same = 0, ran = 0;
    bool client = k.live == 1 || k.live == 2;
    bool failed = false;
    for (const run_result &r : mine) {
        failed |= !r.ok || r.lost < 0;
        if (!r.ok)
            continue;
        ran++;
        mbps.push_back(r.mbps());
        cpu.push_back(r.cpu_per_gib());
        lost += r.lost < 0 ? 0 : r.lost;
        if (client) {
            // A client that got 300 of 400 stream bytes counts as 75.
            got_share.push_back(r.bytes ? 100.0 * r.client_got / r.bytes : 0);
            same += r.client_same;
        }
    }
    std::string same_text = client ? std::to_string(same) + " of " + std::to_string(ran) : "-";
    printf("| %s | %s | %s | %s | %s | %s | %lld%s | %s | %s |\n", rate_name(rate).c_str(), k.kind.c_str(),
           spread(mbps, "%.1f").c_str(), spread(cpu, "%.2f").c_str(),
           median_text(against_alone(mine, alone, cpu_of)).c_str(),
           median_text(against_alone(mine, alone, mbps_of)).c_str(), lost, failed ? " (FAILED RUNS)" : "",
           client ? spread(got_share, "%.1f").c_str() : "-", same_text.c_str());
}

// The lookups use at(), which throws on a missing key: live_runs must have stored each rate and
// reader first, so at least one round is needed.
void print_live_table(const bench_options &o, const std::map<int64_t, run_table> &runs)
{
    const std::vector<reader_setup> readers = live_readers(o);
    const std::string &first = readers[0].kind;
    printf("\nlive stream: ptyfeed at each rate for %d s (full speed: %llu MiB), the readers in turn, "
           "%d rounds; the ratios against \"%s\" of the same round.\n\n",
           o.paced_seconds, (unsigned long long)(o.bytes >> 20), o.live_rounds, first.c_str());
    printf("| feed | reader | MB/s | CPU s/GiB | CPU / first row's per round, median "
           "| MB/s / first row's per round, median | bytes lost in the files "
           "| client got, %% of the stream | client's bytes = the files' from a frame on |\n"
           "| --- | --- | --- | --- | --- | --- | --- | --- | --- |\n");
    for (int64_t rate : o.live_rates)
        for (const reader_setup &k : readers)
            print_live_row(rate, k, runs.at(rate).at(k.kind), runs.at(rate).at(first));
    printf("\n");
    // Starts at 1 because reader 0 is the base of the ratios.
    for (int64_t rate : o.live_rates)
        for (size_t i = 1; i < readers.size(); i++) {
            const std::vector<run_result> &mine = runs.at(rate).at(readers[i].kind), &base = runs.at(rate).at(first);
            printf("%s, %s / %s per round: CPU %s; MB/s %s\n", rate_name(rate).c_str(), readers[i].kind.c_str(),
                   first.c_str(), rounds_text(against_alone(mine, base, cpu_of)).c_str(),
                   rounds_text(against_alone(mine, base, mbps_of)).c_str());
        }
}

}  // namespace

bool live_runs(const bench_options &o, const std::string &source)
{
    std::map<int64_t, run_table> runs;
    bool good = true;
    const std::vector<reader_setup> readers = live_readers(o);
    // The readers are innermost, so the runs that are compared follow one another at the same rate
    // and meet much the same state of the machine.
    for (int round = 1; round <= o.live_rounds; round++)
        for (int64_t rate : o.live_rates)
            for (const reader_setup &k : readers) {
                feeder f{"ptyfeed", o.ptyfeed, source, rate, rate < 0 ? 0 : o.paced_seconds};
                // A paced run's total follows from its rate: 1000000 bytes per second for 30 s is
                // 30000000 bytes. At full speed the size is given and the time is the result.
                uint64_t bytes = rate < 0 ? o.bytes : (uint64_t)rate * (uint64_t)o.paced_seconds;
                run_result r = run_one(o, f, k, bytes, nullptr);
                printf("live %-10s ", rate_name(rate).c_str());
                print_run(round, r);
                if (k.live == 1 || k.live == 2)
                    printf("    live client got %lld bytes%s\n", (long long)r.client_got,
                           r.client_same ? ", the files' bytes from a frame boundary on" : "");
                // A bad run is reported and remembered, but the remaining ones still go ahead.
                good &= loud_check(r);
                // Failed runs are stored too, which keeps position and round in step for
                // against_alone.
                runs[rate][k.kind].push_back(r);
            }
    print_live_table(o, runs);
    return good;
}
