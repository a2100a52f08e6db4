// What the modem said to the configuration, as the user sees it after the
// playback: on the console and in the activity log.
#include "e2e.h"

// Two of the sample's five requests are refused by the modem: the lines
// name both, by their "pkt req" line and the kind of refusal.
TEST(ConfigurationAnswers, RejectedRequestsAreNamedByLine)
{
    e2e_run run;
    run.start_sim({"--reject", "2:19", "--reject", "4:20"});
    run.start_capture();
    const char *lines[] = {
        "configuration: 5 requests, 3 answered, 2 rejected, 0 unanswered\r\n",
        "request at line 16 rejected: bad command (0x13)\r\n",
        "request at line 28 rejected: bad parameters (0x14)\r\n",
    };
    std::string out = run.tool.output();
    size_t at = out.find("------------------------------------------\r\n");
    ASSERT_NE(std::string::npos, at) << out;
    for (const char *line : lines) {
        size_t next = out.find(line, at);
        EXPECT_NE(std::string::npos, next) << line << out;
        at = next == std::string::npos ? at : next;
    }
    std::string activity = read_file(run.activity());
    for (const char *line : lines) {
        std::string text(line, strlen(line) - 2);
        EXPECT_NE(std::string::npos, activity.find("]: " + text + "\n")) << text << activity;
    }
    // And into the log's own record, once the capture has made it.
    std::vector<std::string> files = logged_capture_files(run.activity());
    ASSERT_FALSE(files.empty());
    std::string record = files[0].substr(0, files[0].rfind('/') + 1) + "diaglog_record.txt";
    EXPECT_TRUE(wait_for([&] { return read_file(record).find("request at line 28 rejected") != std::string::npos; },
                         30000))
        << read_file(record);
    for (const char *line : lines) {
        std::string text(line, strlen(line) - 2);
        EXPECT_NE(std::string::npos, read_file(record).find(text + "\n")) << text;
    }
    EXPECT_EQ(0, run.stop_tool()) << run.tool.output();
}

// A modem that answers nothing: every request counts as unanswered, and the
// start goes on.
TEST(ConfigurationAnswers, SilentModem)
{
    e2e_run run;
    run.start_sim({"--no-reply"});
    run.start_capture();
    EXPECT_NE(std::string::npos,
              run.tool.output().find("configuration: 5 requests, 0 answered, 0 rejected, 5 unanswered\r\n"))
        << run.tool.output();
    EXPECT_EQ(0, run.stop_tool()) << run.tool.output();
}
