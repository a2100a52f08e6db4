// What the capture says about its own reading while the disk is held up: the
// losses it already knows of.
#include <stdio.h>
#include <stdlib.h>

#include <map>

#include "e2e.h"
#include "harness/slow_disk.h"

// The "name: value" figures of a status answer.
static std::map<std::string, uint64_t> status_figures(e2e_run &run, std::string &text)
{
    std::map<std::string, uint64_t> figures;
    run_to_end({DIAGLOG_BIN, "-status", "-d", run.dir.path}, text);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        size_t colon = line.find(": ");
        if (colon != std::string::npos)
            figures[line.substr(0, colon)] = strtoull(line.c_str() + colon + 2, nullptr, 10);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return figures;
}

// Writes held while more than the stream's 32 MiB ring comes: the bytes the
// reader had to throw away are read and will reach no file. A status asked
// meanwhile must count them: what it leaves unaccounted ("bytes read" less
// files and losses) is what waits in the ring, never more than the ring.
TEST(ReaderAccount, StatusDuringAnOverflowCountsTheLoss)
{
    SKIP_WITHOUT_PRELOAD();
    const uint64_t ring = 32ull << 20;
    e2e_run run;
    const std::string stall = run.dir.file("stall");
    run.tool_env = slow_disk_env(0, 0, stall);
    run.start_sim({"--nonblock", "--rate", std::to_string(test_rate(4000000))});
    run.start_capture();
    ASSERT_TRUE(wait_for([&] { return total_size(logged_capture_files(run.activity())) > 0; }, 60000));
    ASSERT_TRUE(write_file(stall, "held"));
    // Well past the ring: the reader has read (and counted) more than the
    // ring holds beyond what reached the files.
    std::string text;
    std::map<std::string, uint64_t> f;
    ASSERT_TRUE(wait_for([&] {
        f = status_figures(run, text);
        return f.count("bytes read") && f["bytes read"] > f["bytes in files"] + ring + (8u << 20);
    }, 120000)) << text << run.tool.output();
    uint64_t accounted = f["bytes in files"] + f["bytes removed by ring"] + f["bytes with removed files"] + f["lost"];
    unlink(stall.c_str());
    EXPECT_LE(f["bytes read"] - accounted, ring) << text;
    EXPECT_GT(f["lost"], 0u) << text;
    run.stop_tool();
    run.stop_sim();
}
