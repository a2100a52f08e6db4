// A wall clock the tests move under the real diaglog from outside: the
// program runs with a preload library of the tests (wall_clock_preload.cpp)
// that adds the seconds held in a small file to every wall-clock read, or
// holds the clock at one second. The shipped binary has no clock knob.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// True when `bin` can run under the moved clock: the library was built and
// the program is linked dynamically. Otherwise the reason goes to `why`.
bool wall_clock_usable(const std::string &bin, std::string *why);

// The clock of the file at `path`, made at 0 (the real time). False when it
// cannot be made.
bool wall_clock_make(const std::string &path);
// From now on the program reads the real time plus `seconds`.
bool wall_clock_move(const std::string &path, int64_t seconds);
// From now on the program reads `second` (since the epoch) until the clock
// is moved again; within the second, time runs as it does.
bool wall_clock_hold(const std::string &path, int64_t second);

// The environment entries ("NAME=value") that put a program under the clock
// of the file at `path` (spawn_options::env).
std::vector<std::string> wall_clock_env(const std::string &path);

// The ASAN_OPTIONS entry of a sanitized program run with a preload library of
// the tests (the runtime is not first among its libraries then).
std::string preload_asan_options(void);
