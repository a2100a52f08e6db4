// The pieces of capture_bench: one run of a reader against a feeder
// (bench_run.cpp), the tables (bench_report.cpp), the paced runs
// (bench_paced.cpp) and the scale run (bench_scale.cpp).
#pragma once

#include <stdint.h>

#include <sys/types.h>

#include <map>
#include <thread>
#include <string>
#include <utility>
#include <vector>

class child_proc;

struct bench_options {
    std::string diaglog = DIAGLOG_BIN, diagsim = DIAGSIM_BIN;
    std::string config = DIAGLOG_SOURCE_DIR "/config/sample.cfg";
    std::string ptyfeed = PTYFEED_BIN;
    int rounds = 5;
    uint64_t bytes = 256ull << 20;
    uint64_t scale_bytes = 2048ull << 20;
    bool realtime = true;  // let diaglog's capture thread have SCHED_RR as on the device
    bool scale = true;
    bool fast = true;      // also the rounds fed by ptyfeed at full speed
    bool diagsim_rounds = true;  // full-speed rounds fed by diagsim
    bool paced = true;
    // Paced runs: ptyfeed sends at each rate (bytes per second; 0: nothing)
    // for `paced_seconds`, to diaglog and to cat in turn.
    std::vector<uint64_t> paced_rates = {0, 100000, 1000000, 10000000};
    int paced_seconds = 30;
    int paced_rounds = 3;
    // ptyfeed's paced writes, one every tick (--paced-tick-us): 10 ms bursts
    // by default.
    long paced_tick_us = 10000;
    // --piece B: ptyfeed writes B bytes at a time (64 KiB otherwise), at full
    // speed and in the paced runs, evenly spaced there at every rate (the
    // tick follows the rate, 50 us to 10 ms): a USB serial port pushes each
    // bulk transfer as it ends, 4 KiB at most.
    long piece = 0;
    bool strace = false;  // then a profiling run of each paced run under strace -c
    // --live: only the live-stream rounds (bench_live.cpp): diaglog alone,
    // with a live client reading and with one that never reads, at each of
    // `live_rates` (0: full speed) for `paced_seconds` (full speed: `bytes`).
    bool live = false;
    std::vector<int64_t> live_rates = {1000000, 10000000, -1};
    int live_rounds = 3;
    // --baseline BIN: the diaglog of BIN (another tree's build) runs beside
    // this one: in the full-speed rounds ("diaglog, before") and the paced
    // runs (also with normal scheduling); the live rounds instead compare it,
    // this diaglog, and this one with -l and no client, each against the
    // first.
    std::string baseline;
    // -1: where the scheduler likes. Pinning the feeder tends to do harm: the
    // kernel worker that moves its bytes to the slave runs near the writer's
    // CPU, and a pinned writer cannot get out of its way.
    int feeder_cpu = -1, reader_cpu = -1;
};

// What writes the stream into the pseudo-terminal: diagsim, generating it,
// or ptyfeed, replaying a stream that diagsim generated before.
struct feeder {
    std::string name;    // for the tables
    std::string bin;
    std::string source;  // ptyfeed's file; empty for diagsim
    int64_t rate = -1;   // ptyfeed: bytes per second, -1 as fast as the pty takes them
    int seconds = 0;     // with a rate: how long it sends
};

struct reader_setup {
    std::string kind;                       // diaglog, diaglog -s 1, cat, cat, real-time, discard
    std::vector<std::string> diaglog_args;  // for diaglog: extra options
    bool normal = false;  // diaglog without real-time scheduling whatever --no-realtime says
    bool strace = false;  // counted by strace -c meanwhile (a profiling run: slower)
    int live = 0;         // diaglog -l: 1 with a client that reads, 2 with one that never reads, 3 none
    std::string bin = {}; // diaglog: another binary than bench_options::diaglog
};

// One reader's run over the whole stream.
struct run_result {
    std::string kind;
    bool ok = false;        // ran to its end and was measured
    uint64_t bytes = 0;     // stream bytes the feeder handed over
    double seconds = 0;     // from the feeder's "streaming" to its "done"
    double cpu = 0;         // CPU seconds of the reader over that interval
    double sim_cpu = 0;     // and of the feeder
    double busy = 0;        // share of all the machine's CPUs busy meanwhile, any process
    uint64_t wakeups = 0;   // voluntary context switches of all the reader's threads
    uint64_t hwm_kib = 0;   // VmHWM of the reader just before the stop
    int64_t lost = -1;      // stream bytes missing from the capture, -1: not known
    std::string compare;    // what the comparison found
    int files = 0;
    std::string policy;     // diaglog: the capture thread's scheduling
    std::vector<std::pair<std::string, uint64_t>> syscalls;  // with strace: calls by name, most first
    uint64_t syscall_total = 0;
    int64_t client_got = -1;  // with a live client: the bytes it got
    bool client_same = false; // and they are the capture files' bytes from a frame boundary on
    double mbps() const { return seconds > 0 ? bytes / 1e6 / seconds : 0; }
    double cpu_per_gib() const { return bytes ? cpu / (bytes / 1073741824.0) : 0; }
    double cpu_share() const { return seconds > 0 ? cpu / seconds : 0; }
    double wakeups_per_s() const { return seconds > 0 ? wakeups / seconds : 0; }
};

struct sample {
    double t;          // seconds since "streaming"
    uint64_t copied;   // bytes in the capture files so far
    uint64_t rss_kib;  // VmRSS of the reader
    int files;         // capture files so far
};

// A child inherits the CPU affinity of the thread that starts it: this
// thread takes the CPU the next child is to run on (-1: all of them).
void place_next(int cpu);

// A live client of diaglog's -l socket; one that reads does so in a thread
// of its own, into `got`.
struct live_peer {
    int fd = -1;
    std::string got;
    std::thread thread;
    ~live_peer();
};
// Connects once `tool` says it serves on `name` (with `connect` false only
// waits for that); false with the reason in `error`.
bool live_peer_start(live_peer &p, child_proc &tool, const std::string &name, bool connect,
                     bool reading, std::string *error);
// Once diaglog has ended: the rest of what the client was sent.
void live_peer_finish(live_peer &p);
// The client's bytes against the capture files, into `r`.
void live_peer_verify(const live_peer &p, const std::vector<std::string> &files, run_result &r);
// The live-stream rounds, fed by ptyfeed from `source`; their table.
bool live_runs(const bench_options &o, const std::string &source);

// One run: the feeder streams `bytes`, the reader takes them; measured and
// compared. With `keep`, diagsim's copy is moved there at the end.
run_result run_one(const bench_options &o, const feeder &f, const reader_setup &setup, uint64_t bytes,
                   std::vector<sample> *samples, const std::string &keep = "");

// strace -c attached to all the threads of `pid`, its summary into `out`;
// then detached, and the counts into `r`.
bool strace_start(child_proc &tracer, pid_t pid, const std::string &out);
void strace_finish(child_proc &tracer, const std::string &out, run_result &r);

double median(std::vector<double> v);
double lowest(const std::vector<double> &v);
double highest(const std::vector<double> &v);
// "median (min–max)" in `fmt`.
std::string spread(const std::vector<double> &v, const char *fmt);
// Per-round ratios a[i] / b[i].
std::vector<double> ratios(const std::vector<double> &a, const std::vector<double> &b);
// False, and a loud line on stderr, unless the run ended with nothing lost.
bool loud_check(const run_result &r);
void print_run(int round, const run_result &r);

typedef std::map<std::string, std::vector<run_result>> run_table;
// The table of one feeder's full-speed rounds and the ratios of the readers' rates.
void print_table(const feeder &f, const std::vector<reader_setup> &kinds, const run_table &runs,
                 int rounds, uint64_t bytes);

// The paced runs, fed by ptyfeed from `source`; their table.
bool paced_runs(const bench_options &o, const std::string &source);
// ptyfeed's tick at `rate` bytes per second.
long paced_tick_for(const bench_options &o, uint64_t rate);
// The long run into many files, fed by diagsim and, when `fast` names
// ptyfeed, by ptyfeed replaying what diagsim sent.
bool scale_run(const bench_options &o, const feeder &sim, const feeder &fast);
