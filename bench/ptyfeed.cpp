// ptyfeed: plays a recorded stream (a copy file that diagsim wrote) into a
// pseudo-terminal as fast as the pseudo-terminal takes it, in large writes,
// so that a benchmark can measure the readers at the pseudo-terminal's own
// limit rather than at the rate diagsim generates frames. It prints the same
// status lines as diagsim, which the benchmark waits for:
//   diag <slave>, ready, streaming, done <bytes>, and at the end
//   frames 0 bad 0 streamed <bytes> at 0
//
//   ptyfeed --source FILE [--total N] [--stream-now] [--chunk BYTES]
//
// Without --stream-now the stream starts 200 ms after the first byte that
// the reader writes (a request), as diagsim's does. Requests are read and
// dropped; nothing is answered. Ends at SIGTERM or SIGINT.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stopping = 0;

void on_signal(int)
{
    stopping = 1;
}

void say(const std::string &line)
{
    printf("%s\n", line.c_str());
    fflush(stdout);
}

// Reads and drops what the reader wrote; waits up to `ms` for something.
bool drop_input(int master, int ms)
{
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0 || !(p.revents & POLLIN))
        return false;
    char buf[4096];
    return read(master, buf, sizeof buf) > 0;
}

bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0 && !stopping) {
        ssize_t k = write(fd, p, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= (size_t)k;
    }
    return n == 0;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string source;
    unsigned long long total = 0;
    size_t chunk = 65536;
    bool now = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--source" && i + 1 < argc)
            source = argv[++i];
        else if (a == "--total" && i + 1 < argc)
            total = strtoull(argv[++i], nullptr, 10);
        else if (a == "--chunk" && i + 1 < argc)
            chunk = strtoul(argv[++i], nullptr, 10);
        else if (a == "--stream-now")
            now = true;
        else
            source.clear(), i = argc;
    }
    int in = source.empty() ? -1 : open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0 || chunk == 0) {
        fprintf(stderr, "usage: ptyfeed --source FILE [--total N] [--stream-now] [--chunk BYTES]\n");
        return 2;
    }
    struct sigaction sa = {};
    sa.sa_handler = on_signal;  // no SA_RESTART: a blocked write returns
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // The slave stays open here for the whole run, raw, as diagsim keeps it.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    const char *name = master < 0 || grantpt(master) < 0 || unlockpt(master) < 0 ? nullptr
                                                                                : ptsname(master);
    int slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    struct termios t;
    if (slave < 0 || tcgetattr(slave, &t) < 0) {
        perror("ptyfeed: pseudo-terminal");
        return 1;
    }
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    say(std::string("diag ") + name);
    say("ready");

    if (!now) {
        while (!stopping && !drop_input(master, 100)) {
        }
        for (int i = 0; i < 20 && !stopping; i++)  // 200 ms, requests dropped
            drop_input(master, 10);
    }
    unsigned long long sent = 0;
    if (!stopping) {
        say("streaming");
        std::vector<char> buf(1 << 20);
        for (;;) {
            size_t want = buf.size();
            if (total && total - sent < want)
                want = (size_t)(total - sent);
            ssize_t n = want ? read(in, buf.data(), want) : 0;
            if (n <= 0)
                break;
            size_t done = 0;
            while (done < (size_t)n && !stopping) {
                size_t piece = std::min(chunk, (size_t)n - done);
                if (!write_all(master, buf.data() + done, piece))
                    break;
                done += piece;
            }
            sent += done;
            if (done < (size_t)n)
                break;
        }
        if (!stopping)
            say("done " + std::to_string(sent));
    }
    while (!stopping)
        drop_input(master, 100);
    say("frames 0 bad 0 streamed " + std::to_string(sent) + " at 0");
    close(slave);
    close(master);
    close(in);
    return 0;
}
