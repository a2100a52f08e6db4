/*
 * Turns the text of /proc into numbers, reading the files anew on each call. read_proc_stat parses
 * the stat line of a process or of one thread, and the checks for running, CPU time and scheduling
 * policy are built on it. The status readers look up a field by its key instead. What concerns
 * threads goes through the task directory, where a thread may end between the listing and the read
 * and then adds nothing.
 */
#include "harness/procfs.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "harness/files.h"

bool read_proc_stat(const std::string &path, proc_stat &out)
{
    std::string line;
    size_t close_paren;
    // The command name, in parentheses, may hold spaces and parentheses.
    if (!read_file(path, line) || (close_paren = line.rfind(')')) == std::string::npos)
        return false;
    std::istringstream in(line.substr(close_paren + 1));
    std::vector<std::string> f;  // f[0] is field 3
    for (std::string w; in >> w;)
        f.push_back(w);
    // f[i] is field i + 3, so the policy, field 41, is f[38], and 39 words are the fewest that
    // will do.
    if (f.size() < 39)
        return false;
    out.state = f[0][0];
    out.utime = strtoull(f[11].c_str(), nullptr, 10);
    out.stime = strtoull(f[12].c_str(), nullptr, 10);
    out.rt_priority = atoi(f[37].c_str());
    out.policy = atoi(f[38].c_str());
    return true;
}

bool process_running(pid_t pid)
{
    proc_stat st;
    return read_proc_stat("/proc/" + std::to_string(pid) + "/stat", st) && st.state != 'Z';
}

double cpu_seconds(pid_t pid)
{
    proc_stat st;
    // The process's own line counts all its threads, those that ended too.
    if (!read_proc_stat("/proc/" + std::to_string(pid) + "/stat", st))
        return 0;
    return (double)(st.utime + st.stime) / (double)sysconf(_SC_CLK_TCK);
}

uint64_t proc_status_value(const std::string &path, const char *key)
{
    std::string text;
    if (!read_file(path, text))
        return 0;
    // The newline ties the key to the start of a line, so a longer name that ends in the key does
    // not match; the text gets one too, for its first line.
    std::string line_start = std::string("\n") + key + ":";
    size_t at = ("\n" + text).find(line_start);
    // `at` counts in the copy with the added newline, one ahead of `text`, hence the - 1. strtoull
    // skips the blanks and stops at a unit.
    return at == std::string::npos ? 0 : strtoull(text.c_str() + at + line_start.size() - 1, nullptr, 10);
}

uint64_t threads_status_sum(pid_t pid, const char *key)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    uint64_t sum = 0;
    for (const std::string &tid : list_dir(dir))
        sum += proc_status_value(dir + "/" + tid + "/status", key);
    return sum;
}

std::string thread_policy(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const std::string &tid : list_dir(dir)) {
        proc_stat st;
        if (read_proc_stat(dir + "/" + tid + "/stat", st) && st.policy == SCHED_RR)
            return "rr " + std::to_string(st.rt_priority);
    }
    return "other";
}

std::pair<uint64_t, uint64_t> machine_jiffies()
{
    std::string text;
    read_file("/proc/stat", text);
    // Counters that sscanf does not fill stay 0 and add nothing to the total.
    unsigned long long v[8] = {};
    sscanf(text.c_str(), "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
           &v[4], &v[5], &v[6], &v[7]);
    uint64_t total = 0;
    for (unsigned long long x : v)
        total += x;
    return {total - v[3] - v[4], total};  // less idle and iowait
}
