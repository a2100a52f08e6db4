// follow_feed RATE FILE: writes FILE to standard output at RATE bytes a
// second (0: as fast as the reader takes it), in slices of 1 ms, and says on
// standard error how far the writes fell behind that schedule: a reader that
// keeps up never holds them up by more than what a pipe buffers.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

static double now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: follow_feed RATE FILE\n");
        return 2;
    }
    double rate = strtod(argv[1], nullptr);
    int fd = open(argv[2], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) < 0) {
        perror(argv[2]);
        return 2;
    }
    std::vector<char> data(st.st_size);
    for (size_t got = 0; got < data.size();) {
        ssize_t n = read(fd, data.data() + got, data.size() - got);
        if (n <= 0) {
            perror(argv[2]);
            return 2;
        }
        got += n;
    }
    signal(SIGPIPE, SIG_IGN);
    size_t slice = rate > 0 ? std::max<size_t>(1, static_cast<size_t>(rate / 1000)) : 1 << 20;
    double start = now_s(), worst_lag = 0;
    size_t sent = 0;
    while (sent < data.size()) {
        if (rate > 0) {
            double due = start + sent / rate, t = now_s();
            if (t < due) {
                struct timespec ts = {0, static_cast<long>((due - t) * 1e9)};
                nanosleep(&ts, nullptr);
            } else {
                worst_lag = std::max(worst_lag, t - due);
            }
        }
        size_t n = std::min(slice, data.size() - sent);
        ssize_t w = write(1, data.data() + sent, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            perror("write");
            return 1;
        }
        sent += w;
    }
    double took = now_s() - start;
    close(1);
    fprintf(stderr, "follow_feed: %zu bytes in %.3f s, %.1f MB/s, behind schedule by %.3f s at most\n", sent, took,
            sent / took / 1e6, worst_lag);
    return 0;
}
