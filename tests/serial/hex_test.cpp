/*
 * Drives serial_send_hex() with hex text and compares what it returns, what the modem side
 * receives and what the console shows. The result is the number of bytes sent, so 0 stands both
 * for text that holds no byte and for the failures tested here; only the console line tells them
 * apart. Failures come from functions put into serial_sys_write and serial_sys_malloc in place of
 * the real calls.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include "harness/port_fixture.h"

typedef port_fixture HexSender;

TEST_F(HexSender, TextsToBytes)
{
    // Two adjacent hex digits make a byte and anything else separates: "abc" gives ab and drops
    // the c, while "1 2 3" gives nothing. The literal with \xff is split because the d3 after it
    // would otherwise be read as part of the escape.
    struct row {
        const char *text;
        std::vector<unsigned char> bytes;
    } rows[] = {
        {"60 00 12 6a  7e", bytes_of({0x60, 0x00, 0x12, 0x6a, 0x7e})},
        {"4b 04 0e 00  0d d3 7e", bytes_of({0x4b, 0x04, 0x0e, 0x00, 0x0d, 0xd3, 0x7e})},
        {"7E 7e", bytes_of({0x7e, 0x7e})},
        {"7e7e", bytes_of({0x7e, 0x7e})},
        {"abc", bytes_of({0xab})},
        {"0x7e", bytes_of({0x7e})},
        {"7e feed", bytes_of({0x7e, 0xfe, 0xed})},
        {"\t7e,\r\n0d\xff" "d3", bytes_of({0x7e, 0x0d, 0xd3})},
        {"1 2 3", {}},
        {"pkt req", {}},
        {"", {}},
        {nullptr, {}},
    };
    for (const row &r : rows) {
        console_capture console;
        EXPECT_EQ((int64_t)r.bytes.size(), serial_send_hex(r.text)) << (r.text ? r.text : "null");
        // Where no byte is expected, the wait is cut to 50 ms, as it has to run out each time.
        EXPECT_EQ(r.bytes, modem.receive(r.bytes.empty() ? 50 : 2000));
        EXPECT_EQ("", console.text());
    }
}

static int write_calls;
// Accepts one byte per call and fails the first call with EINTR.
static ssize_t trickle_write(int fd, const void *buf, size_t len)
{
    (void)len;
    if (write_calls++ == 0) {
        errno = EINTR;
        return -1;
    }
    return write(fd, buf, 1);
}

static ssize_t failing_write(int, const void *, size_t)
{
    errno = EIO;
    return -1;
}

TEST_F(HexSender, ShortWritesAreFinished)
{
    write_calls = 0;
    serial_sys_write = trickle_write;
    EXPECT_EQ(5, serial_send_hex("60 00 12 6a 7e"));
    EXPECT_EQ(bytes_of({0x60, 0x00, 0x12, 0x6a, 0x7e}), modem.receive());
    // One interrupted call, then five that take one byte each.
    EXPECT_EQ(6, write_calls);
}

TEST_F(HexSender, FailedWriteIsReported)
{
    serial_sys_write = failing_write;
    console_capture console;
    EXPECT_EQ(0, serial_send_hex("7e"));
    char line[64];
    snprintf(line, sizeof line, "port[0x%x] write error! errno[5]\r\n", serial_fd.load());
    EXPECT_EQ(line, console.text());
}

TEST_F(HexSender, NoMemory)
{
    serial_sys_malloc = test_no_memory;
    console_capture console;
    EXPECT_EQ(0, serial_send_hex("7e 7e"));
    // The 5 is the length of the text "7e 7e", not the two bytes it stands for.
    EXPECT_EQ("malloc 5 bytes failed! errno[12]\r\n", console.text());
}

// Empty text gets the message too, although on an open port it is accepted silently.
TEST_F(HexSender, ClosedPortIsReportedBeforeTheText)
{
    serial_close();
    console_capture console;
    EXPECT_EQ(0, serial_send_hex(""));
    EXPECT_EQ(0, serial_send_hex("7e"));
    EXPECT_EQ("please open port first!\r\nplease open port first!\r\n", console.text());
}
