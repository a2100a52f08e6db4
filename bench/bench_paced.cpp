/*
 * Measures what each reader costs when the stream comes at a fixed rate, where CPU time and
 * wake-ups tell more than throughput. paced_runs takes the readers through run_one at each rate in
 * each round and files the results by rate and reader; the table code then folds them into rows
 * and divides CPU times round by round by those of the two cats. Failed runs are kept in the
 * lists, because the ratios pair runs by position. An optional second pass under strace counts
 * system calls and has a table of its own, so its slower runs do not touch the paced figures.
 */
#include <stdio.h>

#include <algorithm>

#include "bench.h"

namespace {

// The runs of one rate, by reader, in round order.
typedef std::map<uint64_t, run_table> paced_table;

// One table row's worth of runs: the vectors hold a value per run that ended, `hwm` is the highest
// peak in MiB, `lost` a sum. `failed` also covers runs that ended but whose capture did not match,
// where the loss is unknown.
struct reader_figures {
    std::vector<double> cpu_per_gib, cpu_share, wakeups;
    double hwm = 0;
    long long lost = 0;
    bool failed = false;
};

reader_figures figures(const std::vector<run_result> &runs)
{
    reader_figures f;
    for (const run_result &r : runs) {
        f.failed |= !r.ok || r.lost < 0;
        if (!r.ok)
            continue;
        // At rate 0 nothing is sent, so CPU per GiB has no meaning; the vector stays empty and the
        // column shows "-".
        if (r.bytes)
            f.cpu_per_gib.push_back(r.cpu_per_gib());
        f.cpu_share.push_back(100 * r.cpu_share());
        f.wakeups.push_back(r.wakeups_per_s());
        f.hwm = std::max(f.hwm, r.hwm_kib / 1024.0);
        // An unknown loss of -1 must not lower the sum; `failed` reports it.
        f.lost += r.lost < 0 ? 0 : r.lost;
    }
    return f;
}

std::string lost_text(const reader_figures &f)
{
    return std::to_string(f.lost) + (f.failed ? " (FAILED RUNS OR DIFFERENCES)" : "");
}

// Per round, the reader's CPU time against cat's in the same round.
std::vector<double> cpu_ratios(const std::vector<run_result> &reader, const std::vector<run_result> &cat)
{
    // Plain CPU seconds are enough, since both readers got the same number of bytes, and unlike
    // CPU per GiB they also work at rate 0. 1.5 s against cat's 2.0 s gives 0.75.
    std::vector<double> a, b;
    for (const run_result &r : reader)
        a.push_back(r.ok ? r.cpu : 0);
    for (const run_result &r : cat)
        b.push_back(r.ok ? r.cpu : 0);
    return ratios(a, b);
}

// The median of a reader's per-round CPU against `other`'s, "-" without it.
std::string cpu_ratio_text(const std::map<std::string, std::vector<run_result>> &rate, const std::string &kind,
                           const std::string &other)
{
    // The real-time cat runs only when real-time scheduling is allowed, so its column can be
    // without a base.
    if (!rate.count(other))
        return "-";
    std::vector<double> q = cpu_ratios(rate.at(kind), rate.at(other));
    char ratio[32] = "-";
    // Rounds where the other reader failed or used no measurable CPU are dropped by ratios(),
    // possibly all of them; then the "-" stays.
    if (!q.empty())
        snprintf(ratio, sizeof ratio, "%.2f", median(q));
    return ratio;
}

void print_paced_table(const bench_options &o, const std::vector<reader_setup> &readers,
                       const paced_table &runs)
{
    if (o.piece)
        printf("\npaced: ptyfeed at each rate for %d s, writes of %ld bytes evenly spaced, the readers in turn, "
               "%d rounds.\n\n",
               o.paced_seconds, o.piece, o.paced_rounds);
    else
        printf("\npaced: ptyfeed at each rate for %d s, a write every %ld us, the readers in turn, %d rounds.\n\n",
               o.paced_seconds, o.paced_tick_us, o.paced_rounds);
    printf("| MB/s | reader | CPU s/GiB | CPU / cat's per round, median | CPU / real-time cat's | CPU %% of a core "
           "| wake-ups/s | peak RSS MiB | bytes lost |\n| --- | --- | --- | --- | --- | --- | --- | --- | --- |\n");
    // The map orders the rows by rising rate, whatever the order in `paced_rates`.
    for (const auto &rate : runs)
        for (const reader_setup &k : readers) {
            const std::vector<run_result> &mine = rate.second.at(k.kind);
            reader_figures f = figures(mine);
            printf("| %g | %s | %s | %s | %s | %s | %s | %.2f | %s |\n", rate.first / 1e6, k.kind.c_str(),
                   spread(f.cpu_per_gib, "%.2f").c_str(), cpu_ratio_text(rate.second, k.kind, "cat").c_str(),
                   cpu_ratio_text(rate.second, k.kind, "cat, real-time").c_str(),
                   spread(f.cpu_share, "%.2f").c_str(), spread(f.wakeups, "%.1f").c_str(), f.hwm,
                   lost_text(f).c_str());
        }
}

// The system calls of each reader at each rate, per second of the run, the
// four most frequent by name.
void print_profile(const std::vector<run_result> &runs, const std::vector<uint64_t> &rates, size_t readers)
{
    // `runs` must be in the order profile_runs makes them, with the rates outside and the readers
    // inside, because a run's rate is found from its index: with 2 readers, runs 4 and 5 belong to
    // rates[2].
    printf("\nprofiling runs under strace -c (slower; their CPU figures do not count):\n\n"
           "| MB/s | reader | system calls/s | the most frequent, calls/s |\n| --- | --- | --- | --- |\n");
    for (size_t i = 0; i < runs.size(); i++) {
        const run_result &r = runs[i];
        std::string top;
        // The list comes sorted with the most frequent call first, so the first four are the top
        // ones.
        for (size_t k = 0; k < r.syscalls.size() && k < 4; k++) {
            char one[64];
            snprintf(one, sizeof one, "%s%s %.0f", top.empty() ? "" : ", ", r.syscalls[k].first.c_str(),
                     r.syscalls[k].second / r.seconds);
            top += one;
        }
        printf("| %g | %s | %.0f | %s |\n", rates[i / readers] / 1e6, r.kind.c_str(),
               r.seconds > 0 ? r.syscall_total / r.seconds : 0, r.ok ? top.c_str() : "(failed)");
    }
}

// Each paced run once more with its reader under strace.
bool profile_runs(const bench_options &o, const std::string &source)
{
    std::vector<reader_setup> readers = {{"diaglog", {}, false, true}, {"cat", {}, false, true}};
    // Goes in right after diaglog, so both builds run next to each other. print_profile is given
    // the size of the list after this.
    if (!o.baseline.empty())
        readers.insert(readers.begin() + 1, {"diaglog, before", {}, false, true, 0, o.baseline});
    std::vector<run_result> runs;
    bool good = true;
    for (uint64_t rate : o.paced_rates)
        for (const reader_setup &k : readers) {
            feeder f{"ptyfeed", o.ptyfeed, source, (int64_t)rate, o.paced_seconds};
            runs.push_back(run_one(o, f, k, rate * (uint64_t)o.paced_seconds, nullptr));
            printf("strace %-5g ", rate / 1e6);
            // Round 0 sets a profiling run apart from the measured rounds, which count from 1.
            print_run(0, runs.back());
            good &= loud_check(runs.back());
        }
    print_profile(runs, o.paced_rates, readers.size());
    return good;
}

}  // namespace

long paced_tick_for(const bench_options &o, uint64_t rate)
{
    // Without a piece size the tick is fixed. Rate 0 has to leave here as well, as it is the
    // divisor below.
    if (!o.piece || !rate)
        return o.paced_tick_us;
    // The time one piece takes at this rate, in microseconds: 4096 bytes at 1000000 bytes per
    // second give 4096, at 10000000 give 409. At 100000 the result of 40960 is cut to 10000, and
    // very high rates stop at 50.
    long tick = (long)((uint64_t)o.piece * 1000000 / rate);
    return tick < 50 ? 50 : tick > 10000 ? 10000 : tick;
}

bool paced_runs(const bench_options &o, const std::string &source)
{
    // With real-time scheduling allowed diaglog runs once more without it;
    // with --baseline the other tree's diaglog runs beside it, both ways.
    std::vector<reader_setup> readers = {{"diaglog", {}, false}};
    // The kinds starting with "diaglog" make run_one start diaglog; the rest of the name only
    // labels the row, and the third field is what turns real-time scheduling off.
    if (o.realtime)
        readers.push_back({"diaglog, normal", {}, true});
    if (!o.baseline.empty()) {
        readers.push_back({"diaglog, before", {}, false, false, 0, o.baseline});
        if (o.realtime)
            readers.push_back({"diaglog, before, normal", {}, true, false, 0, o.baseline});
    }
    readers.push_back({"cat", {}, false});
    if (o.realtime)
        readers.push_back({"cat, real-time", {}, false});
    paced_table runs;
    bool good = true;
    for (int round = 1; round <= o.paced_rounds; round++)
        for (uint64_t rate : o.paced_rates)
            for (const reader_setup &k : readers) {
                // The cast is required, as braces refuse to narrow uint64_t to the signed rate.
                // Rate 0 is still a paced run: it lasts `paced_seconds` with nothing sent, which
                // shows the idle cost.
                feeder f{"ptyfeed", o.ptyfeed, source, (int64_t)rate, o.paced_seconds};
                run_result r = run_one(o, f, k, rate * (uint64_t)o.paced_seconds, nullptr);
                printf("paced %-5g ", rate / 1e6);
                print_run(round, r);
                good &= loud_check(r);
                // Stored even when the run failed, so that position i is the same round for each
                // reader.
                runs[rate][k.kind].push_back(r);
            }
    print_paced_table(o, readers, runs);
    // Comes after the table, and its verdict counts towards the result like that of the measured
    // runs.
    if (o.strace)
        good &= profile_runs(o, source);
    return good;
}
