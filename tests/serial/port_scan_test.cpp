// The scan of /dev/ttyUSB0../dev/ttyUSB49 needs a /dev of our own: run inside
// tools/devns.
#include <gtest/gtest.h>
#include <string.h>

#include "harness/inproc.h"

struct PortScan : ::testing::Test {
    void SetUp() override
    {
        if (!getenv("DIAGLOG_DEVNS"))
            GTEST_SKIP() << "needs the private /dev of tools/devns";
        reset_process_state();
    }
    void TearDown() override
    {
        reset_process_state();
        for (int i = 0; i < 50; i++)
            unlink(("/dev/ttyUSB" + std::to_string(i)).c_str());
    }
};

// The console lines for the absent nodes from `from` up to but not including `to`: tries(0, 1) is
// the single line for ttyUSB0. errno 2 is ENOENT.
static std::string tries(int from, int to)
{
    std::string out;
    for (int i = from; i < to; i++)
        out += "port[/dev/ttyUSB" + std::to_string(i) + "] try error! errno[2]\r\n";
    return out;
}

TEST_F(PortScan, NoNodeAtAll)
{
    console_capture console;
    EXPECT_EQ(-1, serial_find_and_open());
    // The whole text is compared, so this also fixes the order of the scan and its end after
    // ttyUSB49.
    EXPECT_EQ(tries(0, 50) + "no port found! errno[2]\r\n", console.text());
    EXPECT_EQ(-1, serial_fd.load());
}

TEST_F(PortScan, FirstExistingNodeIsTaken)
{
    pty_pair modem, other;
    ASSERT_EQ(0, symlink(modem.slave_path.c_str(), "/dev/ttyUSB1"));
    ASSERT_EQ(0, symlink(other.slave_path.c_str(), "/dev/ttyUSB2"));
    console_capture console;
    EXPECT_EQ(0, serial_find_and_open());
    // Node 0 is missing while 1 and 2 exist. The exact match shows that the scan stops at the
    // first hit, since a try at ttyUSB2 would add a line.
    EXPECT_EQ(tries(0, 1) +
                  "port[/dev/ttyUSB1] found!\r\nchange </dev/ttyUSB1> mode ok! ret_val: 0\r\n"
                  "port[/dev/ttyUSB1] connecting...\r\nport[/dev/ttyUSB1] connected!\r\n",
              console.text());
    EXPECT_EQ(1, serial_opened.load());
}

TEST_F(PortScan, NamedPortWinsUntilItIsReleased)
{
    pty_pair modem, named;
    ASSERT_EQ(0, symlink(modem.slave_path.c_str(), "/dev/ttyUSB0"));
    // A heap copy, because the name is released with free().
    serial_port_name = strdup(named.slave_path.c_str());
    {
        console_capture console;
        EXPECT_EQ(0, serial_find_and_open());
        // ttyUSB0 exists as well, so a scan would have printed "found!"; its absence shows that
        // the name bypassed the scan.
        EXPECT_EQ(std::string::npos, console.text().find("found!"));
        EXPECT_NE(std::string::npos, console.text().find("port[" + named.slave_path + "] connected!"));
    }
    // Closing also forgets the name, so the next open has none to go by and falls back to the
    // scan, which takes ttyUSB0.
    serial_close();
    console_capture console;
    EXPECT_EQ(0, serial_find_and_open());
    EXPECT_NE(std::string::npos, console.text().find("port[/dev/ttyUSB0] found!"));
}

TEST_F(PortScan, EmptyNameScans)
{
    pty_pair modem;
    ASSERT_EQ(0, symlink(modem.slave_path.c_str(), "/dev/ttyUSB0"));
    // An empty name is not null, yet it has to count as no name at all instead of being opened as
    // a path.
    serial_port_name = strdup("");
    console_capture console;
    EXPECT_EQ(0, serial_find_and_open());
    EXPECT_NE(std::string::npos, console.text().find("port[/dev/ttyUSB0] found!"));
}
