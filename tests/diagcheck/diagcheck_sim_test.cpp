// A capture of the simulated modem's stream checks clean, and its byte count
// is the one the simulator reports having streamed.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness/harness.h"

// Safety limits only: on time-out the test fails instead of hanging.
static const int LIMIT_MS = 60000;

TEST(DiagcheckSim, SimulatorStreamChecksClean)
{
    // 3 MiB, or 3145728 bytes; the simulator, its summary and the checker's report must all agree
    // on this number.
    const uint64_t total = 3 << 20;
    temp_dir dir;
    // Directory and file carry names of the form the checker looks for, since it is given the
    // directory and has to find the file itself.
    std::string logdir = dir.file("qxdmlog_1240205140705");
    ASSERT_EQ(0, mkdir(logdir.c_str(), 0700));
    std::string copy = logdir + "/1240205140709.qmdl";
    sim_proc sim;
    std::string received;
    int st = run_sim_streaming(sim, DIAGSIM_BIN, {"--stream-now", "--total", std::to_string(total), "--copy", copy,
                                                  "--exit-when-done", "--seed", "9"}, total, received, LIMIT_MS);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << sim.proc.output();
    sim_summary sum;
    ASSERT_TRUE(parse_summary(sim.proc.output(), sum)) << sim.proc.output();
    EXPECT_EQ(total, sum.streamed);
    std::string copied;
    ASSERT_TRUE(read_file(copy, copied));
    // Compared as a bool so that a mismatch prints two sizes and not megabytes of binary data.
    EXPECT_TRUE(received == copied) << received.size() << " bytes read, " << copied.size() << " copied";

    std::string out;
    EXPECT_EQ(0, run_to_end({DIAGCHECK_BIN, "--json", logdir}, out, "", LIMIT_MS)) << out;
    // The comma after the number closes it, so that 3145728 is not found inside a longer number.
    for (std::string field : {std::string("\"verdict\": \"clean\","), "\"bytes\": " + std::to_string(sum.streamed) + ",",
                              std::string("\"bad\": 0,"), std::string("\"unfinished\": null,")})
        EXPECT_NE(std::string::npos, out.find(field)) << field << "\n" << out;
    EXPECT_EQ(0, run_to_end({DIAGCHECK_BIN, logdir}, out, "", LIMIT_MS)) << out;
    // The 11 characters are the exact length of the expected opening words.
    EXPECT_EQ("CLEAN: all ", out.substr(0, 11)) << out;
}
