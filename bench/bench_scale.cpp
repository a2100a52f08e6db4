/*
 * Runs one long capture per feeder and shows whether speed or memory drifts as it goes on. Each
 * run gives a series of samples; the first and last quarter of the bytes are located in it by
 * time, and their rates and memory peaks become one table row. The diagsim run comes first because
 * the replay run reads the stream it saved.
 */
#include <stdio.h>

#include <algorithm>

#include "bench.h"
#include "harness/files.h"

// Time at which the capture reached `bytes`, from the samples (interpolated).
static double time_at(const std::vector<sample> &s, uint64_t bytes)
{
    // Starts from 0 bytes at 0 s, so the first sample can be interpolated too. With samples of 100
    // bytes at 1 s and 300 at 2 s, 200 bytes gives 1.5 s. A count that is never reached gives the
    // last sample's time.
    double t = 0;
    uint64_t c = 0;
    for (const sample &x : s) {
        if (x.copied >= bytes) {
            if (x.copied == c)
                return x.t;
            return t + (x.t - t) * (double)(bytes - c) / (double)(x.copied - c);
        }
        t = x.t, c = x.copied;
    }
    return t;
}

// The row of one scale run: the rate of the last quarter against the first
// (quarters by the capture's progress, the sum of its files) and the memory
// in each.
static std::string scale_row(const bench_options &o, const feeder &f, const run_result &r,
                             const std::vector<sample> &s)
{
    uint64_t q = o.scale_bytes / 4;
    double t1 = time_at(s, q), t3 = time_at(s, 3 * q);
    double first = q / 1e6 / t1, last = q / 1e6 / (r.seconds - t3);
    // A peak stays 0 when no sample falls within its quarter.
    uint64_t rss_first = 0, rss_last = 0;
    for (const sample &x : s) {
        if (x.t <= t1)
            rss_first = std::max(rss_first, x.rss_kib);
        if (x.t >= t3)
            rss_last = std::max(rss_last, x.rss_kib);
    }
    char line[512];
    snprintf(line, sizeof line,
             "| diaglog -s 8, %s | %llu | %d | %.1f | %.1f | %.1f | %.3f | %llu | %llu | %llu | %lld |\n",
             f.name.c_str(), (unsigned long long)(o.scale_bytes >> 20), r.files, r.mbps(), first, last,
             last / first, (unsigned long long)rss_first, (unsigned long long)rss_last,
             (unsigned long long)r.hwm_kib, (long long)r.lost);
    return line;
}

bool scale_run(const bench_options &o, const feeder &sim, const feeder &fast)
{
    bool good = true;
    std::string lines;
    temp_dir keep;
    feeder replay = fast;
    replay.source = keep.file("stream.bin");
    for (const feeder *f : std::vector<const feeder *>{&sim, &replay}) {
        if (f->bin.empty())
            continue;
        std::vector<sample> s;
        run_result r = run_one(o, *f, {"diaglog -s 8", {"-s", "8"}, false}, o.scale_bytes, &s,
                               f == &sim && !fast.bin.empty() ? replay.source : "");
        good &= loud_check(r);
        // Without samples there is no row to work out, and the replay depends on the first run's
        // stream, so the loop ends; rows gathered so far are still printed.
        if (!r.ok || s.empty()) {
            good = false;
            break;
        }
        lines += scale_row(o, *f, r, s);
        printf("scale    ");
        print_run(0, r);
    }
    printf("\n| scale run | MiB | files | MB/s | first quarter MB/s | last quarter MB/s | "
           "last / first | VmRSS max, first quarter KiB | last quarter KiB | VmHWM KiB | "
           "bytes lost |\n| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |\n%s",
           lines.c_str());
    return good;
}
