// Test mode needs the modem at the fixed /dev/ttyUSB0 and /dev/ttyUSB2: these
// run inside tools/devns.
#include "e2e.h"
#include "harness/procfs.h"

struct PortTest : ::testing::Test {
    void SetUp() override
    {
        if (!getenv("DIAGLOG_DEVNS"))
            GTEST_SKIP() << "needs the private /dev of tools/devns";
    }
};

// The modem at /dev/ttyUSB0 (its AT side as `sim_args` say), the tool in test mode.
static void start(e2e_run &run, const std::vector<std::string> &sim_args)
{
    std::vector<std::string> args = {"--link", "/dev/ttyUSB0"};
    args.insert(args.end(), sim_args.begin(), sim_args.end());
    run.start_sim(args);
    run.start_tool({"-c", sample_cfg, "-d", run.dir.path, "-test"});
}

static size_t count(e2e_run &run, const std::string &text)
{
    std::string out = run.tool.output();
    size_t n = 0;
    for (size_t at = 0; (at = out.find(text, at)) != std::string::npos; at += text.size())
        n++;
    return n;
}

static const std::string no_reply = "failed to get response of at command <at+creg?>, recved<";

TEST_F(PortTest, Modes)
{
    struct row {
        const char *mode;
        std::string failure; // expected in the output, or empty for none at all
    } rows[] = {
        {"now", ""},
        {"split", ""},
        {"late", no_reply + ">!\r\n"},
        {"never", no_reply + ">!\r\n"},
        {"nook", no_reply + "\r\n+CREG"},
    };
    for (const row &r : rows) {
        e2e_run run;
        start(run, {"--at-link", "/dev/ttyUSB2", "--at-mode", r.mode});
        ASSERT_TRUE(run.tool.wait_output("test started!\r\n", 60000)) << run.tool.output();
        if (r.failure.empty()) {
            // Fifty commands go out (each in two writes, the command and its
            // CR, each after the previous reply was waited for), none failed.
            const std::string io = "/proc/" + std::to_string(run.tool.pid()) + "/io";
            uint64_t from = proc_status_value(io, "syscw");
            EXPECT_TRUE(wait_for([&] { return proc_status_value(io, "syscw") >= from + 100; }))
                << r.mode << " " << proc_status_value(io, "syscw") - from << " writes";
            // None failed but for an answer a loaded or emulated machine
            // delivered after its second, now and then (as in the full run
            // below): a port set up wrong fails every command.
            size_t late = count(run, "failed to get response");
            EXPECT_EQ(late, count(run, "failed to")) << r.mode << run.tool.output();
            EXPECT_LE(late, 2u) << r.mode << run.tool.output();
        } else {
            EXPECT_TRUE(run.tool.wait_output(r.failure, 30000)) << r.mode << run.tool.output();
        }
        EXPECT_EQ(0, run.stop_tool()) << r.mode;
        EXPECT_EQ(1u, count(run, "test stopped!\r\n")) << r.mode;
    }
}

TEST_F(PortTest, NoAtPort)
{
    e2e_run run;
    start(run, {});
    ASSERT_TRUE(run.tool.wait_output("failed to open log test port. errno[2]\r\n", 60000));
    // The stop waits for the test's thread to end, so a test that started
    // after all would show in the output by the exit.
    EXPECT_EQ(0, run.stop_tool());
    // Line by line: another thread's line may come between them.
    std::string out = run.tool.output();
    size_t called = out.find("qualcomm_serial_log_teststart called\r\n");
    size_t mode = out.find("failed to change </dev/ttyUSB2> mode! errno: 2\r\n");
    size_t port = out.find("failed to open log test port. errno[2]\r\n");
    EXPECT_NE(std::string::npos, called) << out;
    EXPECT_NE(std::string::npos, mode) << out;
    EXPECT_TRUE(mode < port && port != std::string::npos) << out;
    EXPECT_EQ(0u, count(run, "test st"));
}

TEST_F(PortTest, FullRunOf3000Commands)
{
    e2e_run run;
    start(run, {"--at-link", "/dev/ttyUSB2"});
    ASSERT_TRUE(run.tool.wait_output("test stopped!\r\n", 300000)) << run.tool.output();
    // Each reply has one second; on a loaded machine the simulated modem may
    // now and then answer later than that. A port that is not set up right
    // fails every command, so a handful of late answers still tells them apart.
    EXPECT_EQ(0u, count(run, "failed to send"));
    EXPECT_LE(count(run, "failed to get response"), 30u) << run.tool.output();
    EXPECT_EQ(0, run.stop_tool());
    run.stop_sim();
    sim_summary summary;
    ASSERT_TRUE(parse_summary(run.sim.proc.output(), summary)) << run.sim.proc.output();
    EXPECT_EQ(3000u, summary.at);
}

// A modem whose diagnostic port is the node the AT test uses (its only node
// is /dev/ttyUSB2, or "-p /dev/ttyUSB2"): the test must not read the
// capture's bytes nor write AT commands into the diagnostic stream. The
// capture holds every byte the modem sent, and the modem got no frame it
// could not take.
TEST_F(PortTest, DiagnosticPortIsNotTheAtPort)
{
    const int64_t total = 3000000;
    for (bool by_name : {true, false}) {
        SCOPED_TRACE(by_name ? "-p /dev/ttyUSB2" : "found by the scan");
        e2e_run run;
        run.start_sim({"--link", "/dev/ttyUSB2", "--rate", "1000000", "--total", std::to_string(total)});
        std::vector<std::string> args = {"-c", sample_cfg, "-d", run.dir.path, "-test"};
        if (by_name)
            args.insert(args.begin(), {"-p", "/dev/ttyUSB2"});
        run.start_tool(args);
        ASSERT_TRUE(run.tool.wait_output("log file(", 60000)) << run.tool.output();
        wait_stream_read(run, run.sim.diag, total);
        int status = run.stop_tool();
        std::string sent = run.sent();
        std::string out = run.tool.output();
        expect_capture_of(sent, run.captured());
        sim_summary summary;
        ASSERT_TRUE(parse_summary(run.sim.proc.output(), summary)) << run.sim.proc.output();
        EXPECT_EQ(0u, summary.bad) << run.sim.proc.output();
        EXPECT_EQ(0u, summary.at) << run.sim.proc.output();
        EXPECT_EQ(1u, count(run, "</dev/ttyUSB2> is the capture's diagnostic port: no AT test on it")) << out;
        EXPECT_EQ(0, status) << out;
    }
}
