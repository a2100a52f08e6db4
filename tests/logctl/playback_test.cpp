/*
 * Plays configuration files through play_config_script and compares three things with expected
 * values: the frames handed to the port, the console text and the result. The fixture points
 * serial_sys_write at a recorder, and play() writes the file, runs it and returns what was
 * printed, while the frames collect in a list shared by the tests. That list grows from one play()
 * to the next, so a test that plays several files clears it in between. Other tests swap in a
 * failing allocator or a stalling write, and one calls wait_diag_response directly on a socket put
 * in the port's place.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "capture/capture.h"
#include "harness/port_fixture.h"
#include "hdlc/hdlc.h"
#include "logctl/answers.h"
#include "logctl/logctl.h"

// Every write to the port, as one entry each. Nothing reaches the modem side,
// so a large frame cannot fill the pseudo-terminal and stall the test.
static std::vector<std::vector<unsigned char>> writes;
static ssize_t recording_write(int, const void *buf, size_t len)
{
    // Reporting the full length makes the write look complete, so a caller that loops over short
    // writes does not come back for the same frame and add a second entry.
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    writes.emplace_back(p, p + len);
    return (ssize_t)len;
}

struct Playback : port_fixture {
    void SetUp() override
    {
        // A fatal failure in the base SetUp leaves only that function; the macro makes this one
        // return too, before the hooks are set for a port that is not ready.
        ASSERT_NO_FATAL_FAILURE(port_fixture::SetUp());
        serial_sys_write = recording_write;
        writes.clear();
        // Nothing answers here: no wait for answers at the end.
        logctl_answer_wait_ms = 0;
        snprintf(activity_log_path, sizeof activity_log_path, "%s/activity", dir.path.c_str());
    }
    // Each call overwrites the same file and captures its own console text. The result is checked
    // with EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    std::string play(const std::string &content, int32_t expect = 0)
    {
        std::string path = dir.path + "/cfg";
        write_file(path, content);
        console_capture console;
        EXPECT_EQ(expect, play_config_script(path.c_str()));
        return console.text();
    }
};

typedef std::vector<std::vector<unsigned char>> frames;
static const std::vector<unsigned char> stop4 = {0x4b, 0x04, 0x0e, 0x00, 0x0d, 0xd3, 0x7e};

TEST_F(Playback, Scripts)
{
    // The hex digits pair up across line ends: "4b 0" and "4 0e" give 4b 04 0e. A "pkt rsp" sends
    // the block and keeps it, so a second one sends it again, while "pkt req" starts afresh, even
    // on a line that also holds "pkt rsp": 7e is discarded there and only 60 goes out. "PKT REQ"
    // is no keyword and adds no bytes. The row with a zero byte passes its length, 26, since the
    // string would otherwise end at the zero.
    struct row {
        const char *name;
        std::string script;
        frames sent;
    } rows[] = {
        {"one request", "--\npkt req\n4b 04 0e 00\n0d d3 7e\npkt rsp\n", {stop4}},
        {"CR LF", "--\r\npkt req\r\n4b 04 0e 00\r\n0d d3 7e\r\npkt rsp\r\n", {stop4}},
        {"split pair", "--\npkt req\n4b 0\n4 0e 00 0d d3 7e\npkt rsp\n", {stop4}},
        {"end then rsp", "--\npkt req\n4b 04 0e 00 0d d3 7e\npkt end\npkt rsp\n", {stop4}},
        {"two rsp", "--\npkt req\n4b 04 0e 00 0d d3 7e\npkt rsp\npkt rsp\n", {stop4, stop4}},
        {"rsp first", "--\npkt rsp\n4b 04\n", {}},
        {"upper case", "--\npkt req\n4b04\nPKT REQ\n7e\npkt rsp\n", {bytes_of({0x4b, 0x04, 0x7e})}},
        {"keyword in first line", "-- pkt req\n7e 7e\npkt rsp", {bytes_of({0x7e, 0x7e})}},
        {"rsp and req", "--\npkt req\n7e\npkt rsp pkt req\n60\npkt rsp\n", {bytes_of({0x60})}},
        {"no line feed at end", "--\npkt req\n7e\npkt rsp", {bytes_of({0x7e})}},
        {"CR as last byte", "--\npkt req\n7e\npkt rsp\r", {}},
        {"block left open", "--\npkt req\n7e\n", {}},
        {"comment lines", "-- x\n7e\npkt req\n-- 60\npkt rsp\n11 22\n", {bytes_of({0x60})}},
        {"zero hides the rest", std::string("--\npkt req\n60\0 7e\npkt rsp\n", 26), {bytes_of({0x60})}},
    };
    for (const row &r : rows) {
        writes.clear();
        play(r.script);
        EXPECT_EQ(r.sent, writes) << r.name;
    }
}

TEST_F(Playback, RawFrames)
{
    // A file that does not begin with "--" is cut at each 7e, and the flag counts towards the
    // length. The first row holds pieces of one, four and three bytes, and only the four-byte one
    // is sent. The last row shows that a short frame carries nothing over from the longer one
    // before it.
    struct row {
        const char *name;
        std::string file;
        frames sent;
    } rows[] = {
        {"short frames dropped", "\x7e\x01\x02\x03\x7e\x04\x05\x7e",
         {bytes_of({0x01, 0x02, 0x03, 0x7e})}},
        {"bytes after the last flag", "\x01\x02\x03\x7e\x09\x09\x09\x09", {bytes_of({1, 2, 3, 0x7e})}},
        {"no flag at all", "\x01\x02\x03\x04", {}},
        {"single dash", "-", {}},
        {"long then short", "\x11\x12\x13\x14\x15\x16\x7e\x21\x22\x23\x7e",
         {bytes_of({0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x7e}), bytes_of({0x21, 0x22, 0x23, 0x7e})}},
    };
    for (const row &r : rows) {
        writes.clear();
        play(r.file);
        EXPECT_EQ(r.sent, writes) << r.name;
    }
}

TEST_F(Playback, ConsoleFrame)
{
    std::string path = dir.path + "/cfg";
    // The whole text is compared, so an extra or missing line fails too. The size is the file's
    // four bytes, and the one request counts as unanswered because nothing replies.
    EXPECT_EQ("++++++++++++++++++++++++++++++++++++++++++\r\nconfig file <" + path +
                  ">, size<4>\r\n------------------------------------------\r\n"
                  "configuration: 1 requests, 0 answered, 0 rejected, 1 unanswered\r\n",
              play("\x01\x02\x03\x7e"));
}

TEST_F(Playback, Oversized)
{
    // Requests that do not fit are dropped whole; what follows still plays.
    std::string big_script = "--\npkt req\n" + std::string(300000, 'a') + "\n" +
                             std::string(300000, 'b') + "\npkt rsp\npkt req\n7e\npkt rsp\n";
    // Each line of 300000 characters fits by itself; only their sum, 600000, passes the limit of
    // 524287. This keeps the case apart from the single overlong line, which ends the playback.
    std::string out = play(big_script);
    EXPECT_NE(std::string::npos, out.find("request longer than 524287 characters, not sent"));
    EXPECT_EQ(frames({bytes_of({0x7e})}), writes);

    writes.clear();
    // The longest frame that is still sent, closing flag included. Three times 174762 is 524286,
    // just within 524287, while one byte more gives 524289.
    std::string big_frame(174762, '\x11');
    big_frame.back() = '\x7e';
    std::string too_big(174763, '\x22');
    too_big.back() = '\x7e';
    out = play(big_frame + too_big + "\x01\x02\x03\x7e");
    EXPECT_NE(std::string::npos, out.find("frame longer than 174762 bytes, not sent"));
    // Fatal, because the next checks index both entries.
    ASSERT_EQ(2u, writes.size());
    EXPECT_EQ(174762u, writes[0].size());
    EXPECT_EQ(bytes_of({1, 2, 3, 0x7e}), writes[1]);
}

TEST_F(Playback, LineLimitEndsThePlayback)
{
    // The last "pkt rsp" would send 7e a second time if the playback went on, so a single entry
    // proves that it stopped. The result is still 0.
    std::string script = "--\npkt req\n7e\npkt rsp\n" + std::string(524288, 'c') + "\npkt rsp\n";
    play(script);
    EXPECT_EQ(frames({bytes_of({0x7e})}), writes);
}

TEST_F(Playback, UnreadableFiles)
{
    std::string missing = dir.path + "/missing";
    console_capture console;
    // Called directly, since play() would first create the file.
    EXPECT_EQ(-1, play_config_script(missing.c_str()));
    EXPECT_EQ("read configuration file <" + missing + "> failed, errno(2)!\r\n", console.text());
    EXPECT_EQ("get configuration file size failed, size(0)!\r\n", play("", -1));
}

static int allocations, fail_at;
static void *failing_malloc(size_t len)
{
    // Counts from 1: with fail_at at 2 the first call gets memory, the second fails and later ones
    // succeed again.
    if (++allocations != fail_at)
        return malloc(len);
    errno = ENOMEM;
    return nullptr;
}

TEST_F(Playback, EachAllocationFailure)
{
    const char *lines[] = {
        "malloc (4) bytes buffer for configuration file failed! errno[12]\r\n",
        "malloc (524288) bytes buffer for requst package failed! errno[12]\r\n",
        "malloc (524288) bytes buffer for requst package line failed! errno[12]\r\n",
        "malloc (524288) bytes buffer for response package line failed! errno[12]\r\n",
    };
    logctl_sys_malloc = failing_malloc;
    // The messages stand in the order of the allocations, so row i belongs to failure i + 1. The
    // list of writes is not cleared between rows: it must stay empty throughout, as nothing may be
    // sent before all four buffers exist.
    for (int i = 0; i < 4; i++) {
        allocations = 0;
        fail_at = i + 1;
        EXPECT_EQ(lines[i], play("\x01\x02\x03\x7e", -1));
        EXPECT_TRUE(writes.empty());
    }
}

// A port whose writes give up with ETIMEDOUT from the `stall_from`-th on, as
// serial_write_all does when the modem stopped reading.
static int stall_from, write_calls;
static ssize_t stalling_write(int fd, const void *buf, size_t len)
{
    // With stall_from at 2 the first call is recorded and the second gives up. The calls that fail
    // are counted as well, which lets the test see a further attempt.
    if (++write_calls < stall_from)
        return recording_write(fd, buf, len);
    errno = ETIMEDOUT;
    return -1;
}

// After a write gave up nothing more is tried; a modem that took nothing is
// no start, one that took some goes on with the loss said.
TEST_F(Playback, StalledModemEndsTheSending)
{
    // Four requests are played. A stall at the second write leaves one written and three unsent,
    // with result 0; a stall at the first gives -1, and `returned` changes only the message. Five
    // lies beyond the last request, so that row never stalls.
    struct row {
        int stall_from;
        bool returned; // the playback of a modem that came back: the log runs
        int32_t result;
        size_t written;
        const char *line;
    } rows[] = {
        {1, false, -1, 0, "modem took no request, errno(110): log not started\r\n"},
        {1, true, -1, 0, "modem came back but took no request, errno(110): tried again in a second\r\n"},
        {2, false, 0, 1, "modem stopped taking requests, errno(110): 3 of 4 not sent\r\n"},
        {4, false, 0, 3, "modem stopped taking requests, errno(110): 1 of 4 not sent\r\n"},
        {5, false, 0, 4, nullptr},
    };
    const std::string script = "--\npkt req\n60 7e\npkt rsp\npkt req\n61 7e\npkt rsp\n"
                               "pkt req\n62 7e\npkt rsp\npkt req\n63 7e\npkt rsp\n";
    serial_sys_write = stalling_write;
    for (const row &r : rows) {
        SCOPED_TRACE(r.stall_from);
        writes.clear();
        write_calls = 0;
        stall_from = r.stall_from;
        capture_port_waiting = r.returned;
        std::string out = play(script, r.result);
        // Put back at once so that the flag does not reach beyond this playback.
        capture_port_waiting = 0;
        EXPECT_EQ(r.written, writes.size());
        // One write per request tried: none after the one that gave up.
        EXPECT_EQ(std::min(r.stall_from, 4), write_calls);
        if (r.line)
            EXPECT_NE(std::string::npos, out.find(r.line)) << out;
        else
            EXPECT_EQ(std::string::npos, out.find("modem")) << out;
    }
}

// The wait for a reply ends with the first read that brings a flag, and no
// read comes after it. The port here is a packet socket in place of the
// pseudo-terminal, so that each read takes exactly one of the modem's writes
// and what the wait left unread can be told apart.
TEST_F(Playback, ReplyEndsTheWait)
{
    struct row {
        const char *name;
        std::vector<std::string> writes;
        std::string unread;
    } rows[] = {
        {"reply at once", {std::string("\x01\x7e", 2), "later"}, "later"},
        {"reply after a piece", {"\x01", std::string("\x02\x7e", 2), "later"}, "later"},
        {"flag inside the read", {std::string("\x01\x7e\x02", 3), "later"}, "later"},
    };
    for (const row &r : rows) {
        int modem_end[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, modem_end));
        // dup2 puts the socket under the port's own descriptor number, closing what was there, so
        // the code under test reads it through serial_fd unchanged.
        ASSERT_EQ(serial_fd.load(), dup2(modem_end[0], serial_fd));
        close(modem_end[0]);
        for (const std::string &w : r.writes)
            ASSERT_EQ((ssize_t)w.size(), write(modem_end[1], w.data(), w.size()));
        // wait_diag_response is given no length, so the buffer has to be large enough by
        // agreement; this is the size that playback allocates for its own.
        unsigned char *buf = static_cast<unsigned char *>(malloc(524288));
        console_capture console;
        wait_diag_response(buf);
        free(buf);
        char rest[64];
        // The socket does not block, so if the wait had taken "later" as well, this read would
        // fail and compare as empty instead of hanging the test.
        ssize_t n = read(serial_fd, rest, sizeof rest);
        EXPECT_EQ(r.unread, std::string(rest, n > 0 ? (size_t)n : 0)) << r.name;
        EXPECT_EQ("", console.text()) << r.name;
        close(modem_end[1]);
    }
}

TEST_F(Playback, SampleConfigurationSendsGoodFrames)
{
    console_capture console;
    ASSERT_EQ(0, play_config_script(DIAGLOG_SOURCE_DIR "/config/sample.cfg"));
    ASSERT_EQ(5u, writes.size());
    for (const auto &w : writes) {
        std::vector<uint8_t> payload;
        // The closing flag is checked here and then left out of the length given to the decoder.
        ASSERT_EQ(0x7e, w.back());
        EXPECT_EQ(HDLC_OK, hdlc_decode(w.data(), w.size() - 1, payload));
    }
}
