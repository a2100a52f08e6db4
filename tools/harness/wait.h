// Waiting for what a test or the benchmark looks for.
#pragma once

#include <stdint.h>

#include <functional>

// Asks `done` every 10 ms until it holds or `ms` have passed; its last answer.
bool wait_for(const std::function<bool()> &done, int ms = 60000);

// How many times slower than a native build the programs under test run
// (DIAGLOG_TEST_SLOWDOWN, set for an emulated build; 1 when unset or bad).
int test_slowdown();
// A modem rate in bytes a second for a streaming test: `native` slowed down
// by test_slowdown(), so that an emulated capture keeps up with it as a
// native one keeps up with `native`.
int64_t test_rate(int64_t native);
