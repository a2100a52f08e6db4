// End-to-end runs of build/diaglog against build/diagsim.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "hdlc/hdlc.h"

static const char sample_cfg[] = DIAGLOG_SOURCE_DIR "/config/sample.cfg";

static inline int64_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
}

// The capture files of a base directory in the order the activity log names
// them.
static inline std::vector<std::string> logged_files(const std::string &base_dir)
{
    std::string log;
    std::vector<std::string> files;
    if (!read_file(base_dir + "/trevalon_log.txt", log))
        return files;
    const std::string key = "]: log file: ";
    for (size_t at = 0; (at = log.find(key, at)) != std::string::npos;) {
        at += key.size();
        size_t end = log.find('\n', at);
        files.push_back(log.substr(at, end - at));
    }
    return files;
}

static inline bool wait_for(const std::function<bool()> &done, int ms)
{
    for (int i = 0; i < ms / 20; i++) {
        if (done())
            return true;
        usleep(20000);
    }
    return done();
}

// The capture holds the stream exactly. Where the modem was configured (at
// the start, and again after a reconnection) it may also hold replies that
// came too late for the playback's short wait, which the capture thread then
// takes, as it should: whole, good frames that the modem sent before its
// stream began. They are skipped, a few at most.
static inline void expect_capture_of(const std::string &sent, const std::string &captured)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(captured.data());
    std::vector<uint8_t> payload;
    size_t i = 0, j = 0, skipped = 0;
    while (i < sent.size() && j < captured.size()) {
        size_t same = 0;
        while (i + same < sent.size() && j + same < captured.size() &&
               sent[i + same] == captured[j + same])
            same++;
        i += same, j += same;
        if (i == sent.size() || j == captured.size())
            break;
        // A mismatch: a late reply must start right here, after a flag.
        size_t start = 0;
        if (j > 0) {
            size_t before = captured.rfind('\x7e', j - 1);
            start = before == std::string::npos ? 0 : before + 1;
        }
        size_t flag = captured.find('\x7e', start);
        ASSERT_TRUE(skipped < 16 && flag != std::string::npos &&
                    hdlc_decode(p + start, flag - start, payload) == HDLC_OK)
            << "capture differs from the stream at byte " << i << " of the stream";
        i -= j - start; // the part of the reply that matched by chance
        j = flag + 1;
        skipped++;
    }
    EXPECT_EQ(sent.size(), i) << "stream bytes missing from the capture";
    EXPECT_EQ(captured.size(), j) << "capture holds bytes the stream does not";
}

// One capture: the simulated modem, the tool, and the directory they write to.
struct e2e_run {
    temp_dir dir;
    sim_proc sim;
    child_proc tool;
    std::string base() const { return dir.path + "/qxdmlog"; }
    std::string copy() const { return dir.path + "/sent.bin"; }
    std::string record() const { return dir.path + "/record.txt"; }

    void start_sim(std::vector<std::string> args)
    {
        args.insert(args.end(), {"--copy", copy(), "--record", record()});
        std::string error;
        ASSERT_TRUE(::start_sim(sim, DIAGSIM_BIN, args, &error)) << error;
    }
    void start_tool(std::vector<std::string> args)
    {
        args.insert(args.begin(), DIAGLOG_BIN);
        std::string error;
        spawn_options opt;
        opt.argv = args;
        opt.cwd = dir.path;
        ASSERT_TRUE(tool.start(opt, &error)) << error;
    }
    // The usual start: the sample configuration, the modem's slave by "-p".
    void start_capture(const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args = {"-c", sample_cfg, "-p", sim.diag, "-d", dir.path};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("-start");
        start_tool(args);
        ASSERT_TRUE(tool.wait_output("log file(", 60000)) << tool.output();
    }
    // SIGTERM, then the exit status (-1 when it did not end in time).
    int stop_tool()
    {
        tool.signal(SIGTERM);
        int st = tool.wait_exit(30000);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    // Ends the simulated modem, so that its copy and record are complete.
    void stop_sim()
    {
        sim.proc.signal(SIGTERM);
        sim.proc.wait_exit(30000);
    }
    std::string captured() const { return concat_files(logged_files(base())); }
    std::string sent()
    {
        stop_sim();
        std::string s;
        read_file(copy(), s);
        return s;
    }
};
