// Reading capture files into the checker.
#pragma once

#include <string>
#include <vector>

#include "diagcheck/check.h"

// Reads are this large: few system calls, and one buffer for the whole run.
constexpr size_t CHECK_BLOCK = 1 << 20;

// Opens `path` for reading without ever waiting (a FIFO or a device planted
// under a capture's name must not hold the check) and keeps it only when it
// is a regular file. The descriptor, or -1 with errno set (EINVAL: not a
// regular file). `flags` adds to the open's (O_NOFOLLOW).
int check_open_regular(const std::string &path, int flags = 0);

// The whole of the regular file `path` into `out`. False when it cannot be
// opened as one or read, or is a symlink: the log's record and the activity
// log are the capture's own files, which it never writes through one.
bool check_read_regular(const std::string &path, std::string &out);

// Streams `files` through the checker, in this order, as one stream, then
// ends it. Files are opened read-only and never changed. Returns false with
// `error` naming the file and errno when one cannot be opened or read.
bool check_files(const std::vector<std::string> &files, check_state &s, std::string &error);
