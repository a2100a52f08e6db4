// The AT test's loop against the fixed /dev/ttyUSB2: it needs a /dev of its
// own, so it runs inside tools/devns.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "harness/inproc.h"
#include "porttest/porttest.h"

struct PortTestLoop : ::testing::Test {
    pty_pair modem;
    bool in_devns = false;
    void SetUp() override
    {
        if (!getenv("DIAGLOG_DEVNS"))
            GTEST_SKIP() << "needs the private /dev of tools/devns";
        in_devns = true;
        reset_process_state();
        ASSERT_EQ(0, symlink(modem.slave_path.c_str(), "/dev/ttyUSB2"));
    }
    void TearDown() override
    {
        if (!in_devns)
            return;
        log_running = 0;
        // The test thread is detached: it must be gone before the next test.
        EXPECT_TRUE(wait_for([] { return porttest_active == 0; }, 60000));
        unlink("/dev/ttyUSB2");
        reset_process_state();
    }
};

static ssize_t refuse_write(int, const void *, size_t)
{
    errno = EIO;
    return -1;
}

// The AT port's descriptor flags in this process, -1 when it is not open.
static int at_port_flags(const std::string &slave_path, int own)
{
    for (int fd = 3; fd < 1024; fd++) {
        char link[64], target[256];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0 && fd != own && std::string(target, (size_t)n) == slave_path)
            return fcntl(fd, F_GETFL);
    }
    return -1;
}

static size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        n++;
    return n;
}

// A port that refuses every write keeps the loop retrying a second apart;
// a stop still ends it, as it ends a loop that gets its replies.
TEST_F(PortTestLoop, EndsWhenTheLogStopsWhileWritesKeepFailing)
{
    const std::string failed = "failed to send at command <at+creg?>!  errno[5]\r\n";
    serial_sys_write = refuse_write;
    console_capture console;
    log_running = 1;
    qualcomm_serial_log_teststart();
    ASSERT_TRUE(wait_for([&] { return count(console.text(), failed) >= 2; }, 60000))
        << console.text();
    // Held non-blocking, so that a modem that stops reading cannot hold a
    // write either.
    int flags = at_port_flags(modem.slave_path, modem.slave);
    ASSERT_GE(flags, 0);
    EXPECT_TRUE(flags & O_NONBLOCK);
    log_running = 0;
    ASSERT_TRUE(wait_for([] { return porttest_active == 0; }, 60000));
    std::string out = console.text();
    EXPECT_EQ(1u, count(out, "test started!\r\n"));
    EXPECT_EQ(out.size() - strlen("test stopped!\r\n"), out.rfind("test stopped!\r\n")) << out;
}
