// capture_bench: diaglog against cat and a discard reader on the same
// pseudo-terminal set-up, in alternating rounds at full speed (fed by
// diagsim as fast as it generates the stream, and by ptyfeed as fast as the
// pseudo-terminal takes it); paced runs at fixed rates, diaglog against cat;
// then a long run with many files. Run it through bench/capture_bench.sh,
// which builds it and says what it prints.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "bench.h"
#include "harness/files.h"

namespace {

int usage()
{
    fprintf(stderr,
            "usage: capture_bench [--diaglog BIN] [--diagsim BIN] [--ptyfeed BIN] [--config CFG]\n"
            "                     [--rounds N] [--bytes N] [--scale-bytes N] [--no-scale]\n"
            "                     [--no-fast] [--no-diagsim] [--no-paced] [--paced-rates R,R,...]\n"
            "                     [--paced-seconds S] [--paced-rounds N] [--paced-tick-us T | --piece B]\n"
            "                     [--strace]\n"
            "                     [--no-realtime] [--cpus FEEDER,READER | --cpus none]\n"
            "                     [--live [--live-rounds N] [--live-rates R,R,...] [--baseline BIN]]\n");
    return 2;
}

std::vector<uint64_t> parse_rates(const char *text)
{
    std::vector<uint64_t> rates;
    for (const char *p = text; *p;) {
        char *end;
        rates.push_back(strtoull(p, &end, 10));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p)
            return {};
    }
    return rates;
}

// One option (with its value, when it takes one) into `o`; false when it is
// not one.
bool parse_option(bench_options &o, int argc, char **argv, int &i)
{
    std::string a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    std::string *path = a == "--diaglog" ? &o.diaglog : a == "--diagsim" ? &o.diagsim
                      : a == "--baseline" ? &o.baseline
                      : a == "--ptyfeed" ? &o.ptyfeed : a == "--config" ? &o.config : nullptr;
    bool *off = a == "--no-scale" ? &o.scale : a == "--no-fast" ? &o.fast
              : a == "--no-diagsim" ? &o.diagsim_rounds
              : a == "--no-paced" ? &o.paced : a == "--no-realtime" ? &o.realtime : nullptr;
    if (off)
        return !(*off = false);
    if (a == "--strace")
        return o.strace = true;
    if (a == "--live")
        return o.live = true;
    if (!v)
        return false;
    i++;
    if (path)
        *path = v;
    else if (a == "--rounds")
        o.rounds = atoi(v);
    else if (a == "--bytes")
        o.bytes = strtoull(v, nullptr, 10);
    else if (a == "--scale-bytes")
        o.scale_bytes = strtoull(v, nullptr, 10);
    else if (a == "--paced-rates")
        o.paced_rates = parse_rates(v);
    else if (a == "--paced-seconds")
        o.paced_seconds = atoi(v);
    else if (a == "--paced-rounds")
        o.paced_rounds = atoi(v);
    else if (a == "--paced-tick-us")
        o.paced_tick_us = atol(v);
    else if (a == "--piece")
        o.piece = atol(v);
    else if (a == "--live-rounds")
        o.live_rounds = atoi(v);
    else if (a == "--live-rates") {
        // 0 stands for full speed here: a live round that sends nothing shows nothing.
        o.live_rates.clear();
        for (uint64_t rate : parse_rates(v))
            o.live_rates.push_back(rate ? (int64_t)rate : -1);
    }
    else if (a == "--cpus" && std::string(v) == "none")
        o.feeder_cpu = o.reader_cpu = -1;
    else if (!(a == "--cpus" && sscanf(v, "%d,%d", &o.feeder_cpu, &o.reader_cpu) == 2))
        return false;
    return true;
}

// The programs and the configuration by their full paths: the readers run
// in a directory of their own.
bool resolve_paths(bench_options &o)
{
    for (std::string *path : {&o.diaglog, &o.diagsim, &o.ptyfeed, &o.config, &o.baseline}) {
        if (path->empty())
            continue;
        char *real = realpath(path->c_str(), nullptr);
        if (!real) {
            fprintf(stderr, "capture_bench: %s: %s\n", path->c_str(), strerror(errno));
            return false;
        }
        *path = real;
        free(real);
    }
    return true;
}

// The readers of a round, in their order. With real-time scheduling allowed
// diaglog runs once more without it, to show what the priority does.
std::vector<reader_setup> reader_kinds(const bench_options &o)
{
    std::vector<reader_setup> kinds = {
        {"diaglog", {}, false}, {"cat", {}, false}, {"discard", {}, false},
        {"diaglog -s 1", {"-s", "1"}, false}};
    if (o.realtime) {
        kinds.push_back({"diaglog, normal", {}, true});
        kinds.push_back({"cat, real-time", {}, false});
    }
    if (!o.baseline.empty())
        kinds.push_back({"diaglog, before", {}, false, false, 0, o.baseline});
    return kinds;
}

// The stream ptyfeed replays: one that diagsim generated, read by the
// discard reader (a run of its own, not counted in the tables), as long as
// the longest use of it needs.
bool make_source(const bench_options &o, const feeder &sim, const std::string &source)
{
    uint64_t bytes = o.fast ? o.bytes : 0;
    if (o.paced)
        for (uint64_t rate : o.paced_rates)
            bytes = std::max(bytes, rate * (uint64_t)o.paced_seconds);
    run_result r = run_one(o, sim, {"discard", {}, false}, std::max<uint64_t>(bytes, 32), nullptr, source);
    printf("stream for ptyfeed: ");
    print_run(0, r);
    return loud_check(r);
}

// The full-speed rounds, every reader once per round and feeder, and their tables.
bool full_speed_rounds(const bench_options &o, const std::vector<feeder> &feeders)
{
    bool good = true;
    std::map<std::string, run_table> runs;
    const std::vector<reader_setup> kinds = reader_kinds(o);
    for (int round = 1; round <= o.rounds; round++)
        for (const feeder &f : feeders)
            for (const reader_setup &k : kinds) {
                run_result r = run_one(o, f, k, o.bytes, nullptr);
                printf("%-8s ", f.name.c_str());
                print_run(round, r);
                good &= loud_check(r);
                runs[f.name][k.kind].push_back(r);
            }
    for (const feeder &f : feeders)
        print_table(f, kinds, runs[f.name], o.rounds, o.bytes);
    return good;
}

}  // namespace

int main(int argc, char **argv)
{
    bench_options o;
    for (int i = 1; i < argc; i++)
        if (!parse_option(o, argc, argv, i))
            return usage();
    if (o.rounds < 1 || o.bytes < 32 || o.scale_bytes < 32 || o.paced_rates.empty() ||
        o.paced_seconds < 1 || o.paced_rounds < 1 || o.paced_tick_us < 1 || o.paced_tick_us > 1000000 ||
        o.piece < 0 ||
        o.live_rates.empty())
        return usage();
    if (!resolve_paths(o))
        return 2;
    signal(SIGPIPE, SIG_IGN);
    if (o.feeder_cpu >= 0)
        printf("feeder on CPU %d, reader on CPU %d\n", o.feeder_cpu, o.reader_cpu);
    else
        printf("feeder and reader where the scheduler puts them\n");
    if (o.piece)
        printf("ptyfeed writes %ld bytes at a time\n", o.piece);

    bool good = true;
    feeder sim{"diagsim", o.diagsim, "", -1, 0};
    std::vector<feeder> feeders;
    if (o.diagsim_rounds)
        feeders.push_back(sim);
    temp_dir keep;
    std::string source = keep.file("stream.bin");
    if (o.live) {
        // Only the live-stream rounds, on a stream long enough for the longest.
        o.fast = true, o.paced = true, o.paced_rates = {10000000};
        bool ok = make_source(o, sim, source) && live_runs(o, source);
        if (!ok)
            fprintf(stderr, "\n*** capture_bench: some runs failed or lost bytes (see above)\n");
        return ok ? 0 : 1;
    }
    bool replay = (o.fast || o.paced) && make_source(o, sim, source);
    good &= replay || !(o.fast || o.paced);
    if (replay && o.fast)
        feeders.push_back({"ptyfeed", o.ptyfeed, source, -1, 0});
    good &= full_speed_rounds(o, feeders);
    if (replay && o.paced)
        good &= paced_runs(o, source);
    if (o.scale)
        good &= scale_run(o, sim, o.fast ? feeder{"ptyfeed", o.ptyfeed, "", -1, 0} : feeder{});
    if (!good)
        fprintf(stderr, "\n*** capture_bench: some runs failed or lost bytes (see above)\n");
    return good ? 0 : 1;
}
