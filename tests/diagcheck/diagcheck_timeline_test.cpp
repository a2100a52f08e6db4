// diagcheck --timeline on the simulated modem's stream with real time stamps
// (--clock), a planted 30 s gap and a modem reset: the JSON names the gap
// (start, length) and the reset, the text says so too, and the SVG parses as
// XML and renders to a PNG with rsvg-convert.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness/harness.h"

static const int LIMIT_MS = 60000;

// The number after `key` in `text` from `from` on; NAN when there is none.
static double number_after(const std::string &text, const std::string &key, size_t from = 0)
{
    size_t at = text.find(key, from);
    return at == std::string::npos ? NAN : strtod(text.c_str() + at + key.size(), nullptr);
}

static bool have_program(const std::string &name)
{
    std::string out;
    return run_to_end({"/bin/sh", "-c", "command -v " + name}, out, "", LIMIT_MS) == 0;
}

// The stream: 4 MB/s of modem time from 10 s; the time stamps jump by 30 s
// after 1 MB (at 10.25 s) and restart at 10 s after 2 MB (at 40.5 s).
struct DiagcheckTimeline : testing::Test {
    temp_dir dir;
    std::string logdir = dir.file("qxdmlog_1261219120000");
    std::string capture = logdir + "/1261219120001.qmdl";
    uint64_t total = 3000000;

    void SetUp() override
    {
        ASSERT_EQ(0, mkdir(logdir.c_str(), 0700));
        sim_proc sim;
        std::string received;
        int st = run_sim_streaming(sim, DIAGSIM_BIN,
                                   {"--stream-now", "--total", std::to_string(total), "--rate", "4000000",
                                    "--gap-after-bytes", "1000000", "--gap-ms", "30000", "--reset-after-bytes",
                                    "2000000", "--copy", capture, "--exit-when-done", "--seed", "5"},
                                   total, received, LIMIT_MS);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << sim.proc.output();
        ASSERT_EQ(total, received.size());
        // The log's record, as the capture writes it: its file, the port lost
        // and back around the reset.
        write_file(logdir + "/diaglog_record.txt",
                   "[2026/12/19 12:00:00]: log started!\n"
                   "[2026/12/19 12:00:00]: log file: " + capture + " (device 1, inode 2)\n"
                   "[2026/12/19 12:00:31]: port lost\n"
                   "[2026/12/19 12:00:33]: port reconnected\n");
    }
};

TEST_F(DiagcheckTimeline, JsonNamesTheGapAndTheReset)
{
    std::string svg = dir.file("timeline.svg"), out;
    ASSERT_EQ(0, run_to_end({DIAGCHECK_BIN, "--timeline", svg, "--json", logdir}, out, "", LIMIT_MS)) << out;
    EXPECT_NE(std::string::npos, out.find("\"check\": \"CLEAN: all ")) << out;
    // Two segments: 10 s to 40.5 s, then 10 s to 10.25 s.
    size_t segments = out.find("\"segments\": [");
    ASSERT_NE(std::string::npos, segments) << out;
    EXPECT_NEAR(10.0, number_after(out, "\"start_s\": ", segments), 0.01);
    EXPECT_NEAR(40.5, number_after(out, "\"end_s\": ", segments), 0.01);
    size_t second = out.find("\n    {\"start_s\": ", out.find("]}", segments));
    ASSERT_LT(second, out.find("\"gaps\": [")) << out;
    EXPECT_NEAR(10.0, number_after(out, "\"start_s\": ", second), 0.01);
    EXPECT_NEAR(10.25, number_after(out, "\"end_s\": ", second), 0.01);

    size_t gaps = out.find("\"gaps\": [\n    {\"segment\": 0, ");
    ASSERT_NE(std::string::npos, gaps) << out;
    EXPECT_NEAR(10.25, number_after(out, "\"start_s\": ", gaps), 0.01);
    EXPECT_NEAR(30.0, number_after(out, "\"length_s\": ", gaps), 0.01);
    EXPECT_GT(out.find("{\"segment\"", gaps + 20), out.find("\"resets\": [")) << "one gap only\n" << out;
    size_t resets = out.find("\"resets\": [\n    {\"segment\": 1, ");
    ASSERT_NE(std::string::npos, resets) << out;
    EXPECT_NEAR(40.5, number_after(out, "\"before_s\": ", resets), 0.01);
    EXPECT_NEAR(10.0, number_after(out, "\"after_s\": ", resets), 0.01);
    // Where in the capture the reset is: the first frame after 2 MB.
    double offset = number_after(out, "\"offset\": ", resets);
    EXPECT_GE(offset, 2000000);
    EXPECT_LT(offset, 2000000 + 3000);
    EXPECT_NE(std::string::npos, out.find("\"recorded_port_events\": [\n    \"[2026/12/19 12:00:31]: port lost\",\n"
                                          "    \"[2026/12/19 12:00:33]: port reconnected\"\n  ],"))
        << out;

    std::string text;
    ASSERT_EQ(0, run_to_end({DIAGCHECK_BIN, "--timeline", svg, logdir}, text, "", LIMIT_MS)) << text;
    EXPECT_NE(std::string::npos, text.find("modem time: 2 segments, 1 gap of more than 5 s, 1 reset")) << text;
    EXPECT_NE(std::string::npos, text.find("  gap of 30.0")) << text;
    EXPECT_NE(std::string::npos, text.find("timeline: " + svg + "\n")) << text;

    // A gap threshold above the gap: none.
    ASSERT_EQ(0, run_to_end({DIAGCHECK_BIN, "--timeline", svg, "--gap", "40", "--json", logdir}, out, "", LIMIT_MS));
    EXPECT_NE(std::string::npos, out.find("\"gaps\": [],")) << out;
}

// A picture the disk takes no byte of is an error with its errno, never a
// check that seems to have drawn it.
TEST_F(DiagcheckTimeline, PictureThatCannotBeWrittenIsSaid)
{
    std::string out;
    EXPECT_EQ(2, run_to_end({DIAGCHECK_BIN, "--timeline", "/dev/full", logdir}, out, "", LIMIT_MS)) << out;
    EXPECT_NE(std::string::npos,
              out.find("diagcheck: cannot write /dev/full: " + std::string(strerror(ENOSPC)) + " (errno 28)\n"))
        << out;
}

TEST_F(DiagcheckTimeline, SvgParsesAndRenders)
{
    std::string svg = dir.file("timeline.svg"), out;
    ASSERT_EQ(0, run_to_end({DIAGCHECK_BIN, "--timeline", svg, logdir}, out, "", LIMIT_MS)) << out;
    std::string picture = read_file(svg);
    EXPECT_NE(std::string::npos, picture.find("<svg xmlns=\"http://www.w3.org/2000/svg\"")) << picture;
    EXPECT_NE(std::string::npos, picture.find(">gap 30.0 s</text>")) << picture;
    EXPECT_NE(std::string::npos, picture.find(">modem reset (port lost in the record)</text>")) << picture;
    // Parsed as XML by whichever parser the machine has.
    if (have_program("xmllint")) {
        EXPECT_EQ(0, run_to_end({"xmllint", "--noout", svg}, out, "", LIMIT_MS)) << out;
    } else if (have_program("python3")) {
        EXPECT_EQ(0, run_to_end({"python3", "-c", "import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])",
                                 svg}, out, "", LIMIT_MS)) << out;
    }
    if (!have_program("rsvg-convert"))
        GTEST_SKIP() << "rsvg-convert is missing (Debian package librsvg2-bin, tools/setup installs it): "
                        "the SVG was not rendered";
    std::string png = dir.file("timeline.png");
    ASSERT_EQ(0, run_to_end({"rsvg-convert", "-o", png, svg}, out, "", LIMIT_MS)) << out;
    std::string image = read_file(png);
    ASSERT_GT(image.size(), 1000u);
    EXPECT_EQ(std::string("\x89PNG\r\n\x1a\n", 8), image.substr(0, 8));
}
