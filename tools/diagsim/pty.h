// One simulated interface: a pseudo-terminal pair and an optional symlink.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <unistd.h>

#include <string>

struct sim_pty {
    int master = -1;    // non-blocking; diagsim's end
    int slave = -1;     // held open by diagsim itself, see pty.cpp
    std::string path;   // the slave's path, e.g. /dev/pts/3
    std::string link;   // symlink to `path`, empty for none
};

// Opens a pair with the slave in raw mode and creates the link (replacing a
// stale symlink). False with a message on stderr on failure.
bool pty_open(sim_pty &p, const std::string &link);

// Closes both ends and removes the link if it still points at this slave.
void pty_close(sim_pty &p);

// Bytes written to the master that no reader of the slave has taken yet
// (the line discipline's part of it).
int pty_unread(const sim_pty &p);

// How long the slave's queue must stay empty before a reader is taken to
// have everything: the pty moves bytes to the queue in the background, so
// one empty look is not enough.
enum { DRAIN_QUIET_MS = 300 };

// True once the queue has been empty for DRAIN_QUIET_MS; `since` keeps
// when it was first seen empty (0: it is not).
bool pty_drained(const sim_pty &p, uint64_t now, uint64_t &since);

// Reads all that the master holds, handing each piece to `take(buf, n)`,
// until `take` returns false.
template <typename Take>
void pty_read_all(const sim_pty &p, Take take)
{
    char buf[65536];
    for (;;) {
        ssize_t n = read(p.master, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || !take(buf, static_cast<size_t>(n)))
            return;
    }
}
