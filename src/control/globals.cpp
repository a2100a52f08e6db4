/*
 * Defines process-wide state shared by the log's start, wait and stop, and guards the log
 * directory's text with one lock for setting and copying.
 */
#include "control/control.h"

#include <stdio.h>

#include <mutex>

std::atomic<int> serial_fd{-1};
std::atomic<int> serial_opened{0};
std::atomic<char *> serial_port_name{nullptr};
std::atomic<uint32_t> log_running{0};
int32_t log_file_size = 52428800;
int32_t log_file_count;
char log_dir[1024];
char activity_log_path[1024] = "trevalon_log.txt";
// While this is -1, activity_log_open opens its path as given.
std::atomic<int> log_base_fd{-1};
std::atomic<int> log_base_parent_fd{-1};
pthread_t log_thread_id;
pthread_t test_thread_id;
uint64_t rate_last_tick;
uint64_t rate_now;
uint64_t rate_bytes;

time_t (*control_clock)(time_t *) = time;
uint64_t (*control_ticks)(void) = control_monotonic;

static std::mutex log_dir_lock;

void control_log_dir_set(const char *dir)
{
    std::lock_guard<std::mutex> hold(log_dir_lock);
    snprintf(log_dir, sizeof log_dir, "%s", dir);
}

// Copies under the lock, so a concurrent set never leaves a half-written path in `out`.
void control_log_dir_copy(char *out, size_t size)
{
    std::lock_guard<std::mutex> hold(log_dir_lock);
    snprintf(out, size, "%s", log_dir);
}
