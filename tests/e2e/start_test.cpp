// A stop asked for while the modem is still being configured ends the start
// cleanly: exit 0, no capture, and a modem that took requests is told to stop.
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
