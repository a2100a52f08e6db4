// Rotation and the ring: a capture spread over numbered files of a fixed
// size, and with "-n" only the newest of them kept.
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

// 200 MiB as fast as the pseudo-terminal takes them (less for an emulated
// build, still tens of files), 1 MiB capture files: the files, in the order
// they were created, hold exactly the stream.
TEST(Capture, LargeStreamRotatesWithoutLoss)
{
    const int64_t total = (200ll << 20) / test_slowdown();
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

// "-n": a long capture keeps only the newest files of its log, and what is
// left checks clean.
TEST(Ring, KeepsTheNewestFilesAndChecksClean)
{
    const int64_t total = 16 << 20;
    e2e_run run;
    run.start_sim({"--total", std::to_string(total)});
    run.start_capture({"-n", "3", "-s", "1"});
    EXPECT_NE(std::string::npos, run.tool.output().find("Log file count 3\r\n"));
    ASSERT_TRUE(wait_for([&] { return file_size(run.copy()) >= total; }, 600000));
    ASSERT_TRUE(wait_drained(run.sim.diag, 120000));
    ASSERT_EQ(0, run.stop_tool()) << run.tool.output();

    std::vector<std::string> made = logged_capture_files(run.activity());
    ASSERT_GT(made.size(), 3u);
    std::string activity, kept;
    read_file(run.activity(), activity);
    for (size_t i = 0; i < made.size(); i++) {
        bool removed = activity.find("]: log file removed: " + made[i] + "\n") != std::string::npos;
        EXPECT_EQ(i + 3 < made.size(), removed) << made[i];
        EXPECT_EQ(removed, access(made[i].c_str(), F_OK) != 0) << made[i];
        if (!removed)
            kept += concat_files({made[i]});
    }
    std::string dir = made.back().substr(0, made.back().rfind('/'));
    size_t on_disk = 0;
    for (const std::string &name : list_dir(dir))
        on_disk += name.find(".qmdl") != std::string::npos;
    EXPECT_EQ(3u, on_disk);
    std::string sent = run.sent();
    ASSERT_LT(kept.size(), sent.size());
    // The stream's tail, to the end (but for the replies to the last stop
    // requests, which may come after the capture's last read).
    EXPECT_NE(std::string::npos, expect_capture_from(sent, kept)) << "the files left are not the stream's tail";

    std::string out;
    EXPECT_EQ(0, run_to_end({DIAGCHECK_BIN, dir}, out)) << out;
    EXPECT_EQ("CLEAN", out.substr(0, 5)) << out;
    EXPECT_EQ(0, run_to_end({DIAGCHECK_BIN, "--json", dir}, out)) << out;
    EXPECT_NE(std::string::npos,
              out.find("\"removed_by_ring\": " + std::to_string(made.size() - 3)))
        << out;
}

// A file of the ring that someone keeps under a second name (a hard link,
// the way to keep a file on a disk too full to copy it) is only unlinked
// by the ring: the name the capture made goes, the bytes under the other
// name stay as they were.
TEST(Ring, AFileKeptUnderAnotherNameKeepsItsBytes)
{
    const int64_t total = 6 << 20;
    e2e_run run;
    run.start_sim({"--total", std::to_string(total)});
    run.start_capture({"-n", "2", "-s", "1"});
    ASSERT_TRUE(wait_for([&] { return logged_capture_files(run.activity()).size() >= 2; }, 120000))
        << run.tool.output();
    const std::string first = logged_capture_files(run.activity())[0], kept = run.dir.file("kept.qmdl");
    // Its successor is named only once it is closed: its bytes are final.
    ASSERT_EQ(0, link(first.c_str(), kept.c_str())) << "errno " << errno;
    const std::string held = read_file(kept);
    ASSERT_GT(held.size(), 0u);
    ASSERT_TRUE(run.tool.wait_output("removed oldest log file(" + first + ")\r\n", 120000)) << run.tool.output();
    EXPECT_NE(0, access(first.c_str(), F_OK));
    EXPECT_EQ(held.size(), read_file(kept).size()) << "the ring emptied a file it did not only hold";
    EXPECT_TRUE(held == read_file(kept));
    run.stop_tool();
    unlink(kept.c_str());
}
