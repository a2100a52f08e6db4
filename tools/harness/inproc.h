// For the tests that run the tool's own code in their process: its console
// caught, a pseudo-terminal as the modem, a settable clock, and the
// process-wide state put back between tests.
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <time.h>

#include <atomic>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "capture/capture_sys.h"
#include "control/control.h"
#include "harness/files.h"
#include "harness/wait.h"
#include "logctl/logctl_sys.h"
#include "serial/serial.h"
#include "serial/serial_sys.h"

// Collects everything printed on standard output between its birth and text().
struct console_capture {
    int saved = -1;
    FILE *file = nullptr;
    console_capture();
    ~console_capture();
    console_capture(const console_capture &) = delete;
    console_capture &operator=(const console_capture &) = delete;
    std::string text();
};

// A pseudo-terminal pair: the test plays the modem on `master`, the code under
// test opens `slave_path`. A slave descriptor is kept open so that the master
// never sees a hang-up between the code's opens and closes.
struct pty_pair {
    int master = -1, slave = -1;
    std::string slave_path;
    pty_pair();
    ~pty_pair();
    pty_pair(const pty_pair &) = delete;
    pty_pair &operator=(const pty_pair &) = delete;
    void send(const std::vector<unsigned char> &bytes) const;
    // Bytes sent that the code under test has not read yet.
    int unread() const;
    // What has reached the modem side, waiting up to `ms` for the first byte
    // and a little for the rest.
    std::vector<unsigned char> receive(int ms = 2000) const;
};

// A clock the test sets: put `control_clock = test_clock` and move `test_now`.
extern std::atomic<time_t> test_now;
time_t test_clock(time_t *out);
// The same for the clock of intervals: `control_ticks = test_ticks_clock`,
// then move `test_ticks`.
extern std::atomic<uint64_t> test_ticks;
uint64_t test_ticks_clock(void);

// The capture thread as log control starts it: active, reading the port
// opened before, and running unless a stop came first. capture_thread_stop
// asks it to end and waits for it.
std::thread capture_thread_start(bool running = true);
void capture_thread_stop(std::thread &thread);

// Back to the state of a process that has just started.
void reset_process_state();

// An allocation seam that always fails, as malloc does when memory is out.
void *test_no_memory(size_t);

std::vector<unsigned char> bytes_of(std::initializer_list<int> list);
