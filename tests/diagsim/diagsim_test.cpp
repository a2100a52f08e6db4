#include <gtest/gtest.h>

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/stream_match.h"
#include "hdlc/hdlc.h"

enum { LONG_MS = 30000 };

static uint64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

static void start(sim_proc &sim, const std::vector<std::string> &args)
{
    std::string error;
    ASSERT_TRUE(start_sim(sim, DIAGSIM_BIN, args, &error)) << error;
}

// Ends diagsim with SIGTERM and returns its summary.
static sim_summary stop(sim_proc &sim)
{
    sim_summary s;
    sim.proc.signal(SIGTERM);
    int status = sim.proc.wait_exit(LONG_MS);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(parse_summary(sim.proc.output(), s)) << sim.proc.output();
    return s;
}

static std::string as_text(const std::vector<uint8_t> &b)
{
    return std::string(b.begin(), b.end());
}

static void send(int fd, const std::vector<uint8_t> &bytes)
{
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
}

// Reads `count` whole frames from the slave and decodes them.
static std::vector<std::vector<uint8_t>> read_frames(int fd, size_t count)
{
    std::string got;
    auto flags = [&] { return static_cast<size_t>(std::count(got.begin(), got.end(), '\x7e')); };
    while (flags() < count && read_some(fd, got, LONG_MS)) {
    }
    std::vector<std::vector<uint8_t>> frames;
    EXPECT_EQ(0u, scan_frames(byte_source(got), 0, &frames).bad);
    return frames;
}

static bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(Diagsim, HelpListsEveryOptionWithItsDefault)
{
    child_proc c;
    ASSERT_TRUE(c.start(std::vector<std::string>{DIAGSIM_BIN, "--help"}));
    int status = c.wait_exit(LONG_MS);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    const std::string out = c.output();
    const char *const rows[][2] = {
        {"--link PATH", "(none)"}, {"--at ", "(off)"}, {"--at-link PATH", "(none)"},
        {"--at-mode MODE", "(now)"}, {"--record FILE", "(none)"}, {"--copy FILE", "(none)"},
        {"--copy-all FILE", "(none)"}, {"--nonblock", "(off)"}, {"--reply-delay-ms N", "(0)"}, {"--no-reply", "(off)"}, {"--stream-now", "(off)"},
        {"--stream-delay-ms N", "(200)"}, {"--seed N", "(1)"}, {"--rate N", "(0)"},
        {"--total N", "(0)"}, {"--exit-when-done", "(off)"}, {"--vanish-after-bytes N", "(0 = never)"},
        {"--vanish-after-ms N", "(0 = never)"}, {"--vanish-count N", "(1)"},
        {"--return-after-ms N", "(never)"}, {"--duration-ms N", "(0)"},
        {"--no-read-after N", "(never)"}, {"--clock", "(off: a counter)"}, {"--gap-after-bytes N", "(never)"},
        {"--gap-ms N", "(30000)"}, {"--reset-after-bytes N", "(never)"}, {"--help", "this text"},
    };
    for (const auto &r : rows) {
        size_t at = out.find(std::string("  ") + r[0]);
        ASSERT_NE(std::string::npos, at) << r[0];
        std::string line = out.substr(at, out.find('\n', at) - at);
        EXPECT_NE(std::string::npos, line.find(r[1])) << line;
    }
}

TEST(Diagsim, RefusesBadOptions)
{
    const std::vector<std::string> rows[] = {
        {"--bogus"}, {"--total", "31"}, {"--rate", "fast"}, {"--at-mode", "sometimes"}, {"stray"},
        {"--nonblock"}, {"--nonblock", "--rate", "0"},
    };
    for (const auto &args : rows) {
        spawn_options o;
        o.argv = {DIAGSIM_BIN};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        child_proc c;
        ASSERT_TRUE(c.start(o));
        int status = c.wait_exit(LONG_MS);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << args[0];
        EXPECT_NE(std::string::npos, c.output().find("usage:")) << args[0];
    }
}

// The five stop requests arrive as good frames and are echoed; broken frames
// are recorded as such and answered with "bad packet" and the bytes sent.
TEST(Diagsim, RecordsAndAnswersRequests)
{
    temp_dir dir;
    sim_proc sim;
    ASSERT_NO_FATAL_FAILURE(start(sim, {"--record", dir.file("rec")}));
    int fd = open_tty_raw(sim.diag);
    ASSERT_GE(fd, 0);
    for (const char *p : stop_packet_hex)
        ASSERT_NO_FATAL_FAILURE(send(fd, hex_bytes(p)));
    std::vector<record_frame> rec = wait_record(dir.file("rec"), 5, LONG_MS);
    ASSERT_EQ(5u, rec.size());
    std::vector<std::vector<uint8_t>> replies = read_frames(fd, 5);
    ASSERT_EQ(5u, replies.size());
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ("ok", rec[i].status) << i;
        EXPECT_EQ(hex_bytes(stop_packet_hex[i]), rec[i].raw) << i;
        std::vector<uint8_t> request;
        ASSERT_EQ(HDLC_OK, hdlc_decode(rec[i].raw.data(), rec[i].raw.size() - 1, request));
        EXPECT_EQ(request, replies[i]) << i;
    }
    const char *const bad[][2] = {
        {"60 00 12 6b 7e", "bad_fcs"},
        {"60 7d 01 12 6a 7e", "bad_escape"},
        {"12 7e", "short"},
    };
    for (const auto &b : bad) {
        std::vector<uint8_t> raw = hex_bytes(b[0]);
        ASSERT_NO_FATAL_FAILURE(send(fd, raw));
        rec = wait_record(dir.file("rec"), rec.size() + 1, LONG_MS);
        EXPECT_EQ(b[1], rec.back().status) << b[0];
        EXPECT_EQ(raw, rec.back().raw) << b[0];
        std::vector<std::vector<uint8_t>> reply = read_frames(fd, 1);
        ASSERT_EQ(1u, reply.size()) << b[0];
        std::vector<uint8_t> expect = {0x13};
        expect.insert(expect.end(), raw.begin(), raw.end() - 1);
        EXPECT_EQ(expect, reply[0]) << b[0];
    }
    close(fd);
    sim_summary s = stop(sim);
    EXPECT_EQ(8u, s.frames);
    EXPECT_EQ(3u, s.bad);
    EXPECT_EQ(0u, s.streamed);
}

TEST(Diagsim, ReplyDelayAndNoReply)
{
    struct row {
        std::vector<std::string> args;
        bool replies;
        uint64_t min_ms;
    } rows[] = {
        {{}, true, 0},
        {{"--reply-delay-ms", "400"}, true, 400},
        {{"--no-reply"}, false, 0},
    };
    const std::vector<uint8_t> request = hex_bytes(stop_packet_hex[3]);
    for (const row &r : rows) {
        sim_proc sim;
        ASSERT_NO_FATAL_FAILURE(start(sim, r.args));
        int fd = open_tty_raw(sim.diag);
        ASSERT_GE(fd, 0);
        uint64_t sent = now_ms();
        ASSERT_NO_FATAL_FAILURE(send(fd, request));
        std::string got;
        bool came = read_until(fd, got, as_text(request), r.replies ? LONG_MS : 1500);
        EXPECT_EQ(r.replies, came) << r.min_ms;
        if (r.replies)
            EXPECT_GE(now_ms() - sent, r.min_ms);
        else
            EXPECT_EQ("", got);
        close(fd);
        EXPECT_EQ(1u, stop(sim).frames);
    }
}

// The stream starts after the first request, switches off with an "off"
// request on a frame boundary. The copy holds exactly what went out from
// the stream's start on: the stream and the off request's echo, not the
// echo of the request that came before; the full copy holds all of it, and
// the summary tells its replies from its stream.
TEST(Diagsim, StreamFollowsRequestsAndCopyMatches)
{
    temp_dir dir;
    sim_proc sim;
    ASSERT_NO_FATAL_FAILURE(start(sim, {"--stream-delay-ms", "300", "--copy", dir.file("copy"),
                                        "--copy-all", dir.file("all")}));
    int fd = open_tty_raw(sim.diag);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> on = framed({0x0C});
    const std::vector<uint8_t> off = hex_bytes(stop_packet_hex[0]);
    ASSERT_NO_FATAL_FAILURE(send(fd, on));
    ASSERT_TRUE(sim.proc.wait_output("streaming\n", LONG_MS));
    std::string got;
    ASSERT_TRUE(read_size(fd, got, on.size() + 100000, LONG_MS));
    ASSERT_NO_FATAL_FAILURE(send(fd, off));
    ASSERT_TRUE(sim.proc.wait_output("stream stopped\n", LONG_MS));
    // The echo of the off request is the last thing sent.
    while (!ends_with(got, as_text(off)))
        ASSERT_TRUE(read_some(fd, got, LONG_MS));
    close(fd);
    sim_summary s = stop(sim);
    std::string copy;
    ASSERT_TRUE(read_file(dir.file("copy"), copy));
    EXPECT_EQ(as_text(on), got.substr(0, on.size()));
    EXPECT_TRUE(copy == got.substr(on.size())) << copy.size() << " " << got.size();
    EXPECT_EQ(copy.size() - off.size(), s.streamed);
    std::string all;
    ASSERT_TRUE(read_file(dir.file("all"), all));
    EXPECT_TRUE(all == got) << all.size() << " " << got.size();
    EXPECT_EQ(on.size() + off.size(), s.sent_replies);
    EXPECT_EQ(s.streamed, s.sent_stream);
    EXPECT_EQ(got.size(), s.sent);
    EXPECT_EQ(-1, s.dropped);
}

TEST(Diagsim, AtModes)
{
    const std::string full = "\r\n+CREG: 0,1\r\n\r\nOK\r\n";
    struct row {
        const char *mode;
        std::string reply;  // all that arrives
        bool has_ok;
        uint64_t min_ms;    // the reply is complete no earlier than this
    } rows[] = {
        {"now", full, true, 0},
        {"split", full, true, 50},
        {"late", full, true, 1200},
        {"nook", "\r\n+CREG: 0,1\r\n", false, 0},
        {"never", "", false, 0},
    };
    for (const row &r : rows) {
        sim_proc sim;
        ASSERT_NO_FATAL_FAILURE(start(sim, {"--at", "--at-mode", r.mode}));
        ASSERT_FALSE(sim.at.empty());
        int fd = open_tty_raw(sim.at);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(8, write(fd, "at+creg?", 8));
        uint64_t sent = now_ms();
        ASSERT_EQ(1, write(fd, "\r", 1));
        std::string got;
        if (r.has_ok) {
            EXPECT_TRUE(read_until(fd, got, "OK\r\n", LONG_MS)) << r.mode;
            EXPECT_GE(now_ms() - sent, r.min_ms) << r.mode;
        } else {
            read_until(fd, got, "OK", 2000);  // nothing more is coming
        }
        EXPECT_EQ(r.reply, got) << r.mode;
        close(fd);
        EXPECT_EQ(1u, stop(sim).at) << r.mode;
    }
}

static std::string link_target(const std::string &link)
{
    char buf[PATH_MAX];
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    return n < 0 ? "" : std::string(buf, n);
}

// Links point at the slaves while diagsim runs (a stale link is replaced)
// and are gone after it; a path that is not a link is left alone.
TEST(Diagsim, LinksComeAndGo)
{
    temp_dir dir;
    const std::string usb0 = dir.file("ttyUSB0"), usb2 = dir.file("ttyUSB2");
    ASSERT_EQ(0, symlink("/nonexistent", usb0.c_str()));
    {
        sim_proc sim;
        ASSERT_NO_FATAL_FAILURE(start(sim, {"--link", usb0, "--at-link", usb2}));
        EXPECT_EQ(sim.diag, link_target(usb0));
        EXPECT_EQ(sim.at, link_target(usb2));
        stop(sim);
    }
    struct stat st;
    EXPECT_NE(0, lstat(usb0.c_str(), &st));
    EXPECT_NE(0, lstat(usb2.c_str(), &st));
    ASSERT_TRUE(write_file(usb0, "keep"));
    child_proc c;
    ASSERT_TRUE(c.start(std::vector<std::string>{DIAGSIM_BIN, "--link", usb0}));
    int status = c.wait_exit(LONG_MS);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.output();
    std::string kept;
    EXPECT_TRUE(read_file(usb0, kept));
    EXPECT_EQ("keep", kept);
}

// Gone after its time or its bytes: the link goes, and a reader that had the
// slave open meets its end. On time, never sooner than said (the test may
// come too late to open the slave, so it holds none then).
TEST(Diagsim, VanishesLikeAnUnpluggedModem)
{
    struct row {
        std::vector<std::string> args;
        bool reader;
        uint64_t min_ms;
    } rows[] = {
        {{"--vanish-after-ms", "200"}, false, 200},
        {{"--stream-now", "--vanish-after-bytes", "5000"}, true, 0},
    };
    for (const row &r : rows) {
        temp_dir dir;
        const std::string link = dir.file("ttyUSB0");
        std::vector<std::string> args = {"--link", link};
        args.insert(args.end(), r.args.begin(), r.args.end());
        sim_proc sim;
        uint64_t began = now_ms();
        ASSERT_NO_FATAL_FAILURE(start(sim, args));
        int fd = r.reader ? open_tty_raw(link) : -1;
        ASSERT_TRUE(fd >= 0 || !r.reader);
        std::string got;
        while (fd >= 0 && read_some(fd, got, LONG_MS)) {
        }  // to the end, not a time-out: see the read below
        ASSERT_TRUE(sim.proc.wait_output("vanished\n", LONG_MS));
        EXPECT_GE(now_ms() - began, r.min_ms);
        struct stat st;
        EXPECT_NE(0, lstat(link.c_str(), &st));
        if (fd >= 0) {
            EXPECT_EQ(5000u, got.size());
            EXPECT_EQ(0, read(fd, &st, 1));
            close(fd);
        }
        stop(sim);
    }
}

// Reads the slave behind `link` until `size` bytes or its end.
static std::string read_appearance(const std::string &link, size_t size)
{
    std::string got;
    int fd = open_tty_raw(link);
    EXPECT_GE(fd, 0) << link;
    if (fd >= 0) {
        read_size(fd, got, size, LONG_MS);
        close(fd);
    }
    return got;
}

// After exactly the given stream bytes, once they are read, the interface
// vanishes; it comes back behind the same link on a fresh pty and streams
// the rest, and the copy runs on across both.
TEST(Diagsim, ReturnsBehindTheSameLink)
{
    temp_dir dir;
    const std::string link = dir.file("ttyUSB0");
    sim_proc sim;
    ASSERT_NO_FATAL_FAILURE(start(sim, {"--link", link, "--stream-now", "--total", "120000",
                                        "--vanish-after-bytes", "50000", "--return-after-ms", "300",
                                        "--copy", dir.file("copy")}));
    std::string first = read_appearance(link, 50000);
    size_t end = 0;
    ASSERT_TRUE(sim.proc.wait_output("returned ", LONG_MS, 0, &end));
    std::string second_path = sim.proc.output().substr(end);
    second_path = second_path.substr(0, second_path.find('\n'));
    EXPECT_EQ(second_path, link_target(link));
    std::string second = read_appearance(link, 70000);
    ASSERT_TRUE(sim.proc.wait_output("done 120000\n", LONG_MS));
    sim_summary s = stop(sim);
    std::string copy;
    ASSERT_TRUE(read_file(dir.file("copy"), copy));
    ASSERT_EQ(120000u, copy.size());
    EXPECT_EQ(120000u, s.streamed);
    EXPECT_TRUE(copy.substr(0, 50000) == first) << first.size();
    EXPECT_TRUE(!first.empty() && first.back() == '\x7e');  // on a frame boundary
    EXPECT_TRUE(copy.substr(50000) == second) << second.size();
}

// The modem's time of every log record in `stream`, in seconds (upper 48
// bits of the 8 bytes after length and log code, 1.25 ms steps).
static std::vector<double> record_times(const std::string &stream)
{
    std::vector<std::vector<uint8_t>> frames;
    EXPECT_EQ(0u, scan_frames(byte_source(stream), 0, &frames).bad);
    std::vector<double> times;
    for (const std::vector<uint8_t> &p : frames) {
        if (p.size() < 16 || p[0] != 0x10)
            continue;
        uint64_t raw = 0;
        for (int i = 7; i >= 0; i--)
            raw = raw << 8 | p[8 + i];
        times.push_back((raw >> 16) * 0.00125);
    }
    return times;
}

// --clock: the records carry the modem's time, from 10 s at its appearance,
// running with the stream at --rate; the planted gap jumps it once by 30 s;
// a return (the modem was reset) starts it again at 10 s.
TEST(Diagsim, ClockRunsWithTheStreamJumpsOverTheGapAndRestartsOnReturn)
{
    temp_dir dir;
    const std::string link = dir.file("ttyUSB0");
    sim_proc sim;
    ASSERT_NO_FATAL_FAILURE(start(sim, {"--link", link, "--stream-now", "--total", "120000", "--rate", "1000000",
                                        "--gap-after-bytes", "20000", "--gap-ms", "30000",
                                        "--vanish-after-bytes", "50000", "--return-after-ms", "300"}));
    std::string first = read_appearance(link, 50000);
    ASSERT_TRUE(sim.proc.wait_output("returned ", LONG_MS));
    std::string second = read_appearance(link, 70000);
    stop(sim);
    std::vector<double> a = record_times(first), b = record_times(second);
    ASSERT_GT(a.size(), 20u);
    ASSERT_GT(b.size(), 20u);
    EXPECT_NEAR(10.0, a.front(), 0.003);
    // 50000 bytes at 1 MB/s: 50 ms, and the 30 s gap.
    EXPECT_NEAR(40.05, a.back(), 0.003);
    size_t jumps = 0;
    for (size_t i = 1; i < a.size(); i++) {
        EXPECT_GE(a[i], a[i - 1]) << i;
        if (a[i] - a[i - 1] > 1) {
            jumps++;
            EXPECT_NEAR(30.0, a[i] - a[i - 1], 0.003);
            EXPECT_NEAR(10.02, a[i - 1], 0.003);
        }
    }
    EXPECT_EQ(1u, jumps);
    EXPECT_NEAR(10.0, b.front(), 0.003);
    EXPECT_NEAR(10.07, b.back(), 0.003);
    for (size_t i = 1; i < b.size(); i++)
        EXPECT_GE(b[i], b[i - 1]) << i;
}

// Without --stream-now a returned modem waits for a request again; on each
// appearance the copy starts with the stream, without the echo before it,
// and the full copy with that echo.
TEST(Diagsim, AfterReturningStreamsOnTheNextRequest)
{
    temp_dir dir;
    const std::string link = dir.file("ttyUSB0");
    sim_proc sim;
    ASSERT_NO_FATAL_FAILURE(start(sim, {"--link", link, "--stream-delay-ms", "300", "--vanish-after-bytes",
                                        "20000", "--return-after-ms", "100", "--copy", dir.file("copy"),
                                        "--copy-all", dir.file("all")}));
    size_t end = 0;
    auto request_starts_stream = [&](int fd) {
        ASSERT_GE(fd, 0);
        ASSERT_NO_FATAL_FAILURE(send(fd, framed({0x0C})));
        EXPECT_TRUE(sim.proc.wait_output("streaming\n", LONG_MS, end, &end));
    };
    int fd = open_tty_raw(link);
    ASSERT_NO_FATAL_FAILURE(request_starts_stream(fd));
    std::string got;
    while (read_some(fd, got, LONG_MS)) {
    }  // to the end: the interface went
    close(fd);
    ASSERT_TRUE(sim.proc.wait_output("vanished\n", LONG_MS, end, &end));
    ASSERT_TRUE(sim.proc.wait_output("returned ", LONG_MS, end, &end));
    fd = open_tty_raw(link);
    ASSERT_NO_FATAL_FAILURE(request_starts_stream(fd));
    close(fd);
    sim_summary s = stop(sim);
    EXPECT_EQ(2u, s.frames);
    std::string copy, all;
    ASSERT_TRUE(read_file(dir.file("copy"), copy));
    EXPECT_FALSE(copy.empty());
    EXPECT_EQ(std::string::npos, copy.find(as_text(framed({0x0C}))));
    // The first appearance was read to its end, so it is all there.
    ASSERT_TRUE(read_file(dir.file("all"), all));
    const std::string echo = as_text(framed({0x0C}));
    EXPECT_EQ(0u, got.find(echo));
    EXPECT_EQ(0, all.compare(0, got.size(), got));
    EXPECT_EQ(got.size(), all.find(echo, got.size()));
    EXPECT_EQ(2 * echo.size(), s.sent_replies);
    EXPECT_EQ(all.size(), s.sent);
}

TEST(Diagsim, RateHoldsTheStreamBack)
{
    sim_proc sim;
    uint64_t began = now_ms();
    ASSERT_NO_FATAL_FAILURE(start(sim, {"--stream-now", "--rate", "100000"}));
    int fd = open_tty_raw(sim.diag);
    ASSERT_GE(fd, 0);
    std::string got;
    EXPECT_TRUE(read_size(fd, got, 200000, LONG_MS));
    // 200000 bytes at 100000 B/s, less one frame that may go ahead.
    EXPECT_GE(now_ms() - began, 1900u);
    close(fd);
    stop(sim);
}

// With --nonblock a pty nobody reads never holds the stream back: it goes out
// at its rate, what the pty cannot take is dropped and counted, and the
// reader that comes later finds exactly what the copy says went out.
TEST(Diagsim, NonblockDropsWhatAFullPortCannotTake)
{
    temp_dir dir;
    sim_proc sim;
    const uint64_t total = 1000000;
    ASSERT_NO_FATAL_FAILURE(start(sim, {"--stream-now", "--nonblock", "--rate", "2000000", "--total",
                                        std::to_string(total), "--copy", dir.file("copy")}));
    int fd = open_tty_raw(sim.diag);
    ASSERT_GE(fd, 0);
    // Far more than any pty holds, offered while nothing is read.
    ASSERT_TRUE(sim.proc.wait_output("done " + std::to_string(total) + "\n", LONG_MS)) << sim.proc.output();
    std::string got;
    while (read_some(fd, got, 1000)) {
    }
    close(fd);
    sim_summary s = stop(sim);
    std::string copy;
    ASSERT_TRUE(read_file(dir.file("copy"), copy));
    EXPECT_TRUE(copy == got) << copy.size() << " " << got.size();
    EXPECT_EQ(got.size(), s.streamed);
    ASSERT_GT(s.dropped, 0);
    EXPECT_EQ(total, s.streamed + (uint64_t)s.dropped);
}

// Splits a stream into frames and checks each is a well-formed log record,
// event report or message; returns the number of frames.
static size_t check_stream(const std::string &stream)
{
    std::vector<std::vector<uint8_t>> frames;
    frame_scan scan = scan_frames(byte_source(stream), 0, &frames);
    EXPECT_EQ(0u, scan.bad);
    EXPECT_EQ(0u, scan.rest);
    for (size_t i = 0; i < frames.size(); i++) {
        const std::vector<uint8_t> &p = frames[i];
        if (p.empty())
            continue;
        if (p[0] == 0x10) {
            EXPECT_GE(p.size(), 16u);
            if (p.size() < 16)
                continue;
            EXPECT_EQ(p.size() - 4, static_cast<size_t>(p[2] | p[3] << 8)) << "frame " << i;
            EXPECT_EQ(p.size() - 4, static_cast<size_t>(p[4] | p[5] << 8)) << "frame " << i;
        } else if (p[0] == 0x60) {
            EXPECT_EQ(p.size() - 3, static_cast<size_t>(p[1] | p[2] << 8)) << "frame " << i;
        } else {
            EXPECT_EQ(0x79, p[0]) << "frame " << i;
        }
    }
    return frames.size();
}

// The stream ends exactly on the total, on a frame boundary, and is the same
// for the same seed.
TEST(Diagsim, SeededStreamEndsExactlyOnTheTotal)
{
    struct row {
        const char *seed;
        size_t total;
    } rows[] = {{"1", 32}, {"1", 5000}, {"7", 5000}, {"1", 5000}, {"3", 100000}};
    std::vector<std::string> streams;
    for (const row &r : rows) {
        temp_dir dir;
        sim_proc sim;
        ASSERT_NO_FATAL_FAILURE(start(sim, {"--stream-now", "--seed", r.seed, "--total",
                                            std::to_string(r.total), "--copy", dir.file("copy")}));
        int fd = open_tty_raw(sim.diag);
        ASSERT_GE(fd, 0);
        std::string got;
        EXPECT_TRUE(read_size(fd, got, r.total, LONG_MS));
        EXPECT_TRUE(sim.proc.wait_output("done " + std::to_string(r.total) + "\n", LONG_MS));
        close(fd);
        EXPECT_EQ(r.total, stop(sim).streamed);
        std::string copy;
        ASSERT_TRUE(read_file(dir.file("copy"), copy));
        EXPECT_TRUE(copy == got) << r.total;
        EXPECT_EQ(r.total, copy.size());
        EXPECT_GT(check_stream(copy), 0u);
        streams.push_back(copy);
    }
    EXPECT_EQ(streams[1], streams[3]);
    EXPECT_NE(streams[1], streams[2]);
}

TEST(Diagsim, EndsAfterItsDuration)
{
    temp_dir dir;
    const std::string link = dir.file("ttyUSB0");
    child_proc c;
    ASSERT_TRUE(c.start(std::vector<std::string>{DIAGSIM_BIN, "--duration-ms", "300", "--link", link}));
    int status = c.wait_exit(LONG_MS);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(std::string::npos, c.output().find("frames 0 bad 0 streamed 0 at 0\n"));
    struct stat st;
    EXPECT_NE(0, lstat(link.c_str(), &st));
}
