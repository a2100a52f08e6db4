// The modem's answers to a configuration: which frame answers which request,
// and the lines that say so.
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "harness/inproc.h"
#include "hdlc/hdlc.h"
#include "logctl/answers.h"

// Runs the tracker that pairs a modem's answers with the requests sent to it, and checks the exact
// report it prints. A test writes a conversation as a list of steps, each either a request sent or
// bytes read from the port, and the fixture's run() plays them in order and returns the captured
// console text. Requests go in as hex text of the framed bytes and answers as raw wire bytes, both
// normally built by the same HDLC encoder. The tracker and the log paths are process-wide state,
// so the fixture resets them around each test.
typedef std::vector<uint8_t> bytes;

static bytes framed_bytes(const bytes &payload)
{
    bytes wire;
    hdlc_encode(payload.data(), payload.size(), wire);
    return wire;
}

static std::string hex_of(const bytes &b)
{
    std::string text;
    // Exactly enough for one byte: two digits, a space and the terminating NUL, so 0x4b becomes
    // "4b ".
    char two[4];
    for (uint8_t v : b) {
        snprintf(two, sizeof two, "%02x ", v);
        text += two;
    }
    return text;
}

// A request sent (at `where`), or bytes the port delivered.
struct step {
    // Otherwise the place the report names: a line number when run() gets script as true, a byte
    // offset when false. Zero is a valid offset, so run() tests for >= 0.
    int where;  // -1: `data` was read from the port
    bytes data;
};
static step sent(int where, const bytes &payload) { return {where, framed_bytes(payload)}; }
// Takes wire bytes as they are, without framing them, so a row can deliver half a frame, two
// frames in one read or a wrong check sequence.
static step read_back(const bytes &wire) { return {-1, wire}; }
static bytes cat(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// With the same n, head_of and tail_of cut one frame into two reads that together hold every byte
// once. n must not exceed b.size().
static bytes head_of(const bytes &b, size_t n) { return bytes(b.begin(), b.begin() + n); }
static bytes tail_of(const bytes &b, size_t n) { return bytes(b.begin() + n, b.end()); }

struct Answers : testing::Test {
    temp_dir dir;
    void SetUp() override
    {
        reset_process_state();
        // The activity log is written only beside a base directory held.
        log_base_fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // A new fixture, and so a new directory, is made for each test, which means the activity
        // file does not exist until something writes it.
        snprintf(activity_log_path, sizeof activity_log_path, "%s/activity", dir.path.c_str());
    }
    // Runs before the members are destroyed, so the globals are reset while the directory still
    // exists.
    void TearDown() override { reset_process_state(); }
    std::string run(bool script, const std::vector<step> &steps)
    {
        // Starts the count over. Rows of one table share the process, and their expected totals
        // hold only if nothing is carried over from the row before.
        logctl_answers_begin(script);
        for (const step &s : steps) {
            if (s.where >= 0)
                logctl_answers_sent(s.where, hex_of(s.data).c_str());
            else
                logctl_answers_read(s.data.data(), s.data.size());
        }
        // Capturing starts after the steps, so the returned text is what the report alone prints.
        console_capture console;
        logctl_answers_report();
        return console.text();
    }
};

static const bytes log_mask = {0x73, 0, 0, 0, 3, 0, 0, 0};
static const bytes event_on = {0x60, 1};
static const bytes subsys = {0x4b, 0x04, 0x0e, 0x00};
// A request longer than any buffer of a frame: a modem echoes all of it.
static bytes long_request(uint8_t fill)
{
    // resize() counts these four bytes, so 19996 fill bytes follow. With a fill of 0x7e each of
    // those is escaped to two bytes, which makes the wire form nearly twice as long.
    bytes b = {0x4b, 0x20, 0x01, 0x00};
    b.resize(20000, fill);
    return b;
}

TEST_F(Answers, EachRequestGetsItsOwnAnswer)
{
    struct row {
        const char *name;
        bool script;
        std::vector<step> steps;
        std::string console;
    } rows[] = {
        {"answered", true, {sent(3, log_mask), read_back(framed_bytes(log_mask))},
         "configuration: 1 requests, 1 answered, 0 rejected, 0 unanswered\r\n"},
        {"nothing came", true, {sent(3, log_mask), sent(7, event_on)},
         "configuration: 2 requests, 0 answered, 0 rejected, 2 unanswered\r\n"},
        {"stream frames answer nothing", true,
         {sent(3, log_mask), read_back(framed_bytes({0x10, 0, 1, 2, 3})),
          read_back(framed_bytes({0x79, 1}))},
         "configuration: 1 requests, 0 answered, 0 rejected, 1 unanswered\r\n"},
        {"a frame with a bad check sequence is no answer", true,
         {sent(3, log_mask), read_back({0x73, 0, 0, 0, 3, 0, 0, 0, 0x11, 0x22, 0x7e})},
         "configuration: 1 requests, 0 answered, 0 rejected, 1 unanswered\r\n"},
        {"an answer read before its request was sent is not its answer", true,
         {read_back(framed_bytes(log_mask)), sent(3, log_mask)},
         "configuration: 1 requests, 0 answered, 0 rejected, 1 unanswered\r\n"},
        {"an answer late by a request", true,
         {sent(3, log_mask), sent(8, event_on), read_back(cat(framed_bytes(log_mask), framed_bytes(event_on)))},
         "configuration: 2 requests, 2 answered, 0 rejected, 0 unanswered\r\n"},
        {"an event report is no answer to the event request", true,
         {sent(3, event_on), read_back(framed_bytes({0x60, 0x12, 0x00, 0x01, 0x02})),
          read_back(framed_bytes({0x60}))},
         "configuration: 1 requests, 0 answered, 0 rejected, 1 unanswered\r\n"},
        {"subsystem commands need their id and code", true,
         {sent(2, subsys), read_back(framed_bytes({0x4b, 0x04, 0x0f, 0x00}))},
         "configuration: 1 requests, 0 answered, 0 rejected, 1 unanswered\r\n"},
        {"rejected, each kind", true,
         {sent(4, log_mask), sent(9, event_on), sent(12, subsys),
          read_back(framed_bytes(cat({0x14}, log_mask))), read_back(framed_bytes(cat({0x13}, event_on))),
          read_back(framed_bytes(cat({0x15}, subsys)))},
         "configuration: 3 requests, 0 answered, 3 rejected, 0 unanswered\r\n"
         "request at line 4 rejected: bad parameters (0x14)\r\n"
         "request at line 9 rejected: bad command (0x13)\r\n"
         "request at line 12 rejected: bad length (0x15)\r\n"},
        {"the echo tells which of two alike", true,
         {sent(4, log_mask), sent(9, {0x73, 0, 0, 0, 4}), read_back(framed_bytes({0x14, 0x73, 0, 0, 0, 4})),
          read_back(framed_bytes(log_mask))},
         "configuration: 2 requests, 1 answered, 1 rejected, 0 unanswered\r\n"
         "request at line 9 rejected: bad parameters (0x14)\r\n"},
        {"a frame split over reads, escapes in it", true,
         {sent(5, {0x7d, 0x05, 0x7e}), read_back(head_of(framed_bytes({0x13, 0x7d, 0x05, 0x7e}), 2)),
          read_back(tail_of(framed_bytes({0x13, 0x7d, 0x05, 0x7e}), 2))},
         "configuration: 1 requests, 0 answered, 1 rejected, 0 unanswered\r\n"
         "request at line 5 rejected: bad command (0x13)\r\n"},
        {"a long answer, escapes all through it", true,
         {sent(3, long_request(0x7e)), read_back(framed_bytes(long_request(0x7e)))},
         "configuration: 1 requests, 1 answered, 0 rejected, 0 unanswered\r\n"},
        {"a long rejection", true,
         {sent(3, long_request(0x11)), read_back(framed_bytes(cat({0x15}, long_request(0x11))))},
         "configuration: 1 requests, 0 answered, 1 rejected, 0 unanswered\r\n"
         "request at line 3 rejected: bad length (0x15)\r\n"},
        {"a long frame with a bad check sequence is no answer", true,
         {sent(3, long_request(0x11)), read_back(cat(long_request(0x11), {0x12, 0x34, 0x7e}))},
         "configuration: 1 requests, 0 answered, 0 rejected, 1 unanswered\r\n"},
        {"raw files place requests by offset", false,
         {sent(0, log_mask), sent(13, event_on), read_back(framed_bytes(cat({0x13}, event_on)))},
         "configuration: 2 requests, 0 answered, 1 rejected, 1 unanswered\r\n"
         "request at byte 13 rejected: bad command (0x13)\r\n"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, and the row's name tells which conversation
    // failed.
    for (const row &r : rows)
        EXPECT_EQ(r.console, run(r.script, r.steps)) << r.name;
}

// A frame glued to the bytes of an unfinished one before it is still found.
TEST_F(Answers, FrameAfterNoise)
{
    // The 0x7e after 01 02 ends the noise as a frame of its own, so the real frame starts afresh
    // right behind it in the same read.
    std::vector<step> steps = {sent(3, log_mask), read_back(cat({0x01, 0x02, 0x7e}, framed_bytes(log_mask)))};
    EXPECT_EQ("configuration: 1 requests, 1 answered, 0 rejected, 0 unanswered\r\n", run(true, steps));
    // The summary can still be fetched after the report, here without the console's "\r\n".
    EXPECT_STREQ("configuration: 1 requests, 1 answered, 0 rejected, 0 unanswered", logctl_answers_line());
}

TEST_F(Answers, TenRejectionsShownThenACount)
{
    std::vector<step> steps;
    for (int i = 0; i < 13; i++)
        steps.push_back(sent(10 + i, {0x73, 0, 0, 0, (uint8_t)i}));
    // All requests are outstanding before the first rejection arrives, so only the echoed last
    // byte can pair them.
    for (int i = 0; i < 13; i++)
        steps.push_back(read_back(framed_bytes({0x14, 0x73, 0, 0, 0, (uint8_t)i})));
    std::string expect = "configuration: 13 requests, 0 answered, 13 rejected, 0 unanswered\r\n";
    for (int i = 0; i < 10; i++)
        expect += "request at line " + std::to_string(10 + i) + " rejected: bad parameters (0x14)\r\n";
    expect += "3 more requests rejected\r\n";
    EXPECT_EQ(expect, run(true, steps));
    // The report runs while nothing reads the port: it leaves the activity
    // log alone, and log control writes the same lines there afterwards.
    EXPECT_EQ(-1, access(dir.file("activity").c_str(), F_OK)) << read_file(dir.file("activity"));
    // Works from the results run() left behind, so it has to come before another
    // logctl_answers_begin().
    logctl_answers_to_logs();
    std::string activity = read_file(dir.file("activity"));
    // In the log a line follows a prefix ending in "]: " and closes with a bare "\n", unlike the
    // console's "\r\n".
    EXPECT_NE(std::string::npos, activity.find("]: configuration: 13 requests, 0 answered, 13 rejected, 0 unanswered\n"));
    EXPECT_NE(std::string::npos, activity.find("]: request at line 19 rejected: bad parameters (0x14)\n"));
    EXPECT_NE(std::string::npos, activity.find("]: 3 more requests rejected\n"));
}
