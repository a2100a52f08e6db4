#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "bench.h"
#include "harness/harness.h"
#include "harness/procfs.h"
#include "harness/stream_match.h"

void place_next(int cpu)
{
    static cpu_set_t all;
    static bool saved = false;
    if (!saved)
        saved = sched_getaffinity(0, sizeof all, &all) == 0;
    cpu_set_t one;
    CPU_ZERO(&one);
    if (cpu >= 0)
        CPU_SET(cpu, &one);
    if (cpu >= 0)
        sched_setaffinity(0, sizeof one, &one);
    else if (saved)
        sched_setaffinity(0, sizeof all, &all);
}

namespace {

using steady = std::chrono::steady_clock;

double since(steady::time_point t0)
{
    return std::chrono::duration<double>(steady::now() - t0).count();
}

// What one run holds while it goes; its directory, feeder and reader go
// with it.
struct bench_run {
    const bench_options &o;
    const feeder &f;
    const reader_setup &setup;
    uint64_t bytes;
    bool is_diaglog;
    temp_dir dir;
    sim_proc sim;
    child_proc reader;
    child_proc tracer;  // strace, in a profiling run
    std::string copy;   // what the feeder sent, its stream first
    live_peer peer;     // with setup.live
    size_t streaming = 0;  // offset in the feeder's output past "streaming"
    bench_run(const bench_options &o_, const feeder &f_, const reader_setup &s, uint64_t b)
        : o(o_), f(f_), setup(s), bytes(b), is_diaglog(s.kind.compare(0, 7, "diaglog") == 0)
    {
        copy = f.source.empty() ? dir.file("sent.bin") : f.source;
    }
    std::string out() const { return dir.file("cat.out"); }
    std::vector<std::string> captured() const
    {
        if (!is_diaglog)
            return {out()};
        return logged_capture_files(dir.path + "/qxdmlog/trevalon_log.txt");
    }
    // The longest a run may take: at least 1 MB/s, plus a paced run's time.
    double limit_s() const { return 120 + bytes / 1e6 + (f.rate >= 0 ? f.seconds : 0); }
};

bool start_feeder(bench_run &b, run_result &r)
{
    const feeder &f = b.f;
    std::vector<std::string> args = {"--total", std::to_string(b.bytes)};
    args.insert(args.end(), {f.source.empty() ? "--copy" : "--source", b.copy});
    if (f.rate >= 0)
        args.insert(args.end(), {"--rate", std::to_string(f.rate), "--seconds", std::to_string(f.seconds),
                                 "--tick-us", std::to_string(paced_tick_for(b.o, (uint64_t)f.rate))});
    if (b.o.piece && f.bin == b.o.ptyfeed)
        args.insert(args.end(), {"--chunk", std::to_string(b.o.piece)});
    // cat and the discard reader send no request: the stream starts at once.
    // diaglog's port open flushes the input, so its stream waits for the
    // first request, as a modem's does.
    if (!b.is_diaglog)
        args.push_back("--stream-now");
    std::string error;
    place_next(b.o.feeder_cpu);
    bool started = start_sim(b.sim, f.bin, args, &error);
    place_next(-1);
    if (!started)
        r.compare = f.name + ": " + error;
    return started;
}

std::string live_name(const bench_run &b)
{
    return "diaglog.bench." + std::to_string(getpid()) + "." + b.dir.path.substr(b.dir.path.rfind('/') + 1);
}

bool start_reader(bench_run &b, run_result &r)
{
    spawn_options opt;
    opt.cwd = b.dir.path;
    if (b.is_diaglog) {
        opt.argv = {b.setup.bin.empty() ? b.o.diaglog : b.setup.bin, "-c", b.o.config, "-p", b.sim.diag, "-d", b.dir.path};
        opt.argv.insert(opt.argv.end(), b.setup.diaglog_args.begin(), b.setup.diaglog_args.end());
        if (b.setup.live)
            opt.argv.insert(opt.argv.end(), {"-l", live_name(b)});
        opt.argv.push_back("-start");
        opt.no_realtime = !b.o.realtime || b.setup.normal;
    } else {
        // As a user would: raw and no echo (VMIN 1), then one reader. cat
        // at diaglog's priority shows what the priority alone costs a reader.
        std::string what = b.setup.kind == "cat"               ? "exec cat \"$1\" >\"$2\""
                           : b.setup.kind == "cat, real-time" ? "exec chrt -r 99 cat \"$1\" >\"$2\""
                                                               : "exec dd if=\"$1\" of=/dev/null bs=64K status=none";
        opt.argv = {"/bin/sh", "-c", "stty raw -echo <\"$1\" && " + what, "sh", b.sim.diag, b.out()};
        opt.no_realtime = b.setup.kind != "cat, real-time";
    }
    std::string error;
    place_next(b.o.reader_cpu);
    bool started = b.reader.start(opt, &error);
    place_next(-1);
    if (!started)
        r.compare = "reader: " + error;
    else if (b.setup.live && !live_peer_start(b.peer, b.reader, live_name(b), b.setup.live != 3,
                                                 b.setup.live == 1, &error))
        r.compare = "live client: " + error, started = false;
    return started;
}

sample take_sample(const bench_run &b, double t)
{
    std::vector<std::string> files = b.captured();
    return {t, total_size(files), proc_status_value("/proc/" + std::to_string(b.reader.pid()) + "/status", "VmRSS"),
            (int)files.size()};
}

// From the feeder's "streaming" to its "done": the reader's and the feeder's
// CPU time, the reader's wake-ups, the machine's load and, with `samples`,
// the capture's progress every 250 ms.
bool measure(bench_run &b, std::vector<sample> *samples, run_result &r)
{
    if (!b.sim.proc.wait_output("streaming\n", 60000, 0, &b.streaming)) {
        r.compare = "no stream: " + b.sim.proc.output() + b.reader.output();
        return false;
    }
    pid_t reader = b.reader.pid(), sim = b.sim.proc.pid();
    if (b.setup.strace && !strace_start(b.tracer, reader, b.dir.file("strace.txt"))) {
        r.compare = "strace: " + b.tracer.output();
        return false;
    }
    auto t0 = steady::now();
    double cpu0 = cpu_seconds(reader), sim0 = cpu_seconds(sim);
    uint64_t wake0 = threads_status_sum(reader, "voluntary_ctxt_switches");
    std::pair<uint64_t, uint64_t> jiffies0 = machine_jiffies();
    while (!b.sim.proc.wait_output("done ", 250, b.streaming)) {
        if (samples)
            samples->push_back(take_sample(b, since(t0)));
        if (since(t0) > b.limit_s() || b.reader.exited()) {
            r.compare = "the feeder did not finish: " + b.sim.proc.output();
            return false;
        }
    }
    r.seconds = since(t0);
    r.cpu = cpu_seconds(reader) - cpu0;
    r.sim_cpu = cpu_seconds(sim) - sim0;
    r.wakeups = threads_status_sum(reader, "voluntary_ctxt_switches") - wake0;
    std::pair<uint64_t, uint64_t> jiffies1 = machine_jiffies();
    if (jiffies1.second > jiffies0.second)
        r.busy = (double)(jiffies1.first - jiffies0.first) / (double)(jiffies1.second - jiffies0.second);
    if (samples)
        samples->push_back(take_sample(b, r.seconds));
    if (b.setup.strace)
        strace_finish(b.tracer, b.dir.file("strace.txt"), r);
    return true;
}

// Once the reader has taken what the slave holds: its peak memory, then
// SIGTERM (diaglog must end cleanly), then the feeder's own count.
bool drain_and_stop(bench_run &b, run_result &r)
{
    // Not drained in time: the comparison tells what is missing.
    wait_drained(b.sim.diag, 30000);
    pid_t pid = b.reader.pid();
    r.hwm_kib = proc_status_value("/proc/" + std::to_string(pid) + "/status", "VmHWM");
    if (b.is_diaglog)
        r.policy = thread_policy(pid);
    b.reader.signal(SIGTERM);
    int st = b.reader.wait_exit(60000);
    if (b.is_diaglog && !(WIFEXITED(st) && WEXITSTATUS(st) == 0)) {
        r.compare = "diaglog did not stop cleanly: " + b.reader.output();
        return false;
    }
    if (b.setup.live)
        live_peer_finish(b.peer);
    b.sim.proc.signal(SIGTERM);
    b.sim.proc.wait_exit(30000);
    sim_summary sum;
    if (!parse_summary(b.sim.proc.output(), sum) || sum.streamed != b.bytes) {
        r.compare = b.f.name + "'s summary: " + b.sim.proc.output();
        return false;
    }
    return true;
}

// The capture against the stream (harness/stream_match.h): replies to the
// configuration that came too late for the playback's short wait may come
// before the stream, replies to the stop requests after it.
void verify(const bench_run &b, run_result &r)
{
    std::vector<std::string> files = b.captured();
    r.files = (int)files.size();
    if (b.setup.kind == "discard") {
        r.lost = 0, r.compare = "not kept";
        return;
    }
    byte_source stream(std::vector<std::string>{b.copy}), capture(files);
    stream.size = std::min<uint64_t>(stream.size, b.bytes);
    stream_match m = match_stream(stream, capture);
    char said[256];
    if (m.differs || m.after < 0) {
        snprintf(said, sizeof said, "DIFFERS at stream byte %llu (after %d late replies)%s",
                 (unsigned long long)m.stream, m.replies,
                 m.differs ? "" : "; what follows the stream is not whole frames");
    } else {
        r.lost = (int64_t)(b.bytes - m.stream);
        snprintf(said, sizeof said, "%s; %d late reply frames before the stream, %lld reply frames after it",
                 r.lost ? "capture ends short" : "same", m.replies, (long long)m.after);
    }
    r.compare = said;
    if (b.setup.live)
        live_peer_verify(b.peer, files, r);
}

}  // namespace

run_result run_one(const bench_options &o, const feeder &f, const reader_setup &setup, uint64_t bytes,
                   std::vector<sample> *samples, const std::string &keep)
{
    run_result r;
    r.kind = setup.kind;
    r.bytes = bytes;
    bench_run b(o, f, setup, bytes);
    if (!start_feeder(b, r) || !start_reader(b, r) || !measure(b, samples, r) ||
        !drain_and_stop(b, r))
        return r;
    verify(b, r);
    r.ok = true;
    if (!keep.empty() && rename(b.copy.c_str(), keep.c_str()) < 0)
        r.ok = false, r.compare = "cannot keep the copy: " + std::string(strerror(errno));
    return r;
}
