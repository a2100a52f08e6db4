// The diagnostic port is non-blocking: a write that finds it full waits for
// room, and gives up after about 5 s in all instead of holding the tool for
// ever; a read of an empty port is "nothing there".
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <thread>

#include "harness/inproc.h"

static int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

struct PortWrite : ::testing::Test {
    pty_pair modem;
    void SetUp() override
    {
        reset_process_state();
        serial_port_name = strdup(modem.slave_path.c_str());
        console_capture console;
        ASSERT_EQ(0, serial_find_and_open()) << console.text();
        // Else the writes below would block for ever.
        ASSERT_TRUE(fcntl(serial_fd, F_GETFL) & O_NONBLOCK);
    }
    void TearDown() override { reset_process_state(); }
};

// The modem's side: takes up to `step` bytes every 100 ms (all there is when
// `step` is 0) until told to stop.
struct modem_reader {
    std::atomic<bool> stop{false};
    std::atomic<size_t> count{0};
    std::string got;
    std::thread thread;
    modem_reader(int master, size_t step)
    {
        thread = std::thread([this, master, step] {
            char buf[65536];
            while (!stop) {
                struct pollfd p = {master, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0)
                    continue;
                ssize_t n = read(master, buf, step ? step : sizeof buf);
                if (n > 0)
                    got.append(buf, (size_t)n);
                count = got.size();
                if (step)
                    usleep(100000);
            }
        });
    }
    std::string finish()
    {
        stop = true;
        thread.join();
        return got;
    }
};

static std::string write_error_line()
{
    char line[64];
    snprintf(line, sizeof line, "port[0x%x] write error! errno[110]\r\n", (unsigned)serial_fd.load());
    return line;
}

TEST_F(PortWrite, FullPortWaitsForRoomAndGivesUpAfterAboutFiveSecondsInAll)
{
    // 1 MiB: far more than the pseudo-terminal holds, and 200 s at the slow
    // reader's pace.
    std::string bytes, hex;
    for (size_t i = 0; i < (1u << 20); i++) {
        bytes += (char)(i * 7 % 251);
        char two[4];
        snprintf(two, sizeof two, "%02x ", (unsigned char)bytes.back());
        hex += two;
    }
    struct row {
        const char *reader;  // "fast", "none", or "slow" (5 KB/s)
        size_t step;
    } rows[] = {{"fast", 0}, {"none", 0}, {"slow", 512}};
    for (const row &r : rows) {
        bool none = strcmp(r.reader, "none") == 0;
        std::unique_ptr<modem_reader> reader(none ? nullptr : new modem_reader(modem.master, r.step));
        console_capture console;
        int64_t began = now_ms();
        int64_t sent = serial_send_hex(hex.c_str());
        int64_t took = now_ms() - began;
        if (strcmp(r.reader, "fast") == 0) {
            EXPECT_EQ((int64_t)bytes.size(), sent);
            EXPECT_EQ("", console.text());
            EXPECT_TRUE(wait_for([&] { return reader->count >= bytes.size(); }, 60000));
            EXPECT_TRUE(reader->finish() == bytes);
            continue;
        }
        // Done with the port, as every sender ends: the next failure is said
        // anew.
        serial_send_report();
        EXPECT_EQ(0, sent) << r.reader;
        EXPECT_EQ(write_error_line(), console.text()) << r.reader;
        // It waited for room rather than failing at the first full buffer,
        // and the bound holds for the whole write, not for each wait: a bound
        // per wait would take the slow reader's 200 s. (A loaded machine only
        // adds a little to the five seconds.)
        EXPECT_GE(took, 4500) << r.reader;
        EXPECT_LE(took, 15000) << r.reader;
        if (reader) {
            EXPECT_FALSE(reader->finish().empty());
        }
    }
}

TEST_F(PortWrite, ReadOfAnEmptyPortIsNothing)
{
    // With VMIN 1 an empty non-blocking port answers EAGAIN.
    struct termios t;
    ASSERT_EQ(0, tcgetattr(modem.slave, &t));
    t.c_cc[VMIN] = 1;
    ASSERT_EQ(0, tcsetattr(modem.slave, TCSANOW, &t));
    console_capture console;
    unsigned char buf[16];
    EXPECT_EQ(0, serial_read(buf, sizeof buf));
    modem.send(bytes_of({1, 2, 3}));
    EXPECT_TRUE(wait_for([&] { return serial_read(buf, sizeof buf) == 3; }, 60000));
    EXPECT_EQ(bytes_of({1, 2, 3}), std::vector<unsigned char>(buf, buf + 3));
    EXPECT_EQ("", console.text());
}
