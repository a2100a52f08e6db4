// What the tests and the benchmark read of /proc.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <utility>

// The fields of a /proc/PID/stat (or /proc/PID/task/TID/stat) line that are
// looked at.
struct proc_stat {
    char state = 0;                 // R, S, Z, ...
    uint64_t utime = 0, stime = 0;  // clock ticks
    int rt_priority = 0;
    int policy = 0;                 // SCHED_OTHER, SCHED_RR, ...
};
// False when the file is not there (the process or thread is gone).
bool read_proc_stat(const std::string &path, proc_stat &out);
// `pid` is there and not a zombie that no one has reaped yet.
bool process_running(pid_t pid);
// User and system time of every thread of `pid`, in seconds; 0 when gone.
double cpu_seconds(pid_t pid);
// The number after "key:" in a /proc status file ("VmHWM" in KiB,
// "voluntary_ctxt_switches"); 0 when absent.
uint64_t proc_status_value(const std::string &path, const char *key);
// The same field added up over every thread of `pid`.
uint64_t threads_status_sum(pid_t pid, const char *key);
// "rr 99" when a thread of `pid` runs round-robin (with its priority),
// else "other".
std::string thread_policy(pid_t pid);
// Busy and total jiffies of all the machine's CPUs together (/proc/stat),
// idle and I/O wait not busy.
std::pair<uint64_t, uint64_t> machine_jiffies();
