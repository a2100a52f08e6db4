// Reading capture files into the checker.
#pragma once

#include <string>
#include <vector>

#include "diagcheck/check.h"

// Reads are this large: few system calls, and one buffer for the whole run.
constexpr size_t CHECK_BLOCK = 1 << 20;

// Streams `files` through the checker, in this order, as one stream, then
// ends it. Files are opened read-only and never changed. Returns false with
// `error` naming the file and errno when one cannot be opened or read.
bool check_files(const std::vector<std::string> &files, check_state &s, std::string &error);
