// "-n": a long capture keeps only the newest files of its log, and what is
// left checks clean.
#include "e2e.h"

TEST(Ring, KeepsTheNewestFilesAndChecksClean)
{
    // At 1 MiB a file this makes about sixteen files, far more than the three kept, so the ring
    // has to delete.
    const int64_t total = 16 << 20;
    e2e_run run;
    run.start_sim({"--total", std::to_string(total)});
    run.start_capture({"-n", "3", "-s", "1"});
    EXPECT_NE(std::string::npos, run.tool.output().find("Log file count 3\r\n"));
    ASSERT_TRUE(wait_for([&] { return file_size(run.copy()) >= total; }, 600000));
    // The modem's copy may be complete while the port still holds bytes; stopping before they are
    // read would cut the tail compared below.
    ASSERT_TRUE(wait_drained(run.sim.diag, 120000));
    ASSERT_EQ(0, run.stop_tool()) << run.tool.output();

    // The activity log also names files since deleted, in creation order, so an index tells a
    // file's age.
    std::vector<std::string> made = logged_capture_files(run.activity());
    ASSERT_GT(made.size(), 3u);
    std::string activity, kept;
    read_file(run.activity(), activity);
    for (size_t i = 0; i < made.size(); i++) {
        bool removed = activity.find("]: log file removed: " + made[i] + "\n") != std::string::npos;
        // With 16 made, 0 to 12 must be logged as removed and be gone, 13 to 15 must remain.
        EXPECT_EQ(i + 3 < made.size(), removed) << made[i];
        EXPECT_EQ(removed, access(made[i].c_str(), F_OK) != 0) << made[i];
        if (!removed)
            kept += concat_files({made[i]});
    }
    // Counting directory entries also catches a capture file the activity log never named.
    std::string dir = made.back().substr(0, made.back().rfind('/'));
    size_t on_disk = 0;
    for (const std::string &name : list_dir(dir))
        on_disk += name.find(".qmdl") != std::string::npos;
    EXPECT_EQ(3u, on_disk);
    std::string sent = run.sent();
    // Keeps the subtraction below from wrapping around.
    ASSERT_LT(kept.size(), sent.size());
    EXPECT_TRUE(sent.compare(sent.size() - kept.size(), kept.size(), kept) == 0)
        << "the files left are not the stream's tail";

    std::string out;
    EXPECT_EQ(0, run_to_end({DIAGCHECK_BIN, dir}, out)) << out;
    EXPECT_EQ("CLEAN", out.substr(0, 5)) << out;
    EXPECT_EQ(0, run_to_end({DIAGCHECK_BIN, "--json", dir}, out)) << out;
    EXPECT_NE(std::string::npos,
              out.find("\"removed_by_ring\": " + std::to_string(made.size() - 3)))
        << out;
}
