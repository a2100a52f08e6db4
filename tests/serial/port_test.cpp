#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>

#include <time.h>

#include <atomic>
#include <thread>

#include "harness/inproc.h"
#include "serial/port_use.h"

static double seconds_of(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Port : ::testing::Test {
    pty_pair modem;
    void SetUp() override { reset_process_state(); }
    void TearDown() override { reset_process_state(); }
    std::string open_named(const std::string &path)
    {
        serial_port_name = strdup(path.c_str());
        console_capture console;
        EXPECT_EQ(0, serial_find_and_open());
        return console.text();
    }
};

// The port starts as a terminal left by someone else: every setting that
// would change or hold back the modem's bytes switched on. The open must
// switch each of them off. (A pseudo-terminal keeps 8 bits, no parity and
// its receiver on whatever it is told; all the rest holds.)
TEST_F(Port, NamedPortIsOpenedRaw)
{
    struct termios t, back;
    ASSERT_EQ(0, tcgetattr(modem.slave, &t));
    t.c_iflag |= BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF;
    t.c_iflag &= ~IGNBRK;
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ECHO | ICANON | ISIG | IEXTEN;
    t.c_cflag = (t.c_cflag & ~(CSIZE | CLOCAL)) | CS7 | CSTOPB | PARENB | PARODD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 5;
    ASSERT_EQ(0, tcsetattr(modem.slave, TCSANOW, &t));
    ASSERT_EQ(0, tcgetattr(modem.slave, &back));
    ASSERT_EQ(t.c_iflag, back.c_iflag);
    ASSERT_EQ(t.c_lflag, back.c_lflag);
    const std::string &p = modem.slave_path;
    EXPECT_EQ("change <" + p + "> mode ok! ret_val: 0\r\nport[" + p + "] connecting...\r\nport[" +
                  p + "] connected!\r\n",
              open_named(p));
    EXPECT_EQ(1, serial_opened.load());
    ASSERT_EQ(0, tcgetattr(serial_fd, &t));
    struct flag {
        const char *name;
        tcflag_t field, bits, want;
    } flags[] = {
        {"8 data bits", t.c_cflag, CSIZE, CS8},
        {"receiver on, modem lines ignored", t.c_cflag, CREAD | CLOCAL, CREAD | CLOCAL},
        {"one stop bit, no parity", t.c_cflag, CSTOPB | PARENB | PARODD, 0},
        {"breaks ignored", t.c_iflag, IGNBRK | BRKINT, IGNBRK},
        {"no parity marks or checks", t.c_iflag, PARMRK | INPCK | ISTRIP, 0},
        {"no CR or NL translation", t.c_iflag, INLCR | IGNCR | ICRNL, 0},
        {"no flow control", t.c_iflag, IXON | IXANY | IXOFF, 0},
        {"no output processing", t.c_oflag, ~(tcflag_t)0, 0},
        {"no echo, line editing or signals", t.c_lflag, ~(tcflag_t)0, 0},
    };
    for (const flag &f : flags)
        EXPECT_EQ(f.want, f.field & f.bits) << f.name;
    // Blocking reads return what came, or nothing after 100 ms; the writes'
    // descriptor stays non-blocking.
    EXPECT_EQ(0, t.c_cc[VMIN]);
    EXPECT_EQ(1, t.c_cc[VTIME]);
    EXPECT_TRUE(fcntl(serial_fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ((speed_t)B4000000, cfgetispeed(&t));
    EXPECT_EQ((speed_t)B4000000, cfgetospeed(&t));
}

TEST_F(Port, OwnerGetsReadWriteAndNobodyElseAnything)
{
    chmod(modem.slave_path.c_str(), 0400);
    open_named(modem.slave_path);
    struct stat st;
    ASSERT_EQ(0, stat(modem.slave_path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(Port, ReadsNeverWait)
{
    open_named(modem.slave_path);
    unsigned char buf[16];
    console_capture console;
    EXPECT_EQ(0, serial_read(buf, sizeof buf));
    modem.send(bytes_of({1, 2, 3}));
    ASSERT_TRUE(wait_for([&] { return modem.unread() == 3; }));
    EXPECT_EQ(0, serial_read(buf, 0));
    EXPECT_EQ(3, serial_read(buf, sizeof buf));
    EXPECT_EQ(bytes_of({1, 2, 3}), std::vector<unsigned char>(buf, buf + 3));
    EXPECT_EQ("", console.text());
}

// The capture's read waits for the bytes by itself: what is there comes at
// once; a quiet port gives 0 once its 100 ms are out; a modem gone or a port
// closed gives -1. Nothing of it goes to the console.
TEST_F(Port, WaitingReadsTellBytesQuietAndGone)
{
    enum { bytes, quiet, modem_gone, port_closed, no_room };
    struct row {
        const char *name;
        int state;
        int32_t want;
    } rows[] = {{"bytes waiting", bytes, 3},
                {"quiet port", quiet, 0},
                {"modem side closed", modem_gone, -1},
                {"port closed", port_closed, -1},
                {"no room", no_room, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset_process_state();
        pty_pair pty;
        serial_port_name = strdup(pty.slave_path.c_str());
        {
            console_capture quiet_console;
            ASSERT_EQ(0, serial_find_and_open());
        }
        if (r.state == bytes) {
            pty.send(bytes_of({1, 2, 3}));
            ASSERT_TRUE(wait_for([&] { return pty.unread() == 3; }));
        } else if (r.state == modem_gone) {
            close(pty.master);
            pty.master = -1;
        } else if (r.state == port_closed) {
            serial_close();
        }
        unsigned char buf[16] = {};
        console_capture console;
        double from = seconds_of(CLOCK_MONOTONIC);
        EXPECT_EQ(r.want, serial_read_wait(buf, r.state == no_room ? 0 : sizeof buf));
        // A lower bound only: a loaded machine may take longer, never less.
        if (r.state == quiet) {
            EXPECT_GE(seconds_of(CLOCK_MONOTONIC) - from, 0.09);
        }
        if (r.state == bytes) {
            EXPECT_EQ(bytes_of({1, 2, 3}), std::vector<unsigned char>(buf, buf + 3));
        }
        EXPECT_EQ("", console.text());
        serial_close();
    }
}

// Bytes that come while a read waits end the wait and are what it gives.
TEST_F(Port, WaitingReadGetsBytesThatComeMeanwhile)
{
    open_named(modem.slave_path);
    std::atomic<bool> reading{false};
    std::vector<unsigned char> got;
    std::thread reader([&] {
        unsigned char buf[16];
        reading = true;
        for (int32_t n = 0; got.size() < 3 && n >= 0;) {
            n = serial_read_wait(buf, sizeof buf);
            got.insert(got.end(), buf, buf + (n > 0 ? n : 0));
        }
    });
    ASSERT_TRUE(wait_for([&] { return reading.load(); }));
    modem.send(bytes_of({7, 8, 9}));
    reader.join();
    EXPECT_EQ(bytes_of({7, 8, 9}), got);
}

TEST_F(Port, OpenAlready)
{
    open_named(modem.slave_path);
    console_capture console;
    EXPECT_EQ(1, serial_find_and_open());
    EXPECT_EQ(1, serial_open_port("/x"));
    EXPECT_EQ(-1, serial_open_port(nullptr));
    EXPECT_EQ("serial opened already!\r\nport[/x] opened already!\r\ninvalid parameter!\r\n",
              console.text());
}

TEST_F(Port, CloseReleasesOnceAndForgetsTheName)
{
    open_named(modem.slave_path);
    serial_close();
    EXPECT_EQ(-1, serial_fd.load());
    EXPECT_EQ(0, serial_opened.load());
    EXPECT_EQ(nullptr, serial_port_name.load());
    serial_close();
    EXPECT_EQ(-1, serial_fd.load());
    console_capture console;
    unsigned char buf[4];
    EXPECT_EQ(0, serial_read(buf, sizeof buf));
    EXPECT_EQ("please open port first!\r\n", console.text());
}


// A release while another thread is on the port (a write that waits for room
// can be, for seconds) waits for that use to end, asleep: the descriptor is
// closed only after it, and the waiting costs next to no processor time.
TEST_F(Port, CloseWaitsForTheUsersAsleep)
{
    open_named(modem.slave_path);
    std::atomic<bool> using_port{false}, done{false};
    std::thread user([&] {
        int fd = serial_port_use();
        using_port = true;
        usleep(500000);
        done = fd >= 0 && fcntl(fd, F_GETFD) >= 0; // still open under us
        serial_port_unuse();
    });
    ASSERT_TRUE(wait_for([&] { return using_port.load(); }));
    double wall = seconds_of(CLOCK_MONOTONIC), cpu = seconds_of(CLOCK_THREAD_CPUTIME_ID);
    serial_close();
    wall = seconds_of(CLOCK_MONOTONIC) - wall;
    cpu = seconds_of(CLOCK_THREAD_CPUTIME_ID) - cpu;
    EXPECT_TRUE(done) << "closed while in use";
    user.join();
    EXPECT_EQ(-1, serial_fd.load());
    EXPECT_LT(cpu, 0.2 * wall) << cpu << " s of CPU in " << wall << " s";
}

static int refuse_attr(int, int, const struct termios *)
{
    errno = EINVAL;
    return -1;
}

static int refuse_get(int, struct termios *)
{
    errno = ENOTTY;
    return -1;
}

TEST_F(Port, RefusedTerminalSettingsCloseThePortAgain)
{
    struct row {
        bool get;
        const char *line;
    } rows[] = {{true, "tcgetattr failed! errno[25]"}, {false, "tcsetattr failed! errno[22]"}};
    for (const row &r : rows) {
        reset_process_state();
        if (r.get)
            serial_sys_tcgetattr = refuse_get;
        else
            serial_sys_tcsetattr = refuse_attr;
        const std::string &p = modem.slave_path;
        serial_port_name = strdup(p.c_str());
        console_capture console;
        EXPECT_EQ(-1, serial_find_and_open());
        EXPECT_NE(std::string::npos,
                  console.text().find("port[" + p + "] " + r.line + "\r\nfailed to open serial port <" +
                                      p + "> !\r\n"));
        EXPECT_EQ(-1, serial_fd.load());
        EXPECT_EQ(0, serial_opened.load());
        EXPECT_EQ(nullptr, serial_port_name.load());
    }
}

TEST_F(Port, NamedPortMissingOrTooLong)
{
    struct row {
        std::string name;
        const char *line;
    } rows[] = {
        {"/nonexistent/ttyUSB0", "no port found at </nonexistent/ttyUSB0>! errno[2]\r\n"},
        {"/" + std::string(1023, 'p'), "port name too long (1024 characters, at most 1023)!\r\n"},
    };
    for (const row &r : rows) {
        serial_port_name = strdup(r.name.c_str());
        console_capture console;
        EXPECT_EQ(-1, serial_find_and_open());
        EXPECT_EQ(r.line, console.text());
        EXPECT_EQ(-1, serial_fd.load());
        free(serial_port_name.exchange(nullptr));
    }
}

TEST_F(Port, HungUpPortIsNoticed)
{
    EXPECT_EQ(1, serial_port_ready(modem.slave_path.c_str()));
    open_named(modem.slave_path);
    EXPECT_EQ(1, serial_port_alive());
    // Its lock is held now, as another capture's would be.
    EXPECT_EQ(-1, serial_port_ready(modem.slave_path.c_str()));
    close(modem.master);
    modem.master = -1;
    EXPECT_EQ(0, serial_port_alive());
    serial_close();
    EXPECT_EQ(0, serial_port_alive());
    EXPECT_EQ(0, serial_port_ready("/nonexistent/port"));
    temp_dir dir;
    EXPECT_EQ(0, serial_port_ready(dir.path.c_str())); // there, but no port
    EXPECT_EQ(0, serial_port_ready("/dev/null"));      // a device, but no tty
}

// The AT port is set on a descriptor of its own: reads that return at once,
// everything else as the port had it, and what was waiting discarded. Where
// its settings cannot be read, they stay as they are.
TEST_F(Port, AtPortReadsReturnAtOnceTheRestStays)
{
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "settings refused" : "settings read");
        reset_process_state();
        struct termios t;
        ASSERT_EQ(0, tcgetattr(modem.slave, &t));
        t.c_lflag |= ICANON | ECHO | ISIG;
        t.c_iflag |= ICRNL;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 5;
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        ASSERT_EQ(0, tcsetattr(modem.slave, TCSANOW, &t));
        modem.send({'O', 'K', '\n'});
        ASSERT_TRUE(wait_for([&] { return modem.unread() > 0; }));
        if (refused)
            serial_sys_tcgetattr = refuse_get;
        int fd = open(modem.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        serial_set_quick_reads(fd);
        close(fd);
        struct termios after;
        ASSERT_EQ(0, tcgetattr(modem.slave, &after));
        EXPECT_EQ(refused ? t.c_lflag : 0u, after.c_lflag);
        EXPECT_EQ(refused ? 1 : 0, after.c_cc[VMIN]);
        EXPECT_EQ(refused ? 5 : 0, after.c_cc[VTIME]);
        EXPECT_EQ(t.c_iflag, after.c_iflag);
        EXPECT_EQ(t.c_cflag, after.c_cflag);
        EXPECT_EQ((speed_t)B9600, cfgetispeed(&after));
        EXPECT_EQ(0, modem.unread());
    }
}

// The port opened again after the modem came back keeps what the modem sent
// by then when the line passed it untouched; bytes a line in canonical mode
// took in may have lost characters to its editing, and are discarded and
// counted instead.
TEST(PortReopen, KeepsWhatCameUntouchedAndCountsTheRest)
{
    const std::string sent = "\x7e\x10\x20 first frames\x7e\n";
    for (bool cooked : {false, true}) {
        SCOPED_TRACE(cooked ? "canonical line" : "raw line");
        reset_process_state();
        pty_pair modem;
        struct termios t;
        ASSERT_EQ(0, tcgetattr(modem.slave, &t));
        if (cooked)
            t.c_lflag |= ICANON | ISIG | IEXTEN;
        else
            cfmakeraw(&t);
        ASSERT_EQ(0, tcsetattr(modem.slave, TCSANOW, &t));
        ASSERT_EQ((ssize_t)sent.size(), write(modem.master, sent.data(), sent.size()));
        ASSERT_TRUE(wait_for([&] { return modem.unread() == (int)sent.size(); }, 10000));
        serial_port_name = strdup(modem.slave_path.c_str());
        {
            console_capture console;
            ASSERT_EQ(0, serial_reopen());
        }
        std::string got(64, 0);
        int32_t n = serial_read(&got[0], (int32_t)got.size());
        got.resize(n > 0 ? (size_t)n : 0);
        EXPECT_EQ(cooked ? "" : sent, got);
        EXPECT_EQ(cooked ? sent.size() : 0u, serial_take_discarded());
        EXPECT_EQ(0u, serial_take_discarded());
        serial_close();
    }
    reset_process_state();
}

// A full port whose line was not raw: only what the line discipline took in
// went through its old settings; the rest waits behind it and is taken in
// raw. Every byte is either read or counted, none dropped unsaid.
TEST(PortReopen, FullPortIsReadOrCountedToTheLastByte)
{
    reset_process_state();
    pty_pair modem;
    struct termios t;
    ASSERT_EQ(0, tcgetattr(modem.slave, &t));
    cfmakeraw(&t);
    t.c_iflag |= ICRNL; // a line that translates
    ASSERT_EQ(0, tcsetattr(modem.slave, TCSANOW, &t));
    fcntl(modem.master, F_SETFL, fcntl(modem.master, F_GETFL) | O_NONBLOCK);
    const std::string block(1024, 'x');
    size_t written = 0;
    for (ssize_t n; (n = write(modem.master, block.data(), block.size())) > 0;)
        written += (size_t)n;
    ASSERT_GT(written, 4096u);
    ASSERT_TRUE(wait_for([&] { return modem.unread() > 0; }));
    serial_port_name = strdup(modem.slave_path.c_str());
    {
        console_capture console;
        ASSERT_EQ(0, serial_reopen());
    }
    uint64_t discarded = serial_take_discarded();
    EXPECT_GT(discarded, 0u);
    size_t after = 0;
    std::string got(65536, 0);
    EXPECT_TRUE(wait_for([&] {
        int32_t n = serial_read(&got[0], (int32_t)got.size());
        after += n > 0 ? (size_t)n : 0;
        return discarded + after >= written;
    }, 20000));
    EXPECT_EQ(written, discarded + after);
    serial_close();
    reset_process_state();
}
