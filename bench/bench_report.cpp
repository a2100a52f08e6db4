/*
 * Turns the results of runs into text: small statistics over per-round figures, a progress line
 * and a verdict for a single run, and the summary table of the full-speed rounds. print_table has
 * print_row collect each reader's rates in round order, with 0 for a failed run, and then divides
 * the rates of chosen pairs round by round. That pairing relies on the vectors staying in round
 * order. The statistics accept empty input, which is what a reader with no finished run leaves.
 */
#include <stdio.h>

#include <algorithm>

#include "bench.h"

// Takes a copy because sorting would destroy the round order that ratios() needs in the caller's
// vector. An even count averages the middle two: 3, 1, 2, 10 gives 2.5.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double lowest(const std::vector<double> &v)
{
    // min_element returns end() for an empty vector, which must not be dereferenced.
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

double highest(const std::vector<double> &v)
{
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

std::string spread(const std::vector<double> &v, const char *fmt)
{
    if (v.empty())
        return "-";
    char m[32], lo[32], hi[32];
    snprintf(m, sizeof m, fmt, median(v));
    snprintf(lo, sizeof lo, fmt, lowest(v));
    snprintf(hi, sizeof hi, fmt, highest(v));
    return std::string(m) + " (" + lo + "–" + hi + ")";
}

// Rounds with a base of 0 are left out, so the result can be shorter than the input and its
// positions no longer name rounds. {10, 0, 12} against {8, 9, 0} gives {1.25, 0}.
std::vector<double> ratios(const std::vector<double> &a, const std::vector<double> &b)
{
    std::vector<double> q;
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        if (b[i] > 0)
            q.push_back(a[i] / b[i]);
    return q;
}

bool loud_check(const run_result &r)
{
    // A run can be ok and still not pass: `ok` says only that it was carried through. A positive
    // `lost` is a capture that ends short, -1 one that could not be matched; the discard reader
    // reports 0.
    if (r.ok && r.lost == 0)
        return true;
    fprintf(stderr, "\n*** %s: %s\n*** %s\n\n", r.kind.c_str(),
            !r.ok ? "RUN FAILED" : r.lost > 0 ? "BYTES LOST" : "CAPTURE DIFFERS", r.compare.c_str());
    return false;
}

void print_run(int round, const run_result &r)
{
    printf("round %d %-18s %6.1f MB/s  cpu %6.2f s/GiB (%5.1f%% of a core)  wake-ups %6.0f/s  "
           "feeder cpu %3.0f%%  machine busy %3.0f%%  hwm %5.2f MiB  files %3d  lost %lld  %s%s%s\n",
           round, r.kind.c_str(), r.mbps(), r.cpu_per_gib(), 100 * r.cpu_share(), r.wakeups_per_s(),
           r.seconds > 0 ? 100 * r.sim_cpu / r.seconds : 0, 100 * r.busy, r.hwm_kib / 1024.0, r.files,
           (long long)r.lost, r.policy.empty() ? "" : ("[" + r.policy + "] ").c_str(),
           r.compare.c_str(), r.ok ? "" : " (failed)");
    // Flushed so that the line shows at once when stdout is a pipe or file, where it would
    // otherwise wait in the buffer through the next runs.
    fflush(stdout);
}

// One row of a feeder's table; the reader's rate in each round (0 when the
// run failed) into `rate`.
static void print_row(const reader_setup &k, const std::vector<run_result> &runs,
                      std::vector<double> &rate)
{
    std::vector<double> cpu, sim, busy;
    double hwm = 0;
    long long lost = 0;
    bool differs = false;
    for (const run_result &r : runs) {
        differs |= !r.ok || r.lost < 0;
        // Added before the check for failure, so a failed run shows as 0 in the speed column,
        // while the CPU and load columns cover finished runs only.
        rate.push_back(r.ok ? r.mbps() : 0);
        if (!r.ok)
            continue;
        cpu.push_back(r.cpu_per_gib());
        sim.push_back(100 * r.sim_cpu / r.seconds);
        busy.push_back(100 * r.busy);
        hwm = std::max(hwm, r.hwm_kib / 1024.0);
        lost += r.lost < 0 ? 0 : r.lost;
    }
    printf("| %s | %s | %s | %.0f | %.0f | %.2f | %lld%s |\n", k.kind.c_str(),
           spread(rate, "%.1f").c_str(), spread(cpu, "%.2f").c_str(), median(sim), median(busy), hwm,
           lost, differs ? " (FAILED RUNS OR DIFFERENCES)" : "");
}

void print_table(const feeder &f, const std::vector<reader_setup> &kinds, const run_table &runs,
                 int rounds, uint64_t bytes)
{
    std::string order;
    for (const reader_setup &k : kinds)
        order += (order.empty() ? "" : ", ") + k.kind;
    printf("\n%s: %d rounds of %llu MiB, readers in the order %s.\n\n", f.name.c_str(), rounds,
           (unsigned long long)(bytes >> 20), order.c_str());
    printf("| reader | MB/s median (min–max) | CPU s/GiB median (min–max) | %s CPU %% median "
           "| machine busy %% median | peak RSS MiB max | bytes lost |\n"
           "| --- | --- | --- | --- | --- | --- | --- |\n",
           f.name.c_str());
    std::map<std::string, std::vector<double>> rate;
    // rate[k.kind] creates the empty vector that print_row fills; at() requires each listed reader
    // to have an entry in `runs`.
    for (const reader_setup &k : kinds)
        print_row(k, runs.at(k.kind), rate[k.kind]);
    printf("\n");
    const char *const pairs[][2] = {{"diaglog", "cat"},     {"diaglog -s 1", "cat"},
                                    {"diaglog", "discard"}, {"cat", "discard"},
                                    {"diaglog, normal", "cat"}, {"diaglog, before", "cat"},
                                    {"diaglog", "diaglog, before"}, {"diaglog", "cat, real-time"},
                                    {"cat, real-time", "cat"}};
    for (const auto &pair : pairs) {
        // Not every set of options runs all these readers. count() tests for a pair without adding
        // empty entries, as operator[] would.
        if (!rate.count(pair[0]) || !rate.count(pair[1]))
            continue;
        std::vector<double> q = ratios(rate[pair[0]], rate[pair[1]]);
        printf("%s / %s per round: median %.3f, min %.3f, max %.3f\n", pair[0], pair[1], median(q),
               lowest(q), highest(q));
    }
    // at() throws without an entry for "diaglog", so that reader has to be part of the rounds. The
    // policy shown is the first round's.
    const std::vector<run_result> &d = runs.at("diaglog");
    if (!d.empty())
        printf("diaglog's capture thread ran with: %s\n", d[0].policy.c_str());
}
