// Inside the private /dev of tools/devns: the modem's interfaces appear at
// the fixed paths the tool looks for, and go with diagsim.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness/harness.h"

// Starts diagsim with links at two fixed /dev paths, exchanges one request on each, and checks
// that both links vanish with it. Without DIAGLOG_DEVNS set it skips, leaving the real /dev alone.
TEST(DiagsimDevns, InterfacesAtTheFixedPaths)
{
    if (!getenv("DIAGLOG_DEVNS"))
        GTEST_SKIP() << "needs tools/devns";
    const char *const usb0 = "/dev/ttyUSB0", *const usb2 = "/dev/ttyUSB2";
    {
        sim_proc sim;
        std::string error;
        ASSERT_TRUE(start_sim(sim, DIAGSIM_BIN, {"--link", usb0, "--at-link", usb2}, &error)) << error;
        // The explicit length is needed because the request contains a zero byte.
        const std::string request("\x4b\x04\x0e\x00\x0d\xd3\x7e", 7);
        const std::pair<const char *, std::string> rows[] = {
            {usb0, request},  // echoed
            {usb2, "at+creg?\r"},
        };
        for (const auto &r : rows) {
            int fd = open_tty_raw(r.first);
            ASSERT_GE(fd, 0) << r.first;
            ASSERT_EQ(static_cast<ssize_t>(r.second.size()), write(fd, r.second.data(), r.second.size()));
            std::string got;
            EXPECT_TRUE(read_until(fd, got, r.first == usb0 ? request : "OK", 30000)) << r.first;
            close(fd);
        }
    }
    // The block's end has destroyed `sim`. lstat looks at the link itself, so even a dangling
    // leftover would fail the test.
    struct stat st;
    EXPECT_NE(0, lstat(usb0, &st));
    EXPECT_NE(0, lstat(usb2, &st));
}
