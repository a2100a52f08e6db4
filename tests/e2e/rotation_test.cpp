#include "e2e.h"

static bool digits(const std::string &s, size_t at, size_t n)
{
    if (at + n > s.size())
        return false;
    for (size_t i = at; i < at + n; i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

// ".../qxdmlog_<13 digits>/<13 digits>.qmdl", or with "_<n>" before ".qmdl".
static bool capture_name(const std::string &path)
{
    size_t slash = path.rfind('/');
    size_t dir = path.rfind("/qxdmlog_", slash - 1);
    if (slash == std::string::npos || dir == std::string::npos || slash != dir + 9 + 13 ||
        !digits(path, dir + 9, 13) || !digits(path, slash + 1, 13))
        return false;
    std::string rest = path.substr(slash + 14);
    if (rest.size() > 6 && rest[0] == '_' && digits(rest, 1, rest.size() - 6))
        rest = rest.substr(rest.size() - 5);
    return rest == ".qmdl";
}

// 200 MiB as fast as the pseudo-terminal takes them, 1 MiB capture files:
// the files, in the order they were created, hold exactly the stream.
TEST(Capture, LargeStreamRotatesWithoutLoss)
{
    const int64_t total = 200ll << 20;
    e2e_run run;
    run.start_sim({"--total", std::to_string(total)});
    run.start_capture({"-s", "1"});
    ASSERT_TRUE(wait_for([&] { return file_size(run.copy()) >= total; }, 600000))
        << file_size(run.copy());
    // The capture has read the rest of what the pseudo-terminal holds.
    ASSERT_TRUE(wait_drained(run.sim.diag, 120000));
    ASSERT_EQ(0, run.stop_tool()) << run.tool.output();

    std::vector<std::string> files = logged_capture_files(run.activity());
    ASSERT_GT(files.size(), 2u);
    for (size_t i = 0; i < files.size(); i++) {
        EXPECT_TRUE(capture_name(files[i])) << files[i];
        if (i + 1 < files.size()) {
            EXPECT_GT(file_size(files[i]), 1 << 20) << files[i];
        }
    }
    std::string sent = run.sent(), captured = run.captured();
    expect_capture_of(sent, captured);

    std::string out = run.tool.output();
    EXPECT_NE(std::string::npos, out.find("B/S\r\n"));
    std::string activity;
    read_file(run.activity(), activity);
    EXPECT_EQ(0u, activity.find('[')) << activity.substr(0, 200);
    EXPECT_NE(std::string::npos, activity.find("]: log started!\n"));
    EXPECT_EQ(activity.size() - 13, activity.rfind("log stopped!\n"));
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

TEST(Capture, UncreatableDirectoryEndsTheProcess)
{
    e2e_run run;
    run.start_sim({"--total", "1000"});
    // A base directory below a plain file can never be created.
    write_file(run.dir.file("plain"), "x");
    run.start_tool({"-c", sample_cfg, "-p", run.sim.diag, "-d", run.dir.file("plain"), "-start"});
    int st = run.tool.wait_exit(60000);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(1, WEXITSTATUS(st));
    EXPECT_NE(std::string::npos,
              run.tool.output().find("create log dir <" + run.dir.file("plain") +
                                     "/qxdmlog> failed, errno(20)\r\n"))
        << run.tool.output();
    // Found before the modem was touched: it was never configured.
    run.stop_sim();
    EXPECT_TRUE(read_record(run.record()).empty());
}
