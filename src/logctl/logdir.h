// Naming and creating the directory of one log.
#pragma once

#include <stddef.h>
#include <time.h>

// "<base_dir>/qxdmlog_<stamp of t>/".
void logctl_name_log_dir(char *out, size_t size, const char *base_dir, const struct tm *t);

// Creates every directory along `dir`, top down, at each "/" or "\" after the
// first character, with mode 0700. Existing or uncreatable ones are passed over.
void logctl_make_dirs(const char *dir);
