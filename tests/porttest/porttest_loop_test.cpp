// The AT test's loop against the fixed /dev/ttyUSB2: it needs a /dev of its
// own, so it runs inside tools/devns.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "harness/harness.h"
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

// Reads what reached the modem side of `master` into `got`; true once it
// holds `what`.
static bool modem_received(int master, std::string &got, const std::string &what)
{
    char buf[256];
    struct pollfd p = {master, POLLIN, 0};
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    return got.find(what) != std::string::npos;
}

// A modem that resets drops its AT node with the others and brings it back
// a few seconds later: the test goes on with the node that came back, as the
// capture goes on with the diagnostic port, instead of writing to the dead
// one for the rest of the run.
TEST_F(PortTestLoop, GoesOnWithTheAtPortThatCameBack)
{
    int m1 = -1, s1 = -1, m2 = -1, s2 = -1;
    std::string p1, p2;
    ASSERT_TRUE(open_pty_pair(m1, s1, &p1));
    close(s1);
    ASSERT_EQ(0, unlink("/dev/ttyUSB2"));
    ASSERT_EQ(0, symlink(p1.c_str(), "/dev/ttyUSB2"));
    std::string out, got;
    bool resumed = false;
    {
        console_capture console;
        log_running = 1;
        qualcomm_serial_log_teststart();
        bool first = wait_for([&] { return modem_received(m1, got, "at+creg?\r"); }, 60000);
        const char ok[] = "\r\nOK\r\n";
        EXPECT_EQ((ssize_t)strlen(ok), write(m1, ok, strlen(ok)));
        // The reset: the node goes (its other side hangs up) and comes back as a
        // new device under the same name.
        close(m1);
        EXPECT_EQ(0, unlink("/dev/ttyUSB2"));
        EXPECT_TRUE(open_pty_pair(m2, s2, &p2));
        close(s2);
        EXPECT_EQ(0, symlink(p2.c_str(), "/dev/ttyUSB2"));
        got.clear();
        resumed = first && wait_for([&] { return modem_received(m2, got, "at+creg?\r"); }, 20000);
        out = console.text();
        log_running = 0;
        wait_for([] { return porttest_active == 0; }, 60000);
    }
    EXPECT_TRUE(resumed) << "no command reached the AT port that came back; "
                         << count(out, "failed to send at command") << " failure lines:\n"
                         << out.substr(0, 600);
    EXPECT_EQ(1u, count(out, "AT port </dev/ttyUSB2> lost: the test goes on when it is back\r\n")) << out;
    EXPECT_EQ(1u, count(out, "AT port </dev/ttyUSB2> back\r\n")) << out;
    EXPECT_EQ(0, porttest_active.load());
    close(m2);
}

// Something at the AT port's name that is no tty (a file that a write to the
// name made while the node was away) is no AT port: the test says so and
// writes nothing into it.
TEST_F(PortTestLoop, NoTestOnANameThatIsNoTty)
{
    ASSERT_EQ(0, unlink("/dev/ttyUSB2"));
    ASSERT_TRUE(write_file("/dev/ttyUSB2", ""));
    std::string out;
    {
        console_capture console;
        log_running = 1;
        qualcomm_serial_log_teststart();
        EXPECT_TRUE(wait_for([] { return porttest_active == 0; }, 30000));
        out = console.text();
    }
    EXPECT_EQ(0, file_size("/dev/ttyUSB2"));
    EXPECT_NE(std::string::npos, out.find("failed to open log test port. errno[25]\r\n")) << out;
}
