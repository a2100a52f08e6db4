#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "hdlc/hdlc.h"

enum : uint64_t { TOTAL = 64ull << 20 };
enum { IDLE_MS = 60000, LONG_MS = 120000 };

// A plain reader of the slave, as a capture would be: raw, VMIN 1, every
// byte into a file. Ends at `total` bytes, at the end of the port, or after
// a long silence. Returns the bytes read.
static uint64_t capture(int fd, const std::string &path, uint64_t total)
{
    FILE *out = fopen(path.c_str(), "we");
    if (!out)
        return 0;
    std::vector<char> buf(1 << 20);
    uint64_t got = 0;
    while (got < total) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, IDLE_MS) <= 0)
            break;
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0)
            break;
        fwrite(buf.data(), 1, n, out);
        got += n;
    }
    fclose(out);
    return got;
}

// Compares two files block by block; the offset of the first difference,
// or -1 when they are equal.
static int64_t first_difference(const std::string &a, const std::string &b)
{
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    for (int64_t at = 0;;) {
        fa.read(ba.data(), ba.size());
        fb.read(bb.data(), bb.size());
        std::streamsize na = fa.gcount(), nb = fb.gcount();
        for (std::streamsize i = 0; i < std::min(na, nb); i++)
            if (ba[i] != bb[i])
                return at + i;
        if (na != nb)
            return at + std::min(na, nb);
        if (na == 0)
            return -1;
        at += na;
    }
}

// Every frame of the stream decodes with a good check sequence.
static uint64_t count_good_frames(const std::string &path, uint64_t &bad)
{
    std::string s;
    if (!read_file(path, s))
        return 0;
    uint64_t good = 0;
    std::vector<uint8_t> payload;
    for (size_t begin = 0, flag; (flag = s.find('\x7e', begin)) != std::string::npos; begin = flag + 1) {
        if (flag == begin)
            continue;
        if (hdlc_decode(reinterpret_cast<const uint8_t *>(s.data()) + begin, flag - begin, payload) == HDLC_OK)
            good++;
        else
            bad++;
    }
    return good;
}

TEST(DiagsimStream, SixtyFourMebibytesArriveExactlyAsCopied)
{
    temp_dir dir;
    const std::string copy = dir.file("copy"), got = dir.file("capture");
    sim_proc sim;
    std::string error;
    ASSERT_TRUE(start_sim(sim, DIAGSIM_BIN,
                          {"--stream-now", "--total", std::to_string(TOTAL), "--copy", copy,
                           "--exit-when-done"},
                          &error))
        << error;
    int fd = open_tty_raw(sim.diag);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(TOTAL, capture(fd, got, TOTAL));
    EXPECT_TRUE(sim.proc.wait_output("done " + std::to_string(TOTAL) + "\n", LONG_MS));
    int status = sim.proc.wait_exit(LONG_MS);  // exits by itself once drained
    close(fd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    sim_summary s;
    ASSERT_TRUE(parse_summary(sim.proc.output(), s)) << sim.proc.output();
    EXPECT_EQ(TOTAL, s.streamed);
    EXPECT_EQ(-1, first_difference(copy, got));
    uint64_t bad = 0;
    EXPECT_GT(count_good_frames(copy, bad), TOTAL / 4096);
    EXPECT_EQ(0u, bad);
}
