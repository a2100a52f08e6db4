// A port whose reads keep failing: the console is told, but not flooded.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "harness/inproc.h"

static uint64_t read_error_now;
static time_t read_error_wall;

// A read that keeps failing: a busy loop on it gets one line, then one line
// per three seconds that counts the failures it held back. The wall clock,
// set back a day every second meanwhile, changes nothing.
TEST(ReadErrors, OneLineEveryThreeSecondsWithTheCount)
{
    reset_process_state();
    // Far from any earlier failure this process may have counted.
    read_error_now = control_monotonic() + 1000000;
    control_ticks = [] { return read_error_now; };
    read_error_wall = 1700000000;
    control_clock = [](time_t *out) {
        if (out)
            *out = read_error_wall;
        return read_error_wall;
    };
    // A port that cannot be read at all: every read fails with EBADF.
    serial_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(serial_fd.load(), 0);
    serial_opened = 1;
    std::string lines;
    int32_t got = 0;
    {
        console_capture console;
        unsigned char buf[16];
        for (int second = 0; second < 3; second++, read_error_now++, read_error_wall -= 86400)
            for (int i = 0; i < 1000; i++)
                got += serial_read(buf, sizeof buf);
        got += serial_read(buf, sizeof buf);
        lines = console.text();
    }
    EXPECT_EQ(0, got);
    EXPECT_EQ("read com port error :-1,  errno[9]\r\n"
              "read com port error :-1,  errno[9], 2999 more failures since the last line\r\n",
              lines);
    reset_process_state();
}
