// Capture files: their names and their exclusive creation.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

// `dir` (ending with "/"), the time stamp of `t` and ".qmdl".
void capture_file_name(char *out, size_t size, const char *dir, const struct tm *t);

// Creates the file `name` for writing without ever touching an existing file:
// when the name is taken, "_1", "_2", ... go before ".qmdl". `name` is left
// holding the name really created (or the last one tried). Null on failure,
// errno set.
FILE *capture_file_create(char *name, size_t size);

// The file's size, counting what its stream still buffers; -1 on failure.
int64_t capture_file_size(FILE *file);
