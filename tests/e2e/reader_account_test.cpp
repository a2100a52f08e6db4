// What the capture says about its own reading while the disk is held up: the
// losses it already knows of, and the time the port went unread while the
// modem was there.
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

// The modem resets while the disk is held up; it comes back and streams as
// soon as its configuration is played again. Until the capture reads the
// port again the port is open with the modem there and unread: either the
// port goes back to the reader while the disk is still held, or the tool's
// longest unread time holds that time (or its losses the bytes).
TEST(ReaderAccount, ReturnOnAHeldDiskIsCountedUnread)
{
    SKIP_WITHOUT_PRELOAD();
    const useconds_t held_us = 3000000;
    e2e_run run;
    const std::string link = run.dir.file("modem");
    const std::string stall = run.dir.file("stall");
    run.tool_env = slow_disk_env(0, 0, stall);
    run.start_sim({"--nonblock", "--rate", std::to_string(test_rate(2000000)), "--link", link,
                   "--vanish-after-ms", "2000", "--return-after-ms", "2000"});
    run.start_tool({"-c", sample_cfg, "-p", link, "-d", run.dir.path, "-start"});
    ASSERT_TRUE(run.tool.wait_output("port lost, waiting for the modem to come back\r\n", 120000))
        << run.tool.output();
    ASSERT_TRUE(write_file(stall, "held"));
    // The configuration played again, its report said on the console.
    size_t first = 0;
    ASSERT_TRUE(run.tool.wait_output("configuration: 5 requests", 60000, 0, &first)) << run.tool.output();
    ASSERT_TRUE(run.tool.wait_output("configuration: 5 requests", 60000, first)) << run.tool.output();
    usleep(held_us);
    bool held = run.tool.output().find("port back, capture goes on") == std::string::npos;
    unlink(stall.c_str());
    ASSERT_TRUE(run.tool.wait_output("port back, capture goes on\r\n", 60000)) << run.tool.output();
    ASSERT_TRUE(wait_for([&] { return run.tool.output().find("recvd(", run.tool.output().find("port back")) !=
                                      std::string::npos; }, 60000));
    run.stop_tool();
    run.stop_sim();
    std::string out = run.tool.output();
    capture_summary sum;
    ASSERT_TRUE(parse_capture_summary(out, sum)) << out;
    // Either the reader had the port back while the disk was still held, or
    // the time it went without counts.
    EXPECT_TRUE(!held || sum.unread_ms >= held_us / 1000 || sum.lost > 0)
        << "the port went unread for " << held_us / 1000 << " ms with the modem there; the tool says "
        << sum.unread_ms << " ms, " << sum.lost << " bytes lost\n"
        << out << run.sim.proc.output();
}
