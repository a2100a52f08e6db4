/*
 * Opens terminals in raw mode and reads them against a deadline. read_until and read_size both
 * loop over read_some through read_while, and each pass gets only the time still left, so the
 * timeout bounds the whole wait. What is read is appended to the caller's string, so bytes past
 * the wanted ones stay there for the next call.
 */
#include "harness/harness.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "harness/wait.h"

bool open_pty_pair(int &master, int &slave, std::string *slave_path)
{
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0 ||
        ptsname_r(master, name, sizeof name) != 0)
        return false;
    if (slave_path)
        *slave_path = name;
    slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios t;
    if (slave < 0 || tcgetattr(slave, &t) < 0)
        return false;
    cfmakeraw(&t);  // bytes pass as they are, no echo
    return tcsetattr(slave, TCSANOW, &t) == 0;
}

int open_tty_raw(const std::string &path, int vmin)
{
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios t;
    if (fd < 0 || tcgetattr(fd, &t) < 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    cfmakeraw(&t);
    // With VTIME at 0, a `vmin` of 0 lets a read return at once, even with nothing; a larger one
    // makes it block.
    t.c_cc[VMIN] = vmin;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static int ms_left(std::chrono::steady_clock::time_point deadline)
{
    auto left = deadline - std::chrono::steady_clock::now();
    // Held at 0 because poll takes a negative timeout as no limit; at 0 it still reports bytes
    // already waiting.
    return static_cast<int>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
}

bool read_some(int fd, std::string &got, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, ms_left(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // End of file and read errors give the same false as a timeout.
        if (n <= 0)
            return false;
        got.append(buf, n);
        return true;
    }
}

template <typename Done>
static bool read_while(int fd, std::string &got, int timeout_ms, Done done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Asked before the first read, so bytes left in `got` by an earlier call can satisfy it
    // without reading.
    while (!done()) {
        if (!read_some(fd, got, ms_left(deadline)))
            return done();
    }
    return true;
}

bool read_until(int fd, std::string &got, const std::string &until, int timeout_ms)
{
    // Searches the whole string, so a marker split over two reads is found.
    return read_while(fd, got, timeout_ms, [&] { return got.find(until) != std::string::npos; });
}

bool read_size(int fd, std::string &got, size_t size, int timeout_ms)
{
    return read_while(fd, got, timeout_ms, [&] { return got.size() >= size; });
}

int tty_unread(int fd)
{
    int n = 0;
    return ioctl(fd, TIOCINQ, &n) == 0 ? n : -1;
}

bool wait_drained(const std::string &slave, int timeout_ms)
{
    int fd = open(slave.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The feeder's last bytes may still be on their way from the master:
    // the queue has to stay empty a while, not just once.
    int quiet = 0;
    bool drained = wait_for([&] {
        // wait_for asks every 10 ms, so 20 empty answers in a row span at least 190 ms; a failed
        // count (-1) restarts them too.
        quiet = tty_unread(fd) == 0 ? quiet + 1 : 0;
        return quiet >= 20;
    }, timeout_ms);
    close(fd);
    return drained;
}
