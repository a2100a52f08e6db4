/*
 * Attaches strace to a running process and turns its summary into call counts, largest first. Both
 * functions need the same tracer and output path, with the work to be counted between them.
 */
#include <signal.h>

#include <algorithm>
#include <sstream>

#include "bench.h"
#include "harness/harness.h"
#include "harness/procfs.h"

bool strace_start(child_proc &tracer, pid_t pid, const std::string &out)
{
    spawn_options opt;
    opt.argv = {"strace", "-c", "-f", "-q", "-o", out, "-p", std::to_string(pid)};
    opt.use_pty = false;
    opt.no_realtime = false;
    if (!tracer.start(opt))
        return false;
    // Counting from when every thread of the reader is traced.
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    return wait_for([&] {
        // The list is read afresh on each try, so threads started meanwhile must be traced too. An
        // empty list, as when the process is gone, does not count as attached.
        std::vector<std::string> tids = list_dir(tasks);
        for (const std::string &tid : tids)
            if (proc_status_value(tasks + "/" + tid + "/status", "TracerPid") != (uint64_t)tracer.pid())
                return false;
        return !tids.empty();
    }, 30000);
}

void strace_finish(child_proc &tracer, const std::string &out, run_result &r)
{
    tracer.signal(SIGINT);  // detaches and writes the summary
    // The summary is complete only once strace has exited, so the file is read after this.
    tracer.wait_exit(30000);
    std::istringstream in(read_file(out));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;)
            w.push_back(x);
        // % time, seconds, usecs/call, calls, [errors,] syscall
        if (w.size() < 5 || w.back() == "total" || w.back() == "syscall" ||
            w[3].find_first_not_of("0123456789") != std::string::npos)
            continue;
        // The name is taken from the end because the errors column may be absent: "50.00 0.001 10
        // 100 3 read" and the same row without the 3 both give read, 100.
        r.syscalls.emplace_back(w.back(), strtoull(w[3].c_str(), nullptr, 10));
        r.syscall_total += r.syscalls.back().second;
    }
    std::sort(r.syscalls.begin(), r.syscalls.end(),
              [](const std::pair<std::string, uint64_t> &a, const std::pair<std::string, uint64_t> &b) {
                  return a.second > b.second;
              });
}
