// Capture files: their names and their exclusive creation.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

// `dir` (ending with "/"), the time stamp of `t` and ".qmdl".
void storage_file_name(char *out, size_t size, const char *dir, const struct tm *t);

// Creates the file `name` (a path inside the directory open as `dir_fd`)
// without ever touching an existing file or following a symlink. `*index`
// says which name is tried first: 0 the name itself, N its "_N" form before
// ".qmdl"; a name that is taken moves on to the next number. `name` and
// `*index` are left holding the name really created (or the last one tried).
// The descriptor, open for reading and writing, or -1 with errno set.
int storage_file_create(int dir_fd, char *name, size_t size, int *index);
