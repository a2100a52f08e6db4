// Slow storage under the real diaglog: a preload library of the tests
// (slow_disk_preload.cpp) that makes closes of files, unlinks and every tenth
// write to a file sleep, and flushes sleep on their own (or wait while a file
// is there). It works where the wall clock's preload does (wall_clock_usable).
#pragma once

#include <string>
#include <vector>

// The environment entries for a program whose closes, unlinks and every tenth
// write sleep `ms` first, whose flushes sleep `sync_ms`, whose writes wait
// while the file `stall` exists and whose flushes while `sync_stall` does
// (none when empty); empty where no preload library was built.
std::vector<std::string> slow_disk_env(long ms, long sync_ms, const std::string &stall = "",
                                       const std::string &sync_stall = "");
