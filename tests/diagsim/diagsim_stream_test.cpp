#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/stream_match.h"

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
    byte_source sent(std::vector<std::string>{copy}), read(std::vector<std::string>{got});
    stream_match m = match_stream(sent, read, 0);
    EXPECT_FALSE(m.differs) << "first difference at byte " << m.stream;
    EXPECT_EQ(TOTAL, m.stream);
    EXPECT_EQ(TOTAL, m.capture);
    frame_scan frames = scan_frames(sent);
    EXPECT_GT(frames.good, TOTAL / 4096);
    EXPECT_EQ(0u, frames.bad);
}
