// capture_bench: diaglog against cat and a discard reader on the same
// pseudo-terminal set-up (diagsim streaming as fast as its reader takes the
// bytes), in alternating rounds; then a long run with many files. Run it
// through bench/capture_bench.sh, which builds it and says what it prints.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

// The end-to-end tests' helpers: sample_cfg (none of its checks).
#include "e2e.h"
#include "hdlc/hdlc.h"

namespace {

struct bench_options {
    std::string diaglog = DIAGLOG_BIN, diagsim = DIAGSIM_BIN, config = sample_cfg;
    std::string ptyfeed = PTYFEED_BIN;
    int rounds = 5;
    uint64_t bytes = 256ull << 20;
    uint64_t scale_bytes = 2048ull << 20;
    bool realtime = true;  // let diaglog's capture thread have SCHED_RR as on the device
    bool scale = true;
    bool fast = true;      // also the rounds fed by ptyfeed
    // -1: where the scheduler likes. Pinning the feeder tends to do harm: the
    // kernel worker that moves its bytes to the slave runs near the writer's
    // CPU, and a pinned writer cannot get out of its way.
    int feeder_cpu = -1, reader_cpu = -1;
};

// A child inherits the CPU affinity of the thread that starts it: this
// thread takes the CPU the next child is to run on (-1: all of them).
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

// What writes the stream into the pseudo-terminal: diagsim, generating it,
// or ptyfeed, replaying a stream that diagsim generated before.
struct feeder {
    std::string name;    // for the tables
    std::string bin;
    std::string source;  // ptyfeed's file; empty for diagsim
};

// One reader's run over the whole stream.
struct run_result {
    std::string kind;
    bool ok = false;        // ran to its end and was measured
    uint64_t bytes = 0;     // stream bytes diagsim handed over
    double seconds = 0;     // from diagsim's "streaming" to its "done"
    double cpu = 0;         // CPU seconds of the reader over that interval
    double sim_cpu = 0;     // and of the feeder
    double busy = 0;        // share of all the machine's CPUs busy meanwhile, any process
    uint64_t hwm_kib = 0;   // VmHWM of the reader just before the stop
    int64_t lost = -1;      // stream bytes missing from the capture, -1: not known
    std::string compare;    // what the comparison found
    int files = 0;
    std::string policy;     // diaglog: the capture thread's scheduling
    double mbps() const { return seconds > 0 ? bytes / 1e6 / seconds : 0; }
    double cpu_per_gib() const { return bytes ? cpu / (bytes / 1073741824.0) : 0; }
};

struct sample {
    double t;          // seconds since "streaming"
    uint64_t copied;   // bytes in the capture files so far
    uint64_t rss_kib;  // VmRSS of the reader
    int files;         // capture files so far
};

using steady = std::chrono::steady_clock;

double since(steady::time_point t0)
{
    return std::chrono::duration<double>(steady::now() - t0).count();
}

// utime + stime of all threads of `pid`, in seconds.
double cpu_seconds(pid_t pid)
{
    char path[64], line[2048];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t n = read(fd, line, sizeof line - 1);
    close(fd);
    if (n <= 0)
        return 0;
    line[n] = 0;
    const char *p = strrchr(line, ')');
    if (!p)
        return 0;
    // Fields after the command: state is field 3; utime 14, stime 15.
    unsigned long long utime = 0, stime = 0;
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return 0;
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

uint64_t status_kib(pid_t pid, const char *key)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    std::string text;
    if (!read_file(path, text))
        return 0;
    size_t at = text.find(std::string(key) + ":");
    return at == std::string::npos ? 0 : strtoull(text.c_str() + at + strlen(key) + 1, nullptr, 10);
}

// "rr 99" when a thread of `pid` runs round-robin, else "other".
std::string thread_policy(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::string best = "other";
    for (const std::string &tid : list_dir(dir)) {
        std::string line;
        if (!read_file(dir + "/" + tid + "/stat", line))
            continue;
        size_t p = line.rfind(')');
        if (p == std::string::npos)
            continue;
        // Fields from 3 on; rt_priority is field 40, policy 41.
        std::vector<std::string> f;
        size_t at = p + 2;
        while (at < line.size()) {
            size_t end = line.find(' ', at);
            if (end == std::string::npos)
                end = line.size();
            f.push_back(line.substr(at, end - at));
            at = end + 1;
        }
        if (f.size() > 38 && f[38] == "2")
            best = "rr " + f[37];
    }
    return best;
}

uint64_t size_of(const std::string &path)
{
    int64_t n = file_size(path);
    return n < 0 ? 0 : (uint64_t)n;
}

// Unread bytes in the slave's input queue.
int unread(int slave)
{
    int n = 0;
    return ioctl(slave, TIOCINQ, &n) == 0 ? n : -1;
}

std::string quoted(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The first `n` bytes of the files taken as one.
std::string head_of(const std::vector<std::string> &files, size_t n)
{
    std::string out;
    for (const std::string &f : files) {
        FILE *in = fopen(f.c_str(), "rb");
        if (!in)
            continue;
        char buf[65536];
        size_t k;
        while (out.size() < n && (k = fread(buf, 1, std::min(sizeof buf, n - out.size()), in)) > 0)
            out.append(buf, k);
        fclose(in);
        if (out.size() >= n)
            break;
    }
    return out;
}

// Bytes [from, end) of the files taken as one.
std::string tail_of(const std::vector<std::string> &files, uint64_t from)
{
    std::string out;
    uint64_t at = 0;
    for (const std::string &f : files) {
        uint64_t size = size_of(f);
        if (at + size > from) {
            std::string all;
            read_file(f, all);
            out += all.substr(from > at ? from - at : 0);
        }
        at += size;
    }
    return out;
}

// Counts the whole, good frames that make up `bytes`; -1 when they are not.
int whole_frames(const std::string &bytes)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(bytes.data());
    std::vector<uint8_t> payload;
    int frames = 0;
    for (size_t at = 0; at < bytes.size();) {
        size_t flag = bytes.find('\x7e', at);
        if (flag == std::string::npos || hdlc_decode(p + at, flag - at, payload) != HDLC_OK)
            return -1;
        at = flag + 1;
        frames++;
    }
    return frames;
}

// The capture is: replies to the configuration that came too late for the
// playback's short wait (whole good frames, before the stream), the stream
// exactly as diagsim's copy holds it, and possibly replies to the stop
// requests (whole good frames, after it). The stream part is compared with
// the copy by cmp; `lost` is what is missing of it.
void compare(const std::vector<std::string> &files, const std::string &copy, uint64_t sent,
             run_result &r)
{
    uint64_t total = 0;
    for (const std::string &f : files)
        total += size_of(f);
    std::string head = head_of(files, 1 << 20), first = head_of({copy}, 4096);
    // Skip leading whole frames until the stream's first bytes match.
    size_t skip = 0;
    int before = 0;
    std::vector<uint8_t> payload;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(head.data());
    while (head.compare(skip, first.size(), first) != 0) {
        size_t flag = head.find('\x7e', skip);
        if (before >= 16 || flag == std::string::npos ||
            hdlc_decode(p + skip, flag - skip, payload) != HDLC_OK) {
            skip = 0;
            before = -1;
            break;
        }
        skip = flag + 1;
        before++;
    }
    std::string cmd = "cat";
    for (const std::string &f : files)
        cmd += " " + quoted(f);
    cmd += " | cmp -n " + std::to_string(sent) + " -i " + std::to_string(skip) + ":0 - " +
           quoted(copy) + " 2>&1";
    FILE *pipe = popen(cmd.c_str(), "r");
    std::string said;
    char buf[512];
    while (pipe && fgets(buf, sizeof buf, pipe))
        said += buf;
    int st = pipe ? pclose(pipe) : -1;
    while (!said.empty() && said.back() == '\n')
        said.pop_back();
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
        r.lost = 0;
        uint64_t extra = total - skip - sent;
        int after = extra ? whole_frames(tail_of(files, skip + sent)) : 0;
        r.compare = "cmp: same; " + std::to_string(before) + " late reply frames before the stream, " +
                    std::to_string(after) + " reply frames after it";
        if (after < 0) {
            r.lost = -1;
            r.compare = "cmp: same, but " + std::to_string(extra) +
                        " bytes after the stream are not whole frames";
        }
        return;
    }
    size_t at = said.find("after byte ");
    if (said.find("EOF on -") != std::string::npos && at != std::string::npos) {
        uint64_t matched = strtoull(said.c_str() + at + 11, nullptr, 10);
        r.lost = (int64_t)(sent - matched);
    } else if (said.find("EOF on -") != std::string::npos) {
        r.lost = (int64_t)sent;  // nothing at all
    }
    r.compare = "cmp (skipping " + std::to_string(skip) + " bytes of " + std::to_string(before) +
                " frames): " + said;
}

struct reader_setup {
    std::string kind;       // diaglog, diaglog -s 1, cat, discard
    std::vector<std::string> diaglog_args;  // for diaglog: extra options
    bool normal = false;    // diaglog without real-time scheduling whatever --no-realtime says
};

// Busy and total jiffies of all CPUs together (/proc/stat).
std::pair<uint64_t, uint64_t> machine_jiffies()
{
    std::string text;
    read_file("/proc/stat", text);
    unsigned long long v[8] = {};
    sscanf(text.c_str(), "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
           &v[4], &v[5], &v[6], &v[7]);
    uint64_t total = 0;
    for (unsigned long long x : v)
        total += x;
    return {total - v[3] - v[4], total};  // less idle and iowait
}

// One run: diagsim streams `bytes`; the reader takes them; measured and compared.
// With `keep`, diagsim's copy is moved there at the end.
run_result run_one(const bench_options &o, const feeder &f, const reader_setup &setup, uint64_t bytes,
                   std::vector<sample> *samples, const std::string &keep = "")
{
    run_result r;
    r.kind = setup.kind;
    r.bytes = bytes;
    temp_dir dir;
    bool is_diaglog = setup.kind.compare(0, 7, "diaglog") == 0;
    std::string copy = f.source.empty() ? dir.file("sent.bin") : f.source;
    std::string out = dir.file("cat.out");
    std::vector<std::string> sim_args = {"--total", std::to_string(bytes)};
    sim_args.insert(sim_args.end(), {f.source.empty() ? "--copy" : "--source", copy});
    // cat and the discard reader send no request: the stream starts at once.
    // diaglog's port open flushes the input, so its stream waits for the
    // first request, as a modem's does.
    if (!is_diaglog)
        sim_args.push_back("--stream-now");
    sim_proc sim;
    std::string error;
    place_next(o.feeder_cpu);
    bool started = start_sim(sim, f.bin, sim_args, &error);
    place_next(-1);
    if (!started) {
        r.compare = "diagsim: " + error;
        return r;
    }
    int slave = open(sim.diag.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    child_proc reader;
    spawn_options opt;
    opt.cwd = dir.path;
    if (is_diaglog) {
        opt.argv = {o.diaglog, "-c", o.config, "-p", sim.diag, "-d", dir.path};
        opt.argv.insert(opt.argv.end(), setup.diaglog_args.begin(), setup.diaglog_args.end());
        opt.argv.push_back("-start");
        opt.no_realtime = !o.realtime || setup.normal;
    } else {
        // As a user would: raw and no echo (VMIN 1), then one reader.
        std::string what = setup.kind == "cat" ? "exec cat \"$1\" >\"$2\""
                                              : "exec dd if=\"$1\" of=/dev/null bs=64K status=none";
        opt.argv = {"/bin/sh", "-c", "stty raw -echo <\"$1\" && " + what, "sh", sim.diag, out};
    }
    place_next(o.reader_cpu);
    started = slave >= 0 && reader.start(opt, &error);
    place_next(-1);
    if (!started) {
        r.compare = "reader: " + error;
        if (slave >= 0)
            close(slave);
        return r;
    }
    size_t at = 0;
    uint64_t wait_ms = 120000 + bytes / 1000;  // at least 1 MB/s
    if (!sim.proc.wait_output("streaming\n", 60000, 0, &at)) {
        r.compare = "no stream: " + sim.proc.output() + reader.output();
        close(slave);
        return r;
    }
    auto t0 = steady::now();
    double cpu0 = cpu_seconds(reader.pid()), sim0 = cpu_seconds(sim.proc.pid());
    std::pair<uint64_t, uint64_t> jiffies0 = machine_jiffies();
    std::string base = dir.path + "/qxdmlog";
    while (!sim.proc.wait_output("done ", 250, at)) {
        if (samples) {
            std::vector<std::string> files = logged_capture_files(base + "/trevalon_log.txt");
            uint64_t captured = 0;
            for (const std::string &f : files)
                captured += size_of(f);
            samples->push_back({since(t0), captured, status_kib(reader.pid(), "VmRSS"),
                                (int)files.size()});
        }
        if (since(t0) * 1000 > wait_ms || reader.exited()) {
            r.compare = "diagsim did not finish: " + sim.proc.output();
            close(slave);
            return r;
        }
    }
    r.seconds = since(t0);
    r.cpu = cpu_seconds(reader.pid()) - cpu0;
    r.sim_cpu = cpu_seconds(sim.proc.pid()) - sim0;
    std::pair<uint64_t, uint64_t> jiffies1 = machine_jiffies();
    if (jiffies1.second > jiffies0.second)
        r.busy = (double)(jiffies1.first - jiffies0.first) / (double)(jiffies1.second - jiffies0.second);
    if (samples)
        samples->push_back({r.seconds, bytes, status_kib(reader.pid(), "VmRSS"),
                            (int)logged_capture_files(base + "/trevalon_log.txt").size()});
    // Drained: nothing unread in the slave for 200 ms.
    for (int quiet = 0, i = 0; quiet < 20 && i < 3000; i++) {
        quiet = unread(slave) == 0 ? quiet + 1 : 0;
        usleep(10000);
    }
    close(slave);
    r.hwm_kib = status_kib(reader.pid(), "VmHWM");
    if (is_diaglog)
        r.policy = thread_policy(reader.pid());
    reader.signal(SIGTERM);
    int st = reader.wait_exit(60000);
    if (is_diaglog && !(WIFEXITED(st) && WEXITSTATUS(st) == 0)) {
        r.compare = "diaglog did not stop cleanly: " + reader.output();
        return r;
    }
    sim.proc.signal(SIGTERM);
    sim.proc.wait_exit(30000);
    sim_summary sum;
    if (!parse_summary(sim.proc.output(), sum) || sum.streamed != bytes) {
        r.compare = "diagsim's summary: " + sim.proc.output();
        return r;
    }
    std::vector<std::string> files = is_diaglog ? logged_capture_files(base + "/trevalon_log.txt") : std::vector<std::string>{out};
    r.files = (int)files.size();
    if (setup.kind == "discard")
        r.lost = 0, r.compare = "not kept";
    else
        compare(files, copy, bytes, r);
    r.ok = true;
    if (!keep.empty() && rename(copy.c_str(), keep.c_str()) < 0)
        r.ok = false, r.compare = "cannot keep the copy: " + std::string(strerror(errno));
    return r;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string spread(const std::vector<double> &v, const char *fmt)
{
    if (v.empty())
        return "-";
    char m[32], lo[32], hi[32];
    snprintf(m, sizeof m, fmt, median(v));
    snprintf(lo, sizeof lo, fmt, *std::min_element(v.begin(), v.end()));
    snprintf(hi, sizeof hi, fmt, *std::max_element(v.begin(), v.end()));
    return std::string(m) + " (" + lo + "–" + hi + ")";
}

bool loud_check(const run_result &r)
{
    if (r.ok && r.lost == 0)
        return true;
    fprintf(stderr, "\n*** %s: %s\n*** %s\n\n", r.kind.c_str(),
            !r.ok ? "RUN FAILED" : r.lost > 0 ? "BYTES LOST" : "CAPTURE DIFFERS", r.compare.c_str());
    return false;
}

void print_run(int round, const run_result &r)
{
    printf("round %d %-18s %6.1f MB/s  cpu %6.2f s/GiB  feeder cpu %3.0f%%  machine busy %3.0f%%  "
           "hwm %5.2f MiB  files %3d  lost %lld  %s%s%s\n",
           round, r.kind.c_str(), r.mbps(), r.cpu_per_gib(),
           r.seconds > 0 ? 100 * r.sim_cpu / r.seconds : 0, 100 * r.busy, r.hwm_kib / 1024.0, r.files,
           (long long)r.lost, r.policy.empty() ? "" : ("[" + r.policy + "] ").c_str(),
           r.compare.c_str(), r.ok ? "" : " (failed)");
    fflush(stdout);
}

// Time at which the copy reached `bytes`, from the samples (interpolated).
double time_at(const std::vector<sample> &s, uint64_t bytes)
{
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

int usage()
{
    fprintf(stderr,
            "usage: capture_bench [--diaglog BIN] [--diagsim BIN] [--ptyfeed BIN] [--config CFG]\n"
            "                     [--rounds N] [--bytes N] [--scale-bytes N] [--no-scale]\n"
            "                     [--no-fast] [--no-realtime] [--cpus FEEDER,READER | --cpus none]\n");
    return 2;
}

// The readers of a round, in their order. With real-time scheduling allowed
// diaglog runs once more without it, to show what the priority does.
std::vector<reader_setup> reader_kinds(const bench_options &o)
{
    std::vector<reader_setup> kinds = {
        {"diaglog", {}, false}, {"cat", {}, false}, {"discard", {}, false},
        {"diaglog -s 1", {"-s", "1"}, false}};
    if (o.realtime)
        kinds.push_back({"diaglog, normal", {}, true});
    return kinds;
}

typedef std::map<std::string, std::vector<run_result>> run_table;

double lowest(const std::vector<double> &v)
{
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

double highest(const std::vector<double> &v)
{
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// The table of one feeder's rounds, and the ratios of the readers' rates.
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
    for (const reader_setup &k : kinds) {
        std::vector<double> cpu, sim, busy;
        double hwm = 0;
        long long lost = 0;
        bool differs = false;
        for (const run_result &r : runs.at(k.kind)) {
            differs |= !r.ok || r.lost < 0;
            rate[k.kind].push_back(r.ok ? r.mbps() : 0);
            if (!r.ok)
                continue;
            cpu.push_back(r.cpu_per_gib());
            sim.push_back(100 * r.sim_cpu / r.seconds);
            busy.push_back(100 * r.busy);
            hwm = std::max(hwm, r.hwm_kib / 1024.0);
            lost += r.lost < 0 ? 0 : r.lost;
        }
        char peak[32];
        snprintf(peak, sizeof peak, "%.2f", hwm);
        printf("| %s | %s | %s | %.0f | %.0f | %s | %lld%s |\n", k.kind.c_str(),
               spread(rate[k.kind], "%.1f").c_str(), spread(cpu, "%.2f").c_str(), median(sim),
               median(busy), peak, lost, differs ? " (FAILED RUNS OR DIFFERENCES)" : "");
    }
    printf("\n");
    const char *const pairs[][2] = {{"diaglog", "cat"},     {"diaglog -s 1", "cat"},
                                    {"diaglog", "discard"}, {"cat", "discard"},
                                    {"diaglog, normal", "cat"}};
    for (const auto &pair : pairs) {
        std::vector<double> q;
        if (!rate.count(pair[0]))
            continue;
        const std::vector<double> &a = rate[pair[0]], &b = rate[pair[1]];
        for (size_t i = 0; i < a.size() && i < b.size(); i++)
            if (b[i] > 0)
                q.push_back(a[i] / b[i]);
        printf("%s / %s per round: median %.3f, min %.3f, max %.3f\n", pair[0], pair[1], median(q),
               lowest(q), highest(q));
    }
    const std::vector<run_result> &d = runs.at("diaglog");
    if (!d.empty())
        printf("diaglog's capture thread ran with: %s\n", d[0].policy.c_str());
}

// The long run: memory over time, and the rate of the last quarter against
// the first; fed by diagsim and then, replaying what diagsim sent, by ptyfeed.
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
        if (!r.ok || s.empty()) {
            good = false;
            break;
        }
        // The quarters by the capture's progress (the sum of its files).
        uint64_t q = o.scale_bytes / 4;
        double t1 = time_at(s, q), t3 = time_at(s, 3 * q);
        double first = q / 1e6 / t1, last = q / 1e6 / (r.seconds - t3);
        uint64_t rss_first = 0, rss_last = 0;
        for (const sample &x : s) {
            if (x.t <= t1)
                rss_first = std::max(rss_first, x.rss_kib);
            if (x.t >= t3)
                rss_last = std::max(rss_last, x.rss_kib);
        }
        char line[512];
        snprintf(line, sizeof line,
                 "| diaglog -s 8, %s | %llu | %d | %.1f | %.1f | %.1f | %.3f | %llu | %llu | %llu | "
                 "%lld |\n",
                 f->name.c_str(), (unsigned long long)(o.scale_bytes >> 20), r.files, r.mbps(), first,
                 last, last / first, (unsigned long long)rss_first, (unsigned long long)rss_last,
                 (unsigned long long)r.hwm_kib, (long long)r.lost);
        lines += line;
        printf("scale    ");
        print_run(0, r);
    }
    printf("\n| scale run | MiB | files | MB/s | first quarter MB/s | last quarter MB/s | "
           "last / first | VmRSS max, first quarter KiB | last quarter KiB | VmHWM KiB | "
           "bytes lost |\n| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |\n%s",
           lines.c_str());
    return good;
}

}  // namespace

int main(int argc, char **argv)
{
    bench_options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--diaglog" && more)
            o.diaglog = argv[++i];
        else if (a == "--diagsim" && more)
            o.diagsim = argv[++i];
        else if (a == "--ptyfeed" && more)
            o.ptyfeed = argv[++i];
        else if (a == "--config" && more)
            o.config = argv[++i];
        else if (a == "--rounds" && more)
            o.rounds = atoi(argv[++i]);
        else if (a == "--bytes" && more)
            o.bytes = strtoull(argv[++i], nullptr, 10);
        else if (a == "--scale-bytes" && more)
            o.scale_bytes = strtoull(argv[++i], nullptr, 10);
        else if (a == "--no-scale")
            o.scale = false;
        else if (a == "--no-fast")
            o.fast = false;
        else if (a == "--no-realtime")
            o.realtime = false;
        else if (a == "--cpus" && more && std::string(argv[i + 1]) == "none")
            o.feeder_cpu = o.reader_cpu = -1, i++;
        else if (a == "--cpus" && more && sscanf(argv[i + 1], "%d,%d", &o.feeder_cpu, &o.reader_cpu) == 2)
            i++;
        else
            return usage();
    }
    if (o.rounds < 1 || o.bytes < 32 || o.scale_bytes < 32)
        return usage();
    // The readers run in a directory of their own.
    for (std::string *path : {&o.diaglog, &o.diagsim, &o.ptyfeed, &o.config}) {
        char *real = realpath(path->c_str(), nullptr);
        if (!real) {
            fprintf(stderr, "capture_bench: %s: %s\n", path->c_str(), strerror(errno));
            return 2;
        }
        *path = real;
        free(real);
    }
    signal(SIGPIPE, SIG_IGN);
    if (o.feeder_cpu >= 0)
        printf("feeder on CPU %d, reader on CPU %d\n", o.feeder_cpu, o.reader_cpu);
    else
        printf("feeder and reader where the scheduler puts them\n");

    bool all_good = true;
    feeder sim{"diagsim", o.diagsim, ""};
    std::vector<feeder> feeders = {sim};
    temp_dir keep;
    if (o.fast) {
        // The stream ptyfeed replays: one that diagsim generated, read by the
        // discard reader (a run of its own, not counted in the tables).
        std::string source = keep.file("stream.bin");
        run_result r = run_one(o, sim, {"discard", {}, false}, o.bytes, nullptr, source);
        printf("stream for ptyfeed: ");
        print_run(0, r);
        if (loud_check(r))
            feeders.push_back({"ptyfeed", o.ptyfeed, source});
        else
            all_good = false;
    }
    std::map<std::string, run_table> runs;
    const std::vector<reader_setup> kinds = reader_kinds(o);
    for (int round = 1; round <= o.rounds; round++)
        for (const feeder &f : feeders)
            for (const reader_setup &k : kinds) {
                run_result r = run_one(o, f, k, o.bytes, nullptr);
                printf("%-8s ", f.name.c_str());
                print_run(round, r);
                all_good &= loud_check(r);
                runs[f.name][k.kind].push_back(r);
            }
    for (const feeder &f : feeders)
        print_table(f, kinds, runs[f.name], o.rounds, o.bytes);
    if (o.scale)
        all_good &= scale_run(o, sim, o.fast ? feeder{"ptyfeed", o.ptyfeed, ""} : feeder{});
    if (!all_good)
        fprintf(stderr, "\n*** capture_bench: some runs failed or lost bytes (see above)\n");
    return all_good ? 0 : 1;
}
