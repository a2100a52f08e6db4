// The real diaglog through a wall clock that jumps, moved from outside by the
// tests' preload library (harness/wall_clock.h): intervals follow the
// monotonic clock, names follow the wall clock, and neither a jump nor a name
// taken again costs a byte.
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <chrono>

#include "e2e.h"

static size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        n++;
    return n;
}

// The names of the console's "log file(NAME)" lines, in order.
static std::vector<std::string> announced_files(const std::string &out)
{
    std::vector<std::string> names;
    const std::string head = "log file(";
    for (size_t at = 0; (at = out.find(head, at)) != std::string::npos; at += head.size()) {
        size_t end = out.find(")\r\n", at);
        if (end != std::string::npos)
            names.push_back(out.substr(at + head.size(), end - at - head.size()));
    }
    return names;
}

struct throughput_line {
    unsigned bytes = 0, ticks = 0, rate = 0;
};

static std::vector<throughput_line> throughput_lines(const std::string &out)
{
    std::vector<throughput_line> lines;
    for (size_t at = 0; (at = out.find("recvd(", at)) != std::string::npos; at++) {
        throughput_line l;
        if (sscanf(out.c_str() + at, "recvd(%u), tick(%u), %uB/S", &l.bytes, &l.ticks, &l.rate) == 3)
            lines.push_back(l);
    }
    return lines;
}

// The wall clock a day ahead, then a day behind the start, while the modem
// streams at a steady rate into files of 1 MiB: every throughput line covers
// a few of the tool's seconds and counts what came in them, the files made
// meanwhile are named by the clock as it was, and the capture checks clean
// in the order the files were made.
TEST(WallClock, JumpsLeaveTheThroughputAndTheCaptureSound)
{
    SKIP_WITHOUT_PRELOAD();
    const int64_t rate = test_rate(200000), total = 40 * rate;
    e2e_run run;
    const std::string clock = run.dir.file("clock");
    ASSERT_TRUE(wall_clock_make(clock));
    run.tool_env = wall_clock_env(clock);
    // A modem that waits for the port: what a loaded machine's terminal
    // would drop from one that does not would cut frames, and the check of
    // the files below is about their order, not about the machine.
    run.start_sim({"--rate", std::to_string(rate), "--total", std::to_string(total)});
    using steady = std::chrono::steady_clock;
    const steady::time_point asked = steady::now();
    ASSERT_NO_FATAL_FAILURE(run.start_capture({"-s", "1"}));
    const steady::time_point capturing = steady::now();
    // In each state of the clock: two throughput lines and a new file.
    for (int64_t offset : {0, 86400, -86400}) {
        ASSERT_TRUE(wall_clock_move(clock, offset));
        std::string out = run.tool.output();
        size_t lines = count_of(out, "recvd("), files = count_of(out, "log file(");
        ASSERT_TRUE(wait_for(
            [&] {
                out = run.tool.output();
                return count_of(out, "recvd(") >= lines + 2 && count_of(out, "log file(") > files;
            },
            60000))
            << "clock moved by " << offset << " s\n" << out;
    }
    ASSERT_LT(file_size(run.copy()), total) << "the stream ended before the last jump was measured";
    const size_t streaming = throughput_lines(run.tool.output()).size();
    ASSERT_NO_FATAL_FAILURE(wait_stream_done(run));
    const steady::time_point stopping = steady::now();
    ASSERT_EQ(0, run.stop_tool()) << run.tool.output();
    auto seconds = [](steady::duration d) {
        return (uint64_t)std::chrono::duration_cast<std::chrono::seconds>(d).count();
    };
    // The capture ran from within the start until after the stop was asked.
    const uint64_t at_least = seconds(stopping - capturing), at_most = seconds(steady::now() - asked);

    std::string out = run.tool.output();
    std::vector<throughput_line> lines = throughput_lines(out);
    ASSERT_GE(lines.size(), streaming);
    // Each line covers a few of the tool's ticks, and its rate is its bytes
    // over them: an interval taken from the wall clock would be a day long
    // or wrap. (How many bytes a line counts is the loaded machine's pace.)
    uint64_t counted = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_GE(lines[i].ticks, 2u) << "line " << i << "\n" << out;
        EXPECT_LE(lines[i].ticks, 6u) << "line " << i << "\n" << out;
        EXPECT_EQ(lines[i].bytes / std::max(lines[i].ticks, 1u), lines[i].rate) << "line " << i << "\n" << out;
        counted += lines[i].bytes;
        // The stream ran through the lines waited for.
        if (i < streaming) {
            EXPECT_GT(lines[i].bytes, 0u) << "line " << i << "\n" << out;
        }
    }
    capture_summary sum;
    ASSERT_TRUE(parse_capture_summary(out, sum)) << out;
    EXPECT_LE(counted, sum.read) << out;
    EXPECT_LE(sum.seconds, at_most + 2) << out;
    EXPECT_GE(sum.seconds + 2, at_least) << out;
    EXPECT_EQ(0u, sum.lost) << out;

    // Named by the wall clock: ahead of the first file, then behind it.
    std::vector<std::string> names = announced_files(out);
    ASSERT_GE(names.size(), 4u) << out;
    EXPECT_GT(*std::max_element(names.begin(), names.end()), names.front()) << out;
    EXPECT_LT(names.back(), names.front()) << out;
    EXPECT_EQ(names, logged_capture_files(run.activity()));

    ASSERT_NO_FATAL_FAILURE(expect_port_never_waited(out));
    expect_capture_of(run.sent(), run.captured());
    std::string check;
    const std::string dir = names.front().substr(0, names.front().rfind('/'));
    EXPECT_EQ(0, run_to_end({DIAGCHECK_BIN, dir}, check)) << check;
    EXPECT_EQ("CLEAN", check.substr(0, 5)) << check;
}

// The second a capture file's name stands for: "<tm_year><mon><mday><hour>
// <min><sec>.qmdl", two digits each but the year; -1 for another name.
static int64_t name_second(const std::string &path)
{
    std::string leaf = path.substr(path.rfind('/') + 1);
    struct tm t = {};
    char rest[16] = "";
    if (leaf.size() != 18 || sscanf(leaf.c_str(), "%3d%2d%2d%2d%2d%2d%15s", &t.tm_year, &t.tm_mon,
                                    &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec, rest) != 7 ||
        std::string(rest) != ".qmdl")
        return -1;
    t.tm_isdst = -1;
    return (int64_t)mktime(&t);
}

// A ring of two whose older file a user deleted, then the clock held at the
// second that file was made in, so that the next file takes its name: the
// ring forgets the deleted file instead of deleting the new one by its name,
// and the files left are the two newest, holding the stream's newest bytes
// without a gap.
TEST(WallClock, RingNeverDeletesAFileThatTookAReusedName)
{
    SKIP_WITHOUT_PRELOAD();
    e2e_run run;
    const std::string clock = run.dir.file("clock");
    ASSERT_TRUE(wall_clock_make(clock));
    run.tool_env = wall_clock_env(clock);
    run.start_sim({"--nonblock", "--rate", std::to_string(test_rate(500000))});
    ASSERT_NO_FATAL_FAILURE(run.start_capture({"-n", "2", "-s", "1"}));
    auto made = [&] { return logged_capture_files(run.activity()); };
    ASSERT_TRUE(wait_for([&] { return made().size() >= 3; }, 60000)) << run.tool.output();
    // The older of the two the ring holds (a rotation in between: the next).
    std::string reused;
    for (int tries = 0; tries < 5 && reused.empty(); tries++) {
        std::vector<std::string> now = made();
        if (unlink(now[now.size() - 2].c_str()) == 0)
            reused = now[now.size() - 2];
    }
    ASSERT_FALSE(reused.empty()) << run.tool.output();
    const int64_t second = name_second(reused);
    ASSERT_GT(second, 0) << reused;
    ASSERT_TRUE(wall_clock_hold(clock, second));
    ASSERT_TRUE(wait_for([&] { std::vector<std::string> m = made(); return std::count(m.begin(), m.end(), reused) == 2; },
                         60000))
        << run.tool.output();
    EXPECT_GE(file_size(reused), 0) << "the new file of the reused name is gone";
    ASSERT_TRUE(wall_clock_move(clock, 0));
    std::vector<std::string> files = made();
    const size_t reuse = (size_t)(std::find(files.rbegin(), files.rend(), reused) - files.rbegin());
    ASSERT_TRUE(wait_for([&] { return made().size() >= files.size() - reuse + 1; }, 60000))
        << run.tool.output();
    ASSERT_EQ(0, run.stop_tool()) << run.tool.output();

    files = made();
    const size_t at = files.size() - 1 - (size_t)(std::find(files.rbegin(), files.rend(), reused) - files.rbegin());
    ASSERT_GE(files.size(), at + 2);
    std::string out = run.tool.output();
    // Removed by the ring only once it had two newer files, never as the
    // file the user deleted.
    EXPECT_EQ(at + 2 < files.size() ? 1u : 0u, count_of(out, "removed oldest log file(" + reused + ")"))
        << out;
    const std::string dir = reused.substr(0, reused.rfind('/'));
    std::vector<std::string> on_disk, newest;
    for (const std::string &name : list_dir(dir))
        if (name.find(".qmdl") != std::string::npos)
            on_disk.push_back(dir + "/" + name);
    newest = {files[files.size() - 2], files.back()};
    std::sort(newest.begin(), newest.end());
    EXPECT_EQ(newest, on_disk) << out;

    capture_summary sum;
    ASSERT_TRUE(parse_capture_summary(out, sum)) << out;
    EXPECT_EQ(0u, sum.lost) << out;
    std::string kept = concat_files({files[files.size() - 2], files.back()});
    std::string sent = run.sent();
    ASSERT_LE(sum.bytes, sent.size());
    ASSERT_LE(kept.size(), sum.bytes);
    EXPECT_TRUE(sent.compare(sum.bytes - kept.size(), kept.size(), kept) == 0)
        << "the files left are not the newest bytes of the stream";
}
