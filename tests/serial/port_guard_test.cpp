// The port of one capture: refused while another process holds it, in use
// only once its raw set-up is in force, and its mode changed only on a device.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>

#include "harness/inproc.h"

struct PortGuard : ::testing::Test {
    pty_pair modem;
    void SetUp() override { reset_process_state(); }
    void TearDown() override { reset_process_state(); }
    std::string open_named(const std::string &path, int expect)
    {
        serial_port_name = strdup(path.c_str());
        console_capture console;
        EXPECT_EQ(expect, serial_find_and_open());
        return console.text();
    }
};

// A port another process holds (another capture) is refused before anything
// is sent, and left to its holder.
TEST_F(PortGuard, PortHeldElsewhereIsRefused)
{
    int other = open(modem.slave_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_EQ(0, flock(other, LOCK_EX | LOCK_NB));
    const std::string &p = modem.slave_path;
    std::string out = open_named(p, -1);
    EXPECT_NE(std::string::npos, out.find("port[" + p + "] connecting...\r\nport <" + p +
                                          "> is in use by another process\r\nfailed to open "
                                          "serial port <" + p + "> !\r\n")) << out;
    EXPECT_EQ(-1, serial_fd.load());
    EXPECT_EQ(0, serial_opened.load());
    EXPECT_TRUE(modem.receive(100).empty());
    close(other);
    open_named(p, 0);
    other = open(p.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_NE(0, flock(other, LOCK_EX | LOCK_NB)) << "the capture's own open holds the port";
    close(other);
}

static std::atomic<int> fd_seen_at_setup{-2};
static int note_published(int fd, int how, const struct termios *t)
{
    fd_seen_at_setup = serial_fd.load();
    return tcsetattr(fd, how, t);
}

// Nobody can use the port before its raw set-up is in force.
TEST_F(PortGuard, DescriptorIsPublishedAfterTheSetUp)
{
    serial_sys_tcsetattr = note_published;
    open_named(modem.slave_path, 0);
    EXPECT_EQ(-1, fd_seen_at_setup.load());
    EXPECT_GE(serial_fd.load(), 0);
}

// Only a device node gets its mode changed: a port named wrongly, or through a
// symlink to someone's file, keeps its mode, and the open fails as before.
TEST_F(PortGuard, ModeChangesOnlyOnADevice)
{
    temp_dir dir;
    std::string file = dir.path + "/file", link = dir.path + "/link", sub = dir.path + "/dir";
    write_file(file, "data");
    chmod(file.c_str(), 0444);
    ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
    ASSERT_EQ(0, mkdir(sub.c_str(), 0555));
    for (const std::string &p : {file, link, sub}) {
        SCOPED_TRACE(p);
        std::string out = open_named(p, -1);
        EXPECT_EQ(0u, out.find("failed to change <" + p + "> mode! ret_val: -1\r\n")) << out;
        EXPECT_NE(std::string::npos, out.find("failed to open serial port <" + p + "> !\r\n"));
    }
    EXPECT_EQ((mode_t)(S_IFREG | 0444), file_mode(file));
    EXPECT_EQ((mode_t)(S_IFDIR | 0555), file_mode(sub));
    EXPECT_EQ("data", read_file(file));
    chmod(sub.c_str(), 0755);
}
