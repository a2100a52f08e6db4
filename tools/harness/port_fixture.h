// The fixture of the in-process tests that talk to the modem's port: the port
// opened on a pseudo-terminal and a directory of the test's own, with the
// process-wide state put back before and after each test. A test that swaps
// a seam does so in its own SetUp, after this one's.
#pragma once

#include <gtest/gtest.h>

#include "harness/inproc.h"

struct port_fixture : ::testing::Test {
    pty_pair modem;
    temp_dir dir;
    void SetUp() override
    {
        reset_process_state();
        console_capture quiet;
        ASSERT_EQ(0, serial_open_port(modem.slave_path.c_str()));
    }
    void TearDown() override { reset_process_state(); }
};
