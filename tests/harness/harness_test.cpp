/*
 * Checks the harness the other tests lean on: child processes on a pty or a pipe, temporary
 * directories, the small text parsers and the console capture. The process tests share one path:
 * fill a spawn_options, give it to child_proc::start, wait with wait_output or wait_exit, then
 * look at the status and output(). ASSERT guards the steps whose failure would leave the later
 * lines nothing to work on, EXPECT the rest. The scripts lean on POSIX shell rules, and the
 * privilege test on Linux's /proc.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "harness/harness.h"
#include "harness/inproc.h"
#include "harness/procfs.h"

// Only argv and use_pty are set here; a test that needs more, such as cwd or fds, adds it to the
// result before start.
static spawn_options shell(const std::string &script, bool use_pty = true)
{
    spawn_options o;
    o.argv = {"/bin/sh", "-c", script};
    o.use_pty = use_pty;
    return o;
}

// A process that is gone or only a zombie no one has reaped yet. A killed
// process may take a moment to die, so this waits for it.
static bool not_running(pid_t pid)
{
    return wait_for([&] { return !process_running(pid); }, 30000);
}

TEST(Harness, PtyOutputArrivesAsWritten)
{
    child_proc c;
    // The doubled backslashes leave the escapes to the shell's printf. A terminal that maps
    // newlines on output would give "one\r\r\ntwo\r\n", so this passes only with that mapping off.
    ASSERT_TRUE(c.start(shell("printf 'one\\r\\ntwo\\n'")));
    int status = c.wait_exit(30000);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ("one\r\ntwo\n", c.output());
}

TEST(Harness, PipeGathersStdoutAndStderr)
{
    child_proc c;
    ASSERT_TRUE(c.start(shell("echo out; echo err >&2; exit 3", false)));
    int status = c.wait_exit(30000);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(3, WEXITSTATUS(status));
    EXPECT_EQ("out\nerr\n", c.output());
}

TEST(Harness, WaitOutputFromAnOffset)
{
    child_proc c;
    // The sleep keeps the child alive, so the last wait below fails by its time-out and not
    // because the output ended.
    ASSERT_TRUE(c.start(shell("printf 'ab-ab'; sleep 30")));
    size_t end = 0;
    ASSERT_TRUE(c.wait_output("ab", 30000, 0, &end));
    EXPECT_EQ(2u, end);
    // Searching from 2 passes over the first "ab"; the second starts at 3 and so ends at 5.
    ASSERT_TRUE(c.wait_output("ab", 30000, end, &end));
    EXPECT_EQ(5u, end);
    EXPECT_FALSE(c.wait_output("ab", 200, end));
}

TEST(Harness, SignalsAndExitTimeOut)
{
    struct row {
        int signal;    // 0: none, wait for the time-out
        int wait_ms;
        // In the last row nobody sends a signal: wait_exit gives up after 100 ms, and the SIGKILL
        // in the status is its own.
        int term_signal;
    } rows[] = {
        {SIGTERM, 30000, SIGTERM},
        {SIGINT, 30000, SIGINT},
        {0, 100, SIGKILL},
    };
    for (const row &r : rows) {
        child_proc c;
        // With exec the sleep takes the shell's place and pid, so the signal reaches it directly
        // and the status shows that death, not a shell's exit code.
        ASSERT_TRUE(c.start(shell("exec sleep 60")));
        if (r.signal) {
            EXPECT_TRUE(c.signal(r.signal));
        }
        int status = c.wait_exit(r.wait_ms);
        ASSERT_TRUE(WIFSIGNALED(status)) << r.signal;
        EXPECT_EQ(r.term_signal, WTERMSIG(status));
        EXPECT_TRUE(c.exited());
        // After the exit is collected the pid may be given to another process, so signal has to
        // refuse.
        EXPECT_FALSE(c.signal(SIGTERM));
    }
}

TEST(Harness, DestructorKillsTheWholeGroup)
{
    pid_t child, grandchild = 0;
    {
        child_proc c;
        // A shell without job control leaves the background sleep in its own process group, which
        // is what lets a kill of the group reach it. The final wait keeps the shell itself alive
        // until the destructor runs.
        ASSERT_TRUE(c.start(shell("sleep 60 & echo bg $!; wait")));
        child = c.pid();
        size_t end = 0;
        // The newline shows that the whole pid has arrived; reading earlier could cut the number
        // short.
        ASSERT_TRUE(c.wait_output("\n", 30000, 0, &end));
        // Skips "bg ", so "bg 1234\n" gives 1234.
        grandchild = atoi(c.output().substr(3).c_str());
        ASSERT_GT(grandchild, 0);
    }
    EXPECT_TRUE(not_running(child));
    EXPECT_TRUE(not_running(grandchild));
}

// With a pty the child has a controlling terminal (its own pty); through a
// pipe it has none at all, being a session leader.
TEST(Harness, ControllingTerminalOnlyWithPty)
{
    for (bool use_pty : {true, false}) {
        child_proc c;
        // Opening /dev/tty fails without a controlling terminal; the shell then reports a nonzero
        // status and the text goes nowhere.
        ASSERT_TRUE(c.start(shell("echo via-tty > /dev/tty", use_pty)));
        int status = c.wait_exit(30000);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(use_pty, WEXITSTATUS(status) == 0) << c.output();
        EXPECT_EQ(use_pty, c.output().find("via-tty") != std::string::npos);
    }
}

// The line from `key` up to its newline, key included, or "" when the key is absent. On a last
// line without a newline the length is huge and substr stops at the end of the text.
static std::string status_line(const std::string &text, const std::string &key)
{
    size_t at = text.find(key);
    return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
}

TEST(Harness, NoRealtimeDropsSysNiceAndRtprio)
{
    std::string own;
    ASSERT_TRUE(read_file("/proc/self/status", own));
    std::string own_limits;
    ASSERT_TRUE(read_file("/proc/self/limits", own_limits));
    for (bool no_rt : {true, false}) {
        spawn_options o;
        // The cat reads its own /proc entries, so the output shows what the child really holds
        // after its exec.
        o.argv = {"cat", "/proc/self/status", "/proc/self/limits"};
        o.no_realtime = no_rt;
        child_proc c;
        ASSERT_TRUE(c.start(o));
        c.wait_exit(30000);
        std::string out = c.output();
        std::string bounding = status_line(out, "CapBnd:");
        std::string rtprio = status_line(out, "Max realtime priority");
        ASSERT_FALSE(bounding.empty());
        if (no_rt) {
            // 7 is the length of "CapBnd:"; strtoull skips the blanks before the hex digits.
            uint64_t mask = strtoull(bounding.c_str() + 7, nullptr, 16);
            EXPECT_EQ(0u, mask & (1ull << 23)) << bounding;  // CAP_SYS_NICE
            EXPECT_EQ(0u, strtoull(status_line(out, "CapEff:").c_str() + 7, nullptr, 16) & (1ull << 23));
            // The blanks around the 0 keep a limit such as 10 from matching.
            EXPECT_NE(std::string::npos, rtprio.find(" 0 ")) << rtprio;
        } else {
            // Whatever rights the test runs with, the child must have the same.
            EXPECT_EQ(status_line(own, "CapBnd:"), bounding);
            EXPECT_EQ(status_line(own_limits, "Max realtime priority"), rtprio);
        }
    }
}

TEST(Harness, ExtraDescriptorAndWorkingDirectory)
{
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    int p[2];
    ASSERT_EQ(0, pipe(p));
    spawn_options o = shell("pwd >&5");
    o.cwd = dir.path;
    o.fds = {{p[1], 5}};
    child_proc c;
    ASSERT_TRUE(c.start(o));
    // The read below sees the pipe's end only once every write end is closed, this one included.
    close(p[1]);
    std::string got;
    EXPECT_FALSE(read_until(p[0], got, "never", 30000));  // until the pipe's end
    close(p[0]);
    // The temporary directory may lie behind a symbolic link, so the path is resolved before it is
    // compared with what pwd prints.
    char *real = realpath(dir.path.c_str(), nullptr);
    ASSERT_NE(nullptr, real);
    EXPECT_EQ(std::string(real) + "\n", got);
    free(real);
    EXPECT_EQ(0, c.wait_exit(30000));
}

TEST(Harness, StartFailsForAMissingProgram)
{
    spawn_options o;
    o.argv = {"/nonexistent/diaglog-test-program"};
    child_proc c;
    std::string error;
    EXPECT_FALSE(c.start(o, &error));
    EXPECT_NE(std::string::npos, error.find("/nonexistent/diaglog-test-program")) << error;
}

TEST(Harness, TempDirGoesWithItsContents)
{
    std::string path;
    {
        temp_dir dir;
        path = dir.path;
        ASSERT_FALSE(path.empty());
        ASSERT_EQ(0, mkdir(dir.file("sub").c_str(), 0700));
        ASSERT_TRUE(write_file(dir.file("sub/b"), "2"));
        ASSERT_TRUE(write_file(dir.file("c"), "3"));
        ASSERT_TRUE(write_file(dir.file("a"), "1"));
        // A dangling link: it must be listed by name and removed as a link, without being
        // followed.
        ASSERT_EQ(0, symlink("/nonexistent", dir.file("link").c_str()));
        // Sorted by name, not in order of creation, and without going down into sub.
        EXPECT_EQ((std::vector<std::string>{"a", "c", "link", "sub"}), list_dir(dir.path));
        EXPECT_EQ("132", concat_files({dir.file("a"), dir.file("c"), dir.file("sub/b")}));
    }
    struct stat st;
    EXPECT_NE(0, lstat(path.c_str(), &st));
}

TEST(Harness, HexRecordAndSummary)
{
    EXPECT_EQ((std::vector<uint8_t>{0x7d, 0x5d, 0x05, 0xab}), hex_bytes("7d 5d  05 AB x"));
    EXPECT_EQ("60 00 12 6a 7e", hex_text(hex_bytes("60 00 12 6a 7e")));
    temp_dir dir;
    ASSERT_TRUE(write_file(dir.file("rec"), "12 ok 60 00 12 6a 7e\n340 bad_fcs 01 7e\n99 ok 4b"));
    std::vector<record_frame> frames = read_record(dir.file("rec"));
    ASSERT_EQ(2u, frames.size());  // the unfinished line is not a frame yet
    EXPECT_EQ(12u, frames[0].ms);
    EXPECT_EQ("ok", frames[0].status);
    EXPECT_EQ(hex_bytes("60 00 12 6a 7e"), frames[0].raw);
    EXPECT_EQ("bad_fcs", frames[1].status);
    sim_summary s;
    ASSERT_TRUE(parse_summary("ready\nframes 7 bad 2 streamed 4096 at 3\n", s));
    EXPECT_EQ(7u, s.frames);
    EXPECT_EQ(2u, s.bad);
    EXPECT_EQ(4096u, s.streamed);
    EXPECT_EQ(3u, s.at);
    // -1 tells a summary without a dropped line from one that says 0.
    EXPECT_EQ(-1, s.dropped);
    ASSERT_TRUE(parse_summary("ready\nsent 4171 replies 75 stream 4096\ndropped 12\n"
                              "frames 7 bad 2 streamed 4096 at 3\n", s));
    EXPECT_EQ(4171u, s.sent);
    EXPECT_EQ(75u, s.sent_replies);
    EXPECT_EQ(4096u, s.sent_stream);
    EXPECT_EQ(12, s.dropped);
    EXPECT_EQ(7u, s.frames);
    EXPECT_FALSE(parse_summary("ready\n", s));
}

// Lines another thread writes while the test reads what was caught so far
// all stay, whole and in order (a read must not move where they land).
TEST(Harness, ConsoleCaptureKeepsLinesWrittenWhileItReads)
{
    std::string want, got;
    for (int i = 0; i < 3000; i++)
        want += "line " + std::to_string(i) + "\r\n";
    {
        console_capture console;
        std::atomic<bool> done{false};
        std::thread writer([&] {
            for (size_t at = 0; at < want.size();) {
                size_t end = want.find('\n', at) + 1;
                // A short write ends the loop but still sets done, so the reading loop cannot
                // hang; the sizes then differ below.
                if (write(1, want.data() + at, end - at) != (ssize_t)(end - at))
                    break;
                at = end;
            }
            done = true;
        });
        while (!done)
            got = console.text();
        writer.join();
        // The last read in the loop may have come before the final lines, so the text is taken
        // again after the join.
        got = console.text();
    }
    // Compared after the capture has gone, so a failure is printed on the real console;
    // EXPECT_TRUE below keeps both long texts out of the message.
    EXPECT_EQ(want.size(), got.size());
    EXPECT_TRUE(want == got);
}
