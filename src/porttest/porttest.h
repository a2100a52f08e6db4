// The AT-command test on the modem's AT port, beside a running capture.
#pragma once

#include <stdint.h>

#include <atomic>

// 1 while the test thread runs.
extern std::atomic<int> porttest_active;

// Launches the test thread (detached, round-robin priority 80). Always 0.
int32_t qualcomm_serial_log_teststart(void);

// The test thread: up to 3000 "at+creg?" commands, each waiting for "OK".
void *log_test_thread(void *arg);
