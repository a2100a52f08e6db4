// End-to-end runs of build/diaglog against build/diagsim.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/wall_clock.h"

// Skips a test whose diaglog needs a preload library of the tests (the wall
// clock's, the slow disk's): none works where the programs are static.
#define SKIP_WITHOUT_PRELOAD()                     \
    do {                                           \
        std::string why;                           \
        if (!wall_clock_usable(DIAGLOG_BIN, &why)) \
            GTEST_SKIP() << why;                   \
    } while (0)

static const char sample_cfg[] = DIAGLOG_SOURCE_DIR "/config/sample.cfg";

// The capture files, in the order they were made, hold everything the modem
// wrote after the log started (diagsim's --copy-all): the replies to the
// configuration, the stream and the replies to the stop requests, byte for
// byte. Only the replies to the last stop requests may be missing, when they
// came after the capture's last read.
static inline void expect_capture_of(const std::string &sent, const std::string &captured)
{
    size_t same = 0;
    while (same < sent.size() && same < captured.size() && sent[same] == captured[same])
        same++;
    ASSERT_EQ(captured.size(), same) << "capture differs from the modem's output at byte " << same
                                     << " of " << sent.size();
    std::string replies;
    for (const char *hex : stop_packet_hex) {
        std::vector<uint8_t> b = hex_bytes(hex);
        replies.append(b.begin(), b.end());
    }
    size_t missing = sent.size() - same;
    EXPECT_TRUE(missing <= replies.size() &&
                sent.compare(same, missing, replies, replies.size() - missing, missing) == 0)
        << missing << " bytes of the modem's output are not in the capture";
}

// The capture files of a log whose first file was removed under the capture:
// they hold the modem's output from some byte on, exactly, to the end (as
// expect_capture_of). That byte's offset in `sent`, or npos when their first
// bytes are nowhere in it.
static inline size_t expect_capture_from(const std::string &sent, const std::string &captured)
{
    size_t at = sent.find(captured.substr(0, 4096));
    EXPECT_NE(std::string::npos, at) << "the capture's first bytes are not in the modem's output";
    if (at != std::string::npos)
        expect_capture_of(sent.substr(at), captured);
    return at;
}

// One capture: the simulated modem, the tool, and the directory they write to.
struct e2e_run {
    temp_dir dir;
    sim_proc sim;
    child_proc tool;
    std::vector<std::string> tool_env;  // set in the tool's environment
    // The tool's capture thread may take real-time priority, as on a phone:
    // set for a modem that never waits (--nonblock), where a capture thread
    // that a loaded test machine holds back would be taken for the tool's loss.
    bool realtime = false;
    bool as_nobody = false;  // the tool runs as nobody (the test as root)
    std::string base() const { return dir.path + "/qxdmlog"; }
    // The modem's stream from its start on, and all it wrote from the first
    // request on.
    std::string copy() const { return dir.path + "/stream.bin"; }
    std::string copy_all() const { return dir.path + "/sent.bin"; }
    std::string record() const { return dir.path + "/record.txt"; }
    std::string activity() const { return base() + "/trevalon_log.txt"; }

    void start_sim(std::vector<std::string> args)
    {
        if (std::find(args.begin(), args.end(), "--nonblock") != args.end())
            realtime = true;
        args.insert(args.end(), {"--copy", copy(), "--copy-all", copy_all(), "--record", record()});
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
        opt.env = tool_env;
        opt.no_realtime = !realtime;
        opt.as_nobody = as_nobody;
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
    // SIGTERM, then the exit status (-1 when it did not end in `ms`).
    int stop_tool(int ms = 30000)
    {
        tool.signal(SIGTERM);
        int st = tool.wait_exit(ms);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    // Ends the simulated modem, so that its copies and record are complete.
    void stop_sim()
    {
        sim.proc.signal(SIGTERM);
        sim.proc.wait_exit(30000);
    }
    std::string captured() const { return concat_files(logged_capture_files(activity())); }
    std::string sent()
    {
        stop_sim();
        std::string s;
        read_file(copy_all(), s);
        return s;
    }
};

// Waits until the modem has written `total` stream bytes and the capture has
// read them all.
static inline void wait_stream_read(e2e_run &run, const std::string &port, int64_t total)
{
    ASSERT_TRUE(wait_for([&] { return file_size(run.copy()) >= total; }, 120000))
        << file_size(run.copy()) << " of " << total << " bytes\n" << run.tool.output();
    ASSERT_TRUE(wait_drained(port, 120000));
}

// Waits until the modem has sent all its --total (bytes it had to drop
// count: a never-blocking modem may never write the whole total) and the
// capture has read what it wrote.
static inline void wait_stream_done(e2e_run &run, int ms = 120000)
{
    ASSERT_TRUE(run.sim.proc.wait_output("done ", ms)) << run.sim.proc.output() << run.tool.output();
    ASSERT_TRUE(wait_drained(run.sim.diag, 120000));
}

// The summary line a capture prints at its end (on the console, or in the
// log's record), and the line right after it with the longest time the port
// went unread.
struct capture_summary {
    uint64_t bytes = 0, files = 0, removed = 0, seconds = 0, resets = 0, lost = 0, unread_ms = 0;
    // Its account: bytes read, in files, removed by the ring, gone with
    // removed files.
    uint64_t read = 0, in_files = 0, ring = 0, with_removed = 0;
};
// False when `output` holds no summary line followed by its unread line.
static inline bool parse_capture_summary(const std::string &output, capture_summary &s)
{
    size_t at = output.rfind("captured ");
    if (at == std::string::npos)
        return false;
    unsigned long long b = 0, f = 0, r = 0, sec = 0, m = 0, l = 0, u = 0, rd = 0, in = 0, rg = 0, w = 0, l2 = 0;
    int used = 0;
    int n = sscanf(output.c_str() + at,
                   "captured %llu bytes in %llu files (%llu removed by the ring) in %llu s, %llu modem "
                   "resets, %llu bytes lost; read %llu = %llu in files + %llu removed by the ring + %llu "
                   "with removed files + %llu lost\r\n%n",
                   &b, &f, &r, &sec, &m, &l, &rd, &in, &rg, &w, &l2, &used);
    // In the record the next line begins with its time.
    size_t next = output.find("longest unread ", at + (size_t)used);
    if (n == 11 && used > 0 && next != std::string::npos && output.rfind('\n', next) < at + (size_t)used)
        n += sscanf(output.c_str() + next, "longest unread %llu ms", &u);
    s = {b, f, r, sec, m, l, u, rd, in, rg, w};
    return n == 12 && l2 == l;
}

// The longest the capture may leave the port unread in a test that checks
// that nothing held it up. What such a fault costs is far more: a console
// that blocks, a client that stalls or a disk that holds a write keeps it
// from the port for seconds, while a reader that only reads comes back
// within milliseconds even on a loaded machine (it runs at real-time
// priority there, as on a phone). An emulated build is slower in all it
// does, the reading too. Under ThreadSanitizer the threads meet on the
// checker's own locks, and on a loaded machine the reader waits there for up
// to a second (seen: 960 ms); what the bound shows, the other builds show.
static inline uint64_t unread_build_factor()
{
#if defined(__SANITIZE_THREAD__)
    return 8;
#else
    return 1;
#endif
}
static inline uint64_t unread_bound_ms()
{
    return 250 * (uint64_t)test_slowdown() * unread_build_factor();
}

// From the tool's own account at its end: the capture lost nothing (unless
// `losses` are part of the case) and never left the port unread for longer
// than unread_bound_ms().
static inline void expect_port_never_waited(const std::string &output, bool losses = false)
{
    capture_summary s;
    ASSERT_TRUE(parse_capture_summary(output, s)) << output;
    if (!losses) {
        EXPECT_EQ(0u, s.lost) << output;
    }
    EXPECT_LT(s.unread_ms, unread_bound_ms()) << "the port was left unread\n" << output;
}

// The account of a capture whose file `removed` someone removed (alone, or
// with its directory): every byte read is in the files still there
// (`present`), or went with the removed file (the `with` bytes before the
// last ones, which were copied into the next file, said with its name), or
// is lost; "captured" counts the copied bytes once.
static inline void expect_account_after_removal(const std::string &output, const std::string &removed,
                                                uint64_t with, const std::vector<std::string> &present)
{
    capture_summary acc;
    ASSERT_TRUE(parse_capture_summary(output, acc)) << output;
    EXPECT_EQ(total_size(present), acc.in_files) << output;
    EXPECT_EQ(with, acc.with_removed) << output;
    EXPECT_EQ(0u, acc.ring);
    EXPECT_EQ(acc.read, acc.in_files + acc.ring + acc.with_removed + acc.lost) << output;
    EXPECT_EQ(acc.read - acc.lost, acc.bytes) << output;
    EXPECT_EQ(with + total_size(present), acc.read - acc.lost) << output;
    EXPECT_NE(std::string::npos,
              output.find(std::to_string(with) + " bytes went with the removed log file " + removed + "\r\n"))
        << output;
}
