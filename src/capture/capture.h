// The capture thread: the port's bytes into rotating capture files.
#pragma once

#include <atomic>

// 1 from the moment log start launches the capture thread until the thread
// has finished its end steps (or ended for want of memory).
extern std::atomic<int> capture_active;

// 1 while the capture waits for a port that vanished to come back.
extern std::atomic<int> capture_port_waiting;

// The capture thread's entry; ignores its argument, returns null.
void *log_thread(void *arg);
