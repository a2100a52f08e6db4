// Capture files: their names and their exclusive creation.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

// `dir` (ending with "/"), the time stamp of `t` and ".qmdl".
void capture_file_name(char *out, size_t size, const char *dir, const struct tm *t);

// Creates the file `name` (a path inside the directory open as `dir_fd`)
// without ever touching an existing file or following a symlink: when the name
// is taken, "_1", "_2", ... go before ".qmdl". `name` is left holding the name
// really created (or the last one tried). The descriptor, open for reading
// and writing, or -1 with errno set.
int capture_file_create(int dir_fd, char *name, size_t size);

// The last component of `path`.
const char *capture_file_base(const char *path);
