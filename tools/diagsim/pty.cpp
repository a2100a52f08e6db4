#include "diagsim/pty.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

// diagsim keeps a descriptor of each slave open for its whole life. Without
// it the master reports POLLHUP and reads fail with EIO whenever the tool
// has the port closed (before its open, between a start and a stop), so the
// loop would spin; with it, bytes written while no one reads simply wait in
// the slave's queue, as they would in a USB serial driver's buffer.
static bool open_slave(sim_pty &p)
{
    const char *name = ptsname(p.master);
    if (!name)
        return false;
    p.path = name;
    p.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.slave < 0)
        return false;
    // Raw at once, before anyone writes: the default echo would send the
    // tool's requests straight back to us.
    struct termios t;
    if (tcgetattr(p.slave, &t) < 0)
        return false;
    cfmakeraw(&t);
    return tcsetattr(p.slave, TCSANOW, &t) == 0;
}

static bool make_link(const std::string &link, const std::string &target)
{
    struct stat st;
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            fprintf(stderr, "diagsim: %s exists and is not a symlink\n", link.c_str());
            return false;
        }
        unlink(link.c_str());
    }
    if (symlink(target.c_str(), link.c_str()) < 0) {
        fprintf(stderr, "diagsim: symlink %s: %s\n", link.c_str(), strerror(errno));
        return false;
    }
    return true;
}

bool pty_open(sim_pty &p, const std::string &link)
{
    p.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (p.master < 0 || grantpt(p.master) < 0 || unlockpt(p.master) < 0 || !open_slave(p)) {
        fprintf(stderr, "diagsim: cannot open a pseudo-terminal: %s\n", strerror(errno));
        pty_close(p);
        return false;
    }
    if (!link.empty()) {
        if (!make_link(link, p.path)) {
            pty_close(p);
            return false;
        }
        p.link = link;
    }
    return true;
}

static void remove_link(const std::string &link, const std::string &target)
{
    char buf[PATH_MAX];
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n < 0)
        return;
    buf[n] = '\0';
    if (target == buf)
        unlink(link.c_str());
}

void pty_close(sim_pty &p)
{
    if (!p.link.empty())
        remove_link(p.link, p.path);
    if (p.slave >= 0)
        close(p.slave);
    if (p.master >= 0)
        close(p.master);
    p = sim_pty();
}

int pty_unread(const sim_pty &p)
{
    int n = 0;
    if (p.slave < 0 || ioctl(p.slave, TIOCINQ, &n) < 0)
        return 0;
    return n;
}

bool pty_drained(const sim_pty &p, uint64_t now, uint64_t &since)
{
    if (pty_unread(p) > 0) {
        since = 0;
        return false;
    }
    if (!since)
        since = now;
    return now - since >= DRAIN_QUIET_MS;
}
