/*
 * Starts the simulator as a child, learns its device paths from what it prints, and parses the
 * totals in its output. start_sim has to succeed before sim.diag can be opened. run_sim_streaming
 * does the start, the read and the wait in that order, and leaves the output in sim.proc for
 * parse_summary.
 */
#include "harness/harness.h"

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <sstream>

bool start_sim(sim_proc &sim, const std::string &bin, const std::vector<std::string> &args,
               std::string *error, int timeout_ms)
{
    spawn_options opt;
    opt.argv.push_back(bin);
    opt.argv.insert(opt.argv.end(), args.begin(), args.end());
    // A never-blocking modem raises itself to real-time priority, so that
    // what it drops is the reader's doing, not a late feeder's burst.
    opt.no_realtime = false;
    if (!sim.proc.start(opt, error))
        return false;
    // A child that dies early fails here without the full wait, as wait_output also returns when
    // the output ends.
    if (!sim.proc.wait_output("ready\n", timeout_ms)) {
        if (error)
            *error = "diagsim did not get ready: " + sim.proc.output();
        return false;
    }
    // Up to "ready" the output is taken as pairs of a word and a path; an unknown word is skipped
    // together with its path.
    std::istringstream lines(sim.proc.output());
    std::string word, path;
    while (lines >> word && word != "ready") {
        lines >> path;
        if (word == "diag")
            sim.diag = path;
        else if (word == "at")
            sim.at = path;
    }
    return !sim.diag.empty();
}

const char *const stop_packet_hex[5] = {
    "60 00 12 6a 7e",
    "73 00 00 00 00 00 00 00 da 81 7e",
    "7d 5d 05 00 00 00 00 00 00 74 41 7e",
    "4b 04 0e 00 0d d3 7e",
    "4b 04 0e 00 0d d3 7e",
};

sim_proc::~sim_proc()
{
    // SIGTERM lets the simulator end by itself; wait_exit kills what is left of its process group
    // once it has ended or 10 seconds have passed.
    if (proc.pid() > 0 && !proc.exited()) {
        proc.signal(SIGTERM);
        proc.wait_exit(10000);
    }
}

bool parse_summary(const std::string &output, sim_summary &out)
{
    // The last "frames " counts. The "sent" and "dropped" lines are optional and searched for
    // backwards from it; without them their fields keep the defaults of sim_summary.
    size_t at = output.rfind("frames ");
    if (at == std::string::npos)
        return false;
    unsigned long long f, b, s, a;
    if (sscanf(output.c_str() + at, "frames %llu bad %llu streamed %llu at %llu", &f, &b, &s, &a) != 4)
        return false;
    out = sim_summary();
    out.frames = f, out.bad = b, out.streamed = s, out.at = a;
    size_t sent_at = output.rfind("\nsent ", at);
    unsigned long long n, r, t;
    if (sent_at != std::string::npos &&
        sscanf(output.c_str() + sent_at, "\nsent %llu replies %llu stream %llu", &n, &r, &t) == 3)
        out.sent = n, out.sent_replies = r, out.sent_stream = t;
    size_t dropped_at = output.rfind("\ndropped ", at);
    if (dropped_at != std::string::npos && sscanf(output.c_str() + dropped_at, "\ndropped %llu", &n) == 1)
        out.dropped = (int64_t)n;
    return true;
}

int run_sim_streaming(sim_proc &sim, const std::string &bin, const std::vector<std::string> &args,
                      size_t total, std::string &received, int timeout_ms)
{
    if (!start_sim(sim, bin, args))
        return -1;
    int fd = open_tty_raw(sim.diag);
    if (fd < 0)
        return -1;
    read_size(fd, received, total, timeout_ms);
    // This is the raw wait status, to be taken apart with WIFEXITED, unlike the result of
    // run_to_end. The port stays open until the child is gone.
    int st = sim.proc.wait_exit(timeout_ms);
    close(fd);
    return st;
}
