// The start end to end: the configuration reaches the modem, the stream is
// captured from its first byte, a modem that stops reading does not hold the
// start for ever, and a stop asked for while the modem is still being
// configured ends the start cleanly: exit 0, no capture, and a modem that
// took requests is told to stop.
#include "e2e.h"

static std::string script_of(size_t requests, size_t request_bytes)
{
    std::string cfg = "--\n";
    for (size_t i = 0; i < requests; i++) {
        cfg += "pkt req\n";
        for (size_t b = 0; b + 1 < request_bytes; b++)
            cfg += "4b ";
        cfg += "7e\npkt rsp\npkt end\n";
    }
    return cfg;
}

TEST(StartStopped, ByASignalDuringPlayback)
{
    struct row {
        const char *what;
        std::vector<std::string> sim;
        size_t requests, request_bytes;
        bool stop_packets;
    } rows[] = {
        // Writes that can never go out: the start gives up on them in bounded
        // time and sends nothing more, stop packets neither.
        {"modem reads nothing", {"--no-read-after", "0"}, 3, 150000, false},
        // Requests that go out: the playback ends between two of them and the
        // modem is told to stop again.
        {"modem reads", {"--no-reply"}, 20000, 8, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        e2e_run run;
        write_file(run.dir.file("cfg"), script_of(r.requests, r.request_bytes));
        run.start_sim(r.sim);
        run.start_tool({"-c", run.dir.file("cfg"), "-p", run.sim.diag, "-d", run.dir.path, "-start"});
        ASSERT_TRUE(run.tool.wait_output("config file <", 60000)) << run.tool.output();
        if (r.stop_packets) {
            ASSERT_GE(wait_record(run.record(), 10, 60000).size(), 10u);
        }
        run.tool.signal(SIGTERM);
        int st = run.tool.wait_exit(60000);
        std::string out = run.tool.output();
        ASSERT_TRUE(WIFEXITED(st)) << out;
        EXPECT_EQ(0, WEXITSTATUS(st)) << out;
        EXPECT_NE(std::string::npos, out.find("stop signal during log start")) << out;
        EXPECT_EQ(std::string::npos, out.find("log file(")) << out;
        run.stop_sim();
        std::vector<record_frame> frames = read_record(run.record());
        if (r.stop_packets) {
            ASSERT_GE(frames.size(), 5u);
            ASSERT_LT(frames.size(), r.requests);
            for (size_t i = 0; i < 5; i++)
                EXPECT_EQ(hex_bytes(stop_packet_hex[i]), frames[frames.size() - 5 + i].raw);
        } else {
            EXPECT_TRUE(frames.empty());
        }
    }
}

// A modem that takes none of the requests is not logging: the start fails in
// the time of one write, before any capture file, and the requests behind the
// first are never tried.
TEST(StartStalled, ModemThatReadsNothingIsNoStart)
{
    e2e_run run;
    write_file(run.dir.file("cfg"), script_of(6, 150000));
    run.start_sim({"--no-read-after", "0"});
    run.start_tool({"-c", run.dir.file("cfg"), "-p", run.sim.diag, "-d", run.dir.path, "-start"});
    int st = run.tool.wait_exit(60000);
    std::string out = run.tool.output();
    ASSERT_TRUE(WIFEXITED(st)) << out;
    EXPECT_EQ(1, WEXITSTATUS(st)) << out;
    EXPECT_NE(std::string::npos, out.find("modem took no request, errno(110): log not started\r\n"))
        << out;
    // One write given up, none tried after it: the time of one write in all.
    size_t first = out.find("write error!");
    ASSERT_NE(std::string::npos, first) << out;
    EXPECT_EQ(std::string::npos, out.find("write error!", first + 1)) << out;
    EXPECT_NE(std::string::npos, out.find("Log start error.")) << out;
    EXPECT_EQ(std::string::npos, out.find("log file(")) << out;
    EXPECT_EQ(std::string::npos, out.find("Log startted")) << out;
}

// The configuration reaches the modem exactly: five requests, each a good frame.
TEST(Capture, ConfigurationReachesTheModem)
{
    e2e_run run;
    run.start_sim({"--total", "1000"});
    run.start_capture();
    std::vector<record_frame> frames = wait_record(run.record(), 5, 30000);
    ASSERT_EQ(0, run.stop_tool());
    run.stop_sim();
    frames = read_record(run.record());
    ASSERT_EQ(10u, frames.size());
    const char *const requests[] = {
        "00 78 f0 7e",
        "60 01 9b 7b 7e",
        "7d 5d 05 00 00 1f 00 00 00 2c 30 7e",
        "73 00 00 00 03 00 00 00 0b 00 00 00 40 00 00 00 ff ff ff ff ff ff ff ff 97 fc 7e",
        "73 00 00 00 03 00 00 00 04 00 00 00 40 00 00 00 ff ff ff ff ff ff ff ff 10 1e 7e",
    };
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ("ok", frames[i].status);
        EXPECT_EQ(hex_bytes(requests[i]), frames[i].raw);
    }
}

// Counts `what` in `text`, overlaps included.
static size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at++)
        n++;
    return n;
}

// A script configuration of `requests` version requests.
static std::string long_config(int requests)
{
    std::string cfg = "-- many requests\n";
    for (int i = 0; i < requests; i++)
        cfg += "pkt req\n00 78 f0 7e\npkt rsp\n";
    return cfg;
}

// A stream that begins with the reply to the first request is captured from
// its first byte, at the start and after every return of the modem. A long
// configuration at full rate gathers more than the capture's 1 MiB buffer in
// its reply waits: all of it is kept. (A wait ends at the first read that
// holds a frame's end, which the stream brings at once, so each request
// gathers about one read: a few hundred bytes to a few KiB as the machine's
// load goes. 3000 of them pass the MiB even on a loaded machine; a stay is
// longer than any playback gathers.)
TEST(Edges, StreamFromItsFirstByte)
{
    struct {
        const char *name;
        int requests;     // of a generated configuration; 0: the sample's five
        int returns;      // of the modem, each after `per_stay` stream bytes
        int64_t per_stay;
        int64_t total;
    } cases[] = {
        {"sample configuration", 0, 0, 0, 4 << 20},
        {"3000 requests", 3000, 0, 0, 16 << 20},
        {"three returns", 0, 3, 1 << 20, 5 << 20},
        {"3000 requests, two returns", 3000, 2, 16 << 20, 40 << 20},
    };
    const std::vector<uint8_t> version = hex_bytes("00 78 f0 7e");
    const std::string reply(version.begin(), version.end());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        e2e_run run;
        const std::string link = run.dir.file("modem"), cfg = run.dir.file("long.cfg");
        std::vector<std::string> sim = {"--stream-delay-ms", "0", "--total", std::to_string(c.total)};
        if (c.returns)
            sim.insert(sim.end(), {"--link", link, "--vanish-after-bytes", std::to_string(c.per_stay),
                                   "--vanish-count", std::to_string(c.returns),
                                   "--return-after-ms", "300"});
        run.start_sim(sim);
        ASSERT_TRUE(c.requests == 0 || write_file(cfg, long_config(c.requests)));
        run.start_tool({"-c", c.requests ? cfg : sample_cfg, "-p", c.returns ? link : run.sim.diag,
                        "-d", run.dir.path, "-s", "1", "-start"});
        size_t at = 0;
        for (int i = 0; i < c.returns; i++)
            ASSERT_TRUE(run.tool.wait_output("port back, capture goes on\r\n", 120000, at, &at))
                << run.tool.output();
        wait_stream_read(run, c.returns ? link : run.sim.diag, c.total);
        ASSERT_EQ(0, run.stop_tool()) << run.tool.output();
        std::string sent = run.sent(), captured = run.captured();
        expect_capture_of(sent, captured);
        // Each stay's configuration, then the stop.
        EXPECT_EQ((size_t)(c.requests ? c.requests : 5) * (c.returns + 1) + 5,
                  read_record(run.record()).size());
        if (!c.requests)
            continue;
        // Every reply is in the capture; the first playback's last one lies
        // past the first MiB.
        size_t replies = count_of(captured, "\x7e" + reply) + (captured.compare(0, 4, reply) == 0);
        EXPECT_EQ((size_t)c.requests * (c.returns + 1), replies);
        size_t last = 0;
        for (int i = 0; i < c.requests; i++)
            last = captured.find(reply, last) + reply.size();
        EXPECT_GT(last, 1u << 20);
    }
}


// A script whose first request is answered and whose second, of 64 KiB, is
// more than the pseudo-terminal holds.
static std::string stalling_config()
{
    std::string cfg = "--\npkt req\n00 78 f0 7e\npkt rsp\npkt req\n";
    for (int line = 0; line < 2048; line++) {
        for (int i = 0; i < 32; i++)
            cfg += "4b ";
        cfg += "\n";
    }
    return cfg + "7e\npkt rsp\n";
}

// A modem that stops reading while the configuration plays: the write that
// cannot go out gives up with ETIMEDOUT instead of holding the tool for
// ever, and a stop signal still ends the process.
TEST(StalledModem, WriteGivesUpAndTheProcessStillEnds)
{
    e2e_run run;
    run.start_sim({"--no-read-after", "1", "--total", "1000"});
    const std::string cfg = run.dir.file("stall.cfg");
    ASSERT_TRUE(write_file(cfg, stalling_config()));
    run.start_tool({"-c", cfg, "-p", run.sim.diag, "-d", run.dir.path, "-start"});
    ASSERT_TRUE(run.tool.wait_output("] write error! errno[110]\r\n", 60000)) << run.tool.output();
    run.tool.signal(SIGTERM);
    int st = run.tool.wait_exit(60000);
    EXPECT_TRUE(WIFEXITED(st)) << st << run.tool.output();
    // The modem took the first request and nothing after it.
    run.stop_sim();
    std::vector<record_frame> frames = read_record(run.record());
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(hex_bytes("00 78 f0 7e"), frames[0].raw);
}

// A configuration over 16 MiB is refused before the port is opened; one
// without a request starts the capture with a warning.
TEST(StartConfig, SizeLimitAndNoRequest)
{
    e2e_run run;
    run.start_sim({});
    const std::string big = run.dir.file("big.cfg"), empty = run.dir.file("empty.cfg");
    ASSERT_TRUE(write_file(big, "--\n"));
    ASSERT_EQ(0, truncate(big.c_str(), (16 << 20) + 1));
    ASSERT_TRUE(write_file(empty, "-- nothing to send\n"));

    run.start_tool({"-c", big, "-p", run.sim.diag, "-d", run.dir.path, "-start"});
    int st = run.tool.wait_exit(60000);
    std::string out = run.tool.output();
    ASSERT_TRUE(WIFEXITED(st)) << out;
    EXPECT_EQ(1, WEXITSTATUS(st)) << out;
    EXPECT_NE(std::string::npos, out.find("configuration file <" + big +
                                          "> is larger than 16 MiB (16777217 bytes), refused!\r\n"
                                          "Log start error.\r\n"))
        << out;
    EXPECT_EQ(std::string::npos, out.find("connecting")) << out;

    child_proc tool;
    spawn_options opt;
    opt.argv = {DIAGLOG_BIN, "-c", empty, "-p", run.sim.diag, "-d", run.dir.path, "-start"};
    opt.cwd = run.dir.path;
    ASSERT_TRUE(tool.start(opt));
    ASSERT_TRUE(tool.wait_output("log file(", 60000)) << tool.output();
    EXPECT_NE(std::string::npos,
              tool.output().find("warning: configuration <" + empty +
                                 "> holds no request, the modem is not configured\r\n"))
        << tool.output();
    tool.signal(SIGTERM);
    st = tool.wait_exit(30000);
    ASSERT_TRUE(WIFEXITED(st)) << tool.output();
    run.stop_sim();
    // Only the stop requests reached the modem.
    EXPECT_EQ(5u, read_record(run.record()).size());
}

// A start on a port that a capture of ours holds says whose it is: that
// capture's pid and base directory, which "-status" and "-stop" then take.
// A port that does not exist is named.
TEST(StartPort, HeldOrMissingPortIsNamed)
{
    e2e_run run;
    run.start_sim({"--rate", "100000"});
    run.start_capture();
    temp_dir other;
    const std::string missing = other.file("ttyUSB9");
    struct row {
        std::string port;
        std::vector<std::string> lines;
    } rows[] = {
        {run.sim.diag,
         {"port <" + run.sim.diag + "> is in use by another process\r\n",
          "port <" + run.sim.diag + "> is held by the capture of <" + run.base() + "> (pid " +
              std::to_string(run.tool.pid()) + ")\r\n"}},
        {missing, {"no port found at <" + missing + ">! errno[2]\r\n"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.port);
        std::string out;
        EXPECT_EQ(1, run_to_end({DIAGLOG_BIN, "-c", sample_cfg, "-p", r.port, "-d", other.path, "-start"}, out))
            << out;
        for (const std::string &line : r.lines)
            EXPECT_NE(std::string::npos, out.find(line)) << out;
    }
    EXPECT_FALSE(run.tool.exited());
    EXPECT_EQ(0, run.stop_tool()) << run.tool.output();
}

// A modem left logging (by a capture that was killed, or a stop that found
// nothing to stop) when a capture starts: the start lets go what the port
// held, and with it (mostly) the head of a frame. The capture says so in its
// record, and its check takes the first file's head for a frame's tail, not
// for a bad frame.
TEST(Start, ModemLoggingAlreadyChecksClean)
{
    e2e_run run;
    run.start_sim({"--stream-now", "--rate", "500000"});
    ASSERT_TRUE(wait_for([&] { return file_size(run.copy()) > 0; }, 60000));
    run.start_capture();
    ASSERT_TRUE(wait_for([&] { return total_size(logged_capture_files(run.activity())) > (256 << 10); }, 60000))
        << run.tool.output();
    ASSERT_EQ(0, run.stop_tool()) << run.tool.output();
    std::vector<std::string> files = logged_capture_files(run.activity());
    ASSERT_FALSE(files.empty());
    const std::string dir = files[0].substr(0, files[0].rfind('/'));
    std::string record, out;
    read_file(dir + "/diaglog_record.txt", record);
    EXPECT_NE(std::string::npos, record.find("the modem was logging already, the capture may begin inside a frame"))
        << record;
    EXPECT_EQ(0, run_to_end({DIAGCHECK_BIN, dir}, out)) << out;
    EXPECT_EQ(std::string::npos, out.find("bad FCS, ")) << out;
}
