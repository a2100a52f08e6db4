// Whether another process runs this very program: the proof log control asks
// for before it signals anyone.
#pragma once

#include <sys/types.h>

// True when `pid` is another live process of our real user (of any user when
// that is root) whose executable is the file this process runs (the same
// device and inode behind /proc/<pid>/exe), whatever either is called. False
// when it cannot tell.
bool logctl_runs_this_program(pid_t pid);
