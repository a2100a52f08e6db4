// The diagcheck command on files and log directories: its lines, its exit
// status, and the order in which it takes a directory's captures.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/wait.h>

#include <functional>

#include "diagcheck_gen.h"
#include "harness/files.h"
#include "harness/harness.h"

struct check_run {
    int status;  // exit status, or 128 + signal
    std::string out, err;
};


// Runs diagcheck to its end, its output going to files in `scratch`.
static check_run run_check(const std::vector<std::string> &args, const std::string &scratch,
                           bool as_nobody = false)
{
    std::string out = scratch + "/out.txt", err = scratch + "/err.txt";
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
            _exit(127);
        if (as_nobody && !become_nobody())
            _exit(127);
        std::vector<char *> argv = {const_cast<char *>(DIAGCHECK_BIN)};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(DIAGCHECK_BIN, argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    check_run run{WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), read_file(out), read_file(err)};
    unlink(out.c_str());
    unlink(err.c_str());
    return run;
}

static std::string first_line(const std::string &text)
{
    return text.substr(0, text.find('\n'));
}

typedef std::vector<uint8_t> bytes;

struct DiagcheckCli : testing::Test {
    temp_dir tmp, scratch;
    std::string base = tmp.path + "/qxdmlog";
    std::string logdir = base + "/qxdmlog_1240205140705";
    std::vector<gen_frame> frames;
    bytes capture = gen_capture(3, 900, frames);

    void SetUp() override
    {
        ASSERT_EQ(0, mkdir(base.c_str(), 0700));
        ASSERT_EQ(0, mkdir(logdir.c_str(), 0700));
    }
    // The capture in pieces, one per name in the order written, each cut
    // a few bytes into a frame.
    void write_pieces(const bytes &stream, const std::vector<std::string> &names)
    {
        size_t from = 0;
        for (size_t i = 0; i < names.size(); i++) {
            size_t to = i + 1 == names.size() ? stream.size() : frames[(i + 1) * frames.size() / names.size()].start + 5;
            write_file(logdir + "/" + names[i], std::string(stream.begin() + from, stream.begin() + to));
            from = to;
        }
    }
    check_run run(const std::vector<std::string> &args) { return run_check(args, scratch.path); }
    std::string clean_line(size_t files)
    {
        return "CLEAN: all " + std::to_string(frames.size()) + " frames are good in " +
               std::to_string(files) + " files, " + std::to_string(capture.size()) + " bytes";
    }
};

// Names that do not sort in the order written (a clock set back): the
// activity log beside the log directory gives the order.
TEST_F(DiagcheckCli, ActivityLogGivesTheOrder)
{
    std::vector<std::string> names = {"1240205140709.qmdl", "1240205140703.qmdl", "1240205140704.qmdl"};
    write_pieces(capture, names);
    std::string log = "[124/02/05/ 14:07:05]: log started!\n";
    for (const std::string &n : names)
        log += "[124/02/05/ 14:07:09]: log file: ./qxdmlog/qxdmlog_1240205140705/" + n + "\n" +
               "[124/02/05/ 14:07:09]: log file: ./qxdmlog/qxdmlog_1240205140000/1240205140001.qmdl\n";
    write_file(base + "/trevalon_log.txt", log);
    std::string before = read_file(logdir + "/" + names[0]);

    check_run r = run({logdir});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(clean_line(3), first_line(r.out));
    EXPECT_NE(std::string::npos, r.out.find(": first " + logdir + "/1240205140709.qmdl, last " + logdir +
                                            "/1240205140704.qmdl\n"));
    EXPECT_EQ("", r.err);
    EXPECT_EQ(before, read_file(logdir + "/" + names[0]));

    unlink((base + "/trevalon_log.txt").c_str());
    r = run({logdir});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("BAD: ", first_line(r.out).substr(0, 5));
}

// A clock set back during the capture: a later file gets an earlier stamp, or
// the stamp of an earlier file with a number. Each file's own "log file:"
// line gives its place, so the intact capture is CLEAN.
TEST_F(DiagcheckCli, ClockSetBackKeepsTheOrderOfTheLog)
{
    std::vector<std::string> names = {"1240205140710.qmdl", "1240205140711.qmdl", "1240205140707.qmdl",
                                      "1240205140710_1.qmdl"};
    write_pieces(capture, names);
    std::string log = "[124/02/05/ 14:07:05]: log started!\n";
    for (const std::string &n : names)
        log += "[124/02/05/ 14:07:10]: log file: ./qxdmlog/qxdmlog_1240205140705/" + n + "\n";
    write_file(base + "/trevalon_log.txt", log);
    check_run r = run({logdir});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(clean_line(4), first_line(r.out));
}

// FIFOs planted where the check reads (the activity log, a capture given by
// name) never hold it: it answers at once, taking only regular files.
TEST_F(DiagcheckCli, PlantedFifosNeverHoldTheCheck)
{
    write_pieces(capture, {"1240205140709.qmdl"});
    ASSERT_EQ(0, mkfifo((base + "/trevalon_log.txt").c_str(), 0666));
    std::string out;
    EXPECT_EQ(0, run_to_end({DIAGCHECK_BIN, logdir}, out, "", 10000)) << out;
    EXPECT_EQ(0u, out.find("CLEAN: all " + std::to_string(frames.size()) + " frames are good in 1 file,"))
        << out;

    const std::string fifo = tmp.path + "/1240205140710.qmdl";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));
    EXPECT_EQ(2, run_to_end({DIAGCHECK_BIN, fifo}, out, "", 10000)) << out;
    EXPECT_NE(std::string::npos, out.find("cannot open " + fifo + ": not a regular file")) << out;
}

// Symlinks planted in a log directory or beside it (the capture makes none:
// it never writes through one) lead out of it: to another file, or to one
// that never ends, such as /proc/self/pagemap. A capture name, the record
// or the activity log that is a symlink is none of the log's: the check
// reads the log's own files alone.
TEST_F(DiagcheckCli, SymlinksAreNotTheLogsFiles)
{
    write_pieces(capture, {"1240205140709.qmdl"});
    std::vector<gen_frame> other;
    bytes elsewhere = gen_capture(4, 50, other);
    write_file(tmp.path + "/elsewhere.qmdl", std::string(elsewhere.begin(), elsewhere.end()));
    const std::string mine = "./qxdmlog/qxdmlog_1240205140705/1240205140709.qmdl";
    write_file(tmp.path + "/elsewhere.txt", "[124/02/05/ 14:07:05]: log started!\n"
                                            "[124/02/05/ 14:07:05]: log file: " + mine + "\n"
                                            "[124/02/05/ 14:07:09]: capture lost data in " + mine +
                                                ": 4 failed writes, errno(28)\n");
    ASSERT_EQ(0, symlink((tmp.path + "/elsewhere.qmdl").c_str(), (logdir + "/1240205140710.qmdl").c_str()));
    const std::string clean = "CLEAN: all 900 frames are good in 1 file, " + std::to_string(capture.size()) + " bytes";
    for (const std::string &link : {logdir + "/diaglog_record.txt", base + "/trevalon_log.txt"}) {
        SCOPED_TRACE(link);
        ASSERT_EQ(0, symlink((tmp.path + "/elsewhere.txt").c_str(), link.c_str()));
        check_run r = run({logdir});
        EXPECT_EQ(0, r.status) << r.out << r.err;
        EXPECT_EQ(clean, first_line(r.out));
        ASSERT_EQ(0, unlink(link.c_str()));
    }
}

TEST_F(DiagcheckCli, NumberedNamesFollowThePlainOne)
{
    write_pieces(capture, {"1240205140709.qmdl", "1240205140709_1.qmdl", "1240205140709_2.qmdl",
                           "1240205140709_10.qmdl", "1240205140710.qmdl"});
    write_file(logdir + "/notes.txt", "not a capture");
    write_file(logdir + "/1240205140700.qmdl.bak", "not a capture either");
    check_run r = run({logdir + "/"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(clean_line(5), first_line(r.out));
}

// One flipped byte in the second file: reported with that file and the
// offset of its frame there, in the text and in JSON.
TEST_F(DiagcheckCli, BadFrameWithFileAndOffset)
{
    bytes damaged = capture;
    const gen_frame &f = frames[700];
    damaged[gen_plain_byte(capture, f)] ^= 1;
    write_pieces(damaged, {"1240205140709.qmdl", "1240205140710.qmdl"});
    std::string second = logdir + "/1240205140710.qmdl";
    uint64_t offset = f.start - (frames[450].start + 5), length = f.end - 1 - f.start;

    check_run r = run({logdir});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("BAD: 1 of 900 frames are bad (1 bad FCS) in 2 files, " + std::to_string(capture.size()) + " bytes",
              first_line(r.out));
    EXPECT_NE(std::string::npos, r.out.find("\n  " + second + " offset " + std::to_string(offset) +
                                            ": bad FCS, " + std::to_string(length) + " bytes\n"));
    r = run({"--json", logdir});
    EXPECT_EQ(1, r.status);
    for (std::string field : {std::string("\"verdict\": \"bad\","), std::string("\"frames\": 900,"),
                              std::string("\"bad_fcs\": 1,"), std::string("\"more_bad_frames\": 0,\n"),
                              "{\"file\": \"" + second + "\", \"offset\": " + std::to_string(offset) +
                                  ", \"problem\": \"bad_fcs\", \"length\": " + std::to_string(length) + "}"})
        EXPECT_NE(std::string::npos, r.out.find(field)) << field << "\n" << r.out;
}

struct trouble {
    const char *name;
    std::function<std::vector<std::string>(DiagcheckCli &)> args;
    int status;
    std::string out_first, err;  // err: a line that stderr must hold
};

TEST_F(DiagcheckCli, TroubleLinesAndStatus)
{
    const std::string missing = tmp.path + "/absent.qmdl", file = tmp.path + "/plain.qmdl";
    write_file(file, "");
    const trouble cases[] = {
        {"empty captures", [](DiagcheckCli &t) {
             write_file(t.logdir + "/1240205140709.qmdl", "");
             write_file(t.logdir + "/1240205140710.qmdl", "");
             return std::vector<std::string>{t.logdir};
         }, 0, "EMPTY: no complete frame in 2 files, 0 bytes", ""},
        {"missing file", [&](DiagcheckCli &) { return std::vector<std::string>{file, missing}; }, 2, "",
         "diagcheck: cannot open " + missing + ": No such file or directory (errno 2)\n"},
        {"path through a file", [&](DiagcheckCli &) { return std::vector<std::string>{file + "/x.qmdl"}; }, 2, "",
         "diagcheck: cannot open " + file + "/x.qmdl: Not a directory (errno 20)\n"},
        {"read error", [](DiagcheckCli &) { return std::vector<std::string>{"/proc/self/mem"}; }, 2, "",
         "diagcheck: cannot read /proc/self/mem: Input/output error (errno 5)\n"},
        {"no captures", [](DiagcheckCli &t) {
             write_file(t.logdir + "/notes.txt", "x");
             return std::vector<std::string>{t.logdir};
         }, 2, "", "diagcheck: " + logdir + ": no capture files (*.qmdl)\n"},
        {"no argument", [](DiagcheckCli &) { return std::vector<std::string>{"--json"}; }, 2, "",
         "usage: diagcheck [--json]"},
        {"unknown option", [](DiagcheckCli &) { return std::vector<std::string>{"--frob", "x"}; }, 2, "",
         "diagcheck: unknown option --frob\n"},
        {"help", [](DiagcheckCli &) { return std::vector<std::string>{"--help"}; }, 0,
         "usage: diagcheck [--json] CAPTURE.qmdl... | LOG_DIR... | BASE_DIR", ""},
    };
    for (const trouble &c : cases) {
        SCOPED_TRACE(c.name);
        check_run r = run(c.args(*this));
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.out_first, first_line(r.out));
        if (c.err.empty()) {
            EXPECT_EQ("", r.err);
        } else {
            EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
        }
        ASSERT_EQ(0, system(("rm -f '" + logdir + "'/*").c_str()));
    }
}

// Root reads any file, so the check then runs as nobody.
TEST_F(DiagcheckCli, UnreadableFile)
{
    std::string file = tmp.path + "/locked.qmdl";
    write_file(file, std::string(capture.begin(), capture.end()));
    ASSERT_EQ(0, chmod(file.c_str(), 0));
    bool root = geteuid() == 0;
    if (root && run_check({"--help"}, scratch.path, true).status != 0)
        GTEST_SKIP() << "nobody cannot run " << DIAGCHECK_BIN;
    check_run r = run_check({file}, scratch.path, root);
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("diagcheck: cannot open " + file + ": Permission denied (errno 13)\n", r.err);
}

// Six files of one log against what its activity log says: files the ring
// removed, losses the capture recorded (of this log or of another one beside
// it), files gone without a trace, and later files given on their own.
struct log_case {
    const char *name;
    std::vector<size_t> present;  // which of the six files are there
    std::string lines;            // activity-log lines after the six "log file:" ones
    int file;                     // the argument: that file alone, or -1: the log directory
    int status;
    std::string verdict;
    std::vector<std::string> text, json;  // each must appear in that output
    bool remade = false;  // the log directory made again: its own record names from `lines` on
};

struct DiagcheckLog : DiagcheckCli {
    const std::string mine = "./qxdmlog/qxdmlog_1240205140705/", other = "./qxdmlog/qxdmlog_1240205140000/";
    std::vector<std::string> names = {"1240205140709.qmdl", "1240205140710.qmdl", "1240205140711.qmdl",
                                      "1240205140712.qmdl", "1240205140713.qmdl", "1240205140714.qmdl"};
    // Where file i begins: a few bytes into a frame, as write_pieces cuts.
    uint64_t cut(size_t i) { return i == 0 ? 0 : i == 6 ? capture.size() : frames[i * 150].start + 5; }
    std::string path(size_t i) { return logdir + "/" + names[i]; }
    std::string line(const std::string &text) { return "[124/02/05/ 14:07:30]: " + text; }
    std::string lines(size_t from, size_t to, const std::string &what, const std::string &dir)
    {
        std::string out;
        for (size_t i = from; i < to; i++)
            out += line(what + dir + names[i]) + "\n";
        return out;
    }
    // The verdict's note for file i as the first: it begins in frame i * 150.
    std::string tail_note(size_t i)
    {
        return "; the stream begins inside a frame (" + std::to_string(frames[i * 150].end - 1 - cut(i)) + " bytes)";
    }
    std::string bytes_from(size_t i, size_t to = 6) { return std::to_string(cut(to) - cut(i)) + " bytes"; }
    void lay_out(const log_case &c)
    {
        ASSERT_EQ(0, system(("rm -f '" + logdir + "'/*").c_str()));
        for (size_t i : c.present)
            write_file(path(i), std::string(capture.begin() + cut(i), capture.begin() + cut(i + 1)));
        write_file(base + "/trevalon_log.txt", line("log started!") + "\n" + lines(0, 6, "log file: ", mine) +
                                                   line("log file: " + other + "1240205140001.qmdl") + "\n" + c.lines);
        if (c.remade)
            write_file(logdir + "/diaglog_record.txt", c.lines + lines(3, 6, "log file: ", mine));
    }
    // The check of `arg`: its status, verdict and lines of the text, then
    // the same verdict and the pieces `json` in its JSON.
    void expect_report(const std::string &arg, int status, const std::string &verdict,
                       const std::vector<std::string> &text, const std::vector<std::string> &json)
    {
        check_run r = run({arg});
        EXPECT_EQ(status, r.status) << r.err;
        EXPECT_EQ(verdict, first_line(r.out));
        EXPECT_EQ("", r.err);
        for (const std::string &t : text)
            EXPECT_NE(std::string::npos, r.out.find(t)) << t << "\n" << r.out;
        r = run({"--json", arg});
        EXPECT_EQ(status, r.status);
        EXPECT_NE(std::string::npos, r.out.find("\"summary\": \"" + verdict + "\",")) << r.out;
        for (const std::string &j : json)
            EXPECT_NE(std::string::npos, r.out.find(j)) << j << "\n" << r.out;
    }
};

TEST_F(DiagcheckLog, WhatTheActivityLogSays)
{
    const std::string lost = line("capture lost data in " + mine + names[2] + ": 4 failed writes, errno(28)");
    const std::string gone = line("log dir <" + mine + "> gone, capture goes on in " + mine + names[3]);
    const std::string others = line("capture lost data in " + other + "1240205140001.qmdl: 9 failed writes, errno(28)") +
                               "\n" + line("log dir <" + other + "> gone, capture goes on in " + other + "1.qmdl") + "\n";
    const std::string ring_tail = tail_note(3), all = "900 frames are good in 6 files, " + bytes_from(0);
    const std::string tail_length = std::to_string(frames[450].end - 1 - cut(3));
    const log_case cases[] = {
        {"ring", {3, 4, 5}, lines(0, 3, "log file removed: ", mine), -1, 0,
         "CLEAN: all 449 frames are good in 3 files (3 more removed by the ring), " + bytes_from(3) + ring_tail,
         {"\nremoved by the ring         3\n",
          "\nbegins inside a frame       " + tail_length + " bytes at " + path(3) + " offset 0\n"},
         {"\"verdict\": \"clean\",", "\"removed_by_ring\": 3,", "\"missing_files\": [],",
          "\"begins_inside\": {\"file\": \"" + path(3) + "\", \"offset\": 0, \"length\": " + tail_length + "},",
          "\"recorded_losses\": [],", "\"more_recorded_losses\": 0\n"}},
        {"a loss of this log", {0, 1, 2, 3, 4, 5}, lost + "\n", -1, 1,
         "BAD: all " + all + "; the capture recorded losses (1)",
         {"\nthe capture recorded losses (1):\n  " + lost + "\n"},
         {"\"verdict\": \"bad\",", "\"bad\": 0,", "\"recorded_losses\": [\"" + lost + "\"],"}},
        {"losses of another log", {0, 1, 2, 3, 4, 5}, others, -1, 0, "CLEAN: all " + all, {},
         {"\"verdict\": \"clean\",", "\"recorded_losses\": [],", "\"removed_by_ring\": 0,"}},
        {"the log directory removed", {3, 4, 5}, gone + "\n", -1, 1,
         "BAD: all 449 frames are good in 3 files, " + bytes_from(3) + "; the capture recorded losses (1); "
         "3 files it opened are missing" + ring_tail,
         {"\nmissing files (3):\n  " + path(0) + "\n  " + path(1) + "\n  " + path(2) + "\n",
          "\nthe capture recorded losses (1):\n  " + gone + "\n"},
         {"\"missing_files\": [\"" + path(0) + "\", \"" + path(1) + "\", \"" + path(2) + "\"],",
          "\"recorded_losses\": [\"" + gone + "\"],"}},
        // Its own record names the file that goes on from the removed one
        // first: that file still begins inside a frame.
        {"the log directory removed and made again", {3, 4, 5}, gone + "\n", -1, 1,
         "BAD: all 449 frames are good in 3 files, " + bytes_from(3) + "; the capture recorded losses (1)" + ring_tail,
         {"\nthe capture recorded losses (1):\n  " + gone + "\n"},
         {"\"missing_files\": [],", "\"recorded_losses\": [\"" + gone + "\"],"}, true},
        {"a later file on its own", {0, 1, 2, 3, 4, 5}, lost + "\n", 4, 0,
         "CLEAN: all 149 frames are good in 1 file, " + bytes_from(4, 5) + tail_note(4) +
             "; the stream ends inside a frame (5 bytes)", {}, {"\"verdict\": \"clean\","}},
        {"the first file on its own", {0, 1, 2, 3, 4, 5}, "", 0, 0,
         "CLEAN: all 150 frames are good in 1 file, " + bytes_from(0, 1) + "; the stream ends inside a frame (5 bytes)",
         {}, {"\"begins_inside\": null,"}},
    };
    for (const log_case &c : cases) {
        SCOPED_TRACE(c.name);
        lay_out(c);
        expect_report(c.file < 0 ? logdir : path(c.file), c.status, c.verdict, c.text, c.json);
    }
    unlink((base + "/trevalon_log.txt").c_str());
    check_run r = run({path(4)});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("BAD: 1 of 150 frames are bad (1 bad FCS) in 1 file, " + bytes_from(4, 5) +
                  "; the stream ends inside a frame (5 bytes)", first_line(r.out));
}

// The folder adb pull brings back: two log directories and the activity log.
// Each log is checked on its own, in the order of their stamps (the later one
// made first here), one verdict each and a last line for all; the exit
// status is the worst. An empty log directory is unreadable: status 2.
TEST_F(DiagcheckCli, BaseDirectoryChecksEachLogInTimeOrder)
{
    std::string later = base + "/qxdmlog_1240205150000";
    ASSERT_EQ(0, mkdir(later.c_str(), 0700));
    bytes damaged = capture;
    damaged[gen_plain_byte(capture, frames[40])] ^= 1;
    write_file(later + "/1240205150001.qmdl", std::string(damaged.begin(), damaged.end()));
    write_file(logdir + "/1240205140709.qmdl", std::string(capture.begin(), capture.end()));
    write_file(base + "/trevalon_log.txt",
               "[124/02/05/ 14:07:05]: log started!\n"
               "[124/02/05/ 14:07:09]: log file: ./qxdmlog/qxdmlog_1240205140705/1240205140709.qmdl\n"
               "[124/02/05/ 15:00:00]: log started!\n"
               "[124/02/05/ 15:00:01]: log file: ./qxdmlog/qxdmlog_1240205150000/1240205150001.qmdl\n");
    std::string size = std::to_string(capture.size()), count = std::to_string(frames.size());
    check_run r = run({base + "/"});
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_EQ("qxdmlog_1240205140705: CLEAN: all " + count + " frames are good in 1 file, " + size + " bytes\n"
              "qxdmlog_1240205150000: BAD: 1 of " + count + " frames are bad (1 bad FCS) in 1 file, " + size +
              " bytes\n"
              "BAD: 1 of 2 logs is not clean (1 bad, 0 unreadable)\n", r.out);
    EXPECT_EQ("", r.err);

    r = run({"--json", base});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.out.find("\"status\": 1,\n\"summary\": \"BAD: 1 of 2 logs")) << r.out;
    EXPECT_LT(r.out.find("qxdmlog_1240205140705\", \"status\": 0"), r.out.find("qxdmlog_1240205150000\", \"status\": 1"));

    // Each log directory given on its own is checked as before.
    r = run({logdir});
    EXPECT_EQ(0, r.status);
    r = run({later});
    EXPECT_EQ(1, r.status);

    // A third, empty one (a capture that wrote nothing): unreadable, the worst.
    ASSERT_EQ(0, mkdir((base + "/qxdmlog_1240205160000").c_str(), 0700));
    r = run({base});
    EXPECT_EQ(2, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("qxdmlog_1240205160000: UNREADABLE: " + base +
                                            "/qxdmlog_1240205160000: no capture files (*.qmdl)\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("BAD: 2 of 3 logs are not clean (1 bad, 1 unreadable)\n")) << r.out;
}

// The losses the capture writes in other words than "capture lost data in":
// bytes of the stream its ring had no room for while the disk stalled
// (record and activity log), bytes read while the modem was configured that
// no file took, a failed flush (record), bytes someone removed with a file.
// The cut fell between two frames, so every frame left is good: only the
// line tells of the loss. The record's closing sum is no loss of its own,
// but stands for losses whose lines are not there.
TEST_F(DiagcheckLog, LossesOfTheStreamAreRecordedLosses)
{
    const std::string all = "900 frames are good in 6 files, " + bytes_from(0);
    const std::string sum = "capture lost 4096 bytes in 1 losses";
    struct loss_case {
        std::string text;
        bool in_activity_log;  // the capture writes it there too
        int losses;
    } cases[] = {
        {"capture lost 12713984 bytes of the stream at " + std::to_string(cut(3)) + " to " +
             std::to_string(cut(3) + 12713984) + ": the ring of the stream was full, the storage fell behind",
         true, 1},
        {"capture lost 4096 bytes read while the modem was configured: no file took them", false, 1},
        {"log file flush failed, errno(5)", false, 1},
        {"300000 bytes went with the removed log file " + mine + names[2], true, 1},
        {"0 bytes went with the removed log file " + mine + names[2], true, 0},
        {"", false, 1},  // the sum alone
    };
    for (const loss_case &l : cases) {
        SCOPED_TRACE(l.text);
        const std::string lost = l.text.empty() ? line(sum) : line(l.text);
        lay_out({"", {0, 1, 2, 3, 4, 5}, "", -1, 0, "", {}, {}});
        write_file(logdir + "/diaglog_record.txt", line("log started!") + "\n" + lines(0, 6, "log file: ", mine) +
                                                       lost + "\n" + line("log stopped!") + "\n" +
                                                       (l.losses ? line(sum) + "\n" : ""));
        check_run r = run({logdir});
        EXPECT_EQ(l.losses ? 1 : 0, r.status) << r.out;
        if (!l.losses) {
            EXPECT_EQ("CLEAN: all " + all, first_line(r.out));
            continue;
        }
        EXPECT_EQ("BAD: all " + all + "; the capture recorded losses (1)", first_line(r.out));
        EXPECT_NE(std::string::npos, r.out.find("\nthe capture recorded losses (1):\n  " + lost + "\n")) << r.out;
        if (!l.in_activity_log)
            continue;
        // Without a record: an activity log's line that names no log is
        // that of the log whose file the capture made last before it.
        unlink((logdir + "/diaglog_record.txt").c_str());
        const std::string others = l.text.find(mine) == std::string::npos ? lost + "\n" : "";
        write_file(base + "/trevalon_log.txt", line("log started!") + "\n" + lines(0, 3, "log file: ", mine) + lost +
                                                   "\n" + lines(3, 6, "log file: ", mine) + line("log stopped!") +
                                                   "\n" + line("log started!") + "\n" +
                                                   line("log file: " + other + "1240205140001.qmdl") + "\n" + others);
        r = run({logdir});
        EXPECT_EQ(1, r.status) << r.out;
        EXPECT_EQ("BAD: all " + all + "; the capture recorded losses (1)", first_line(r.out));
    }
}

// The record says how many bytes each file got when it was closed. A file
// that holds fewer now (a pull cut short, a cleaner that emptied it) lost
// bytes the capture wrote, even where the cut left no bad frame: here the
// last file ends right after a frame's flag. A file the ring removed is
// neither there nor short.
TEST_F(DiagcheckLog, FileShorterThanTheRecordSaysIsBad)
{
    const uint64_t kept = frames[850].end;  // the last file cut after frame 850
    struct cut_case {
        const char *name;
        size_t first;   // the files before it were removed by the ring
        bool cut_last;
        int status;
        std::string verdict;
        std::vector<std::string> text, json;
    } cases[] = {
        {"every file whole", 0, false, 0, "CLEAN: all 900 frames are good in 6 files, " + bytes_from(0), {},
         {"\"cut_files\": [],"}},
        {"the last file cut at a frame's end", 0, true, 1,
         "BAD: all 851 frames are good in 6 files, " + std::to_string(kept) +
             " bytes; 1 file is shorter than the capture wrote it",
         {"\nfiles shorter than the capture wrote them (1):\n  " + path(5) + ": " + std::to_string(kept - cut(5)) +
          " of " + std::to_string(cut(6) - cut(5)) + " bytes\n"},
         {"\"verdict\": \"bad\",", "\"cut_files\": [{\"file\": \"" + path(5) + "\", \"bytes\": " +
                                       std::to_string(kept - cut(5)) + ", \"written\": " +
                                       std::to_string(cut(6) - cut(5)) + "}],"}},
        {"the first files removed by the ring", 2, false, 0,
         "CLEAN: all 599 frames are good in 4 files (2 more removed by the ring), " + bytes_from(2) + tail_note(2),
         {}, {"\"cut_files\": [],"}},
    };
    for (const cut_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<size_t> present;
        for (size_t i = c.first; i < 6; i++)
            present.push_back(i);
        lay_out({"", present, "", -1, 0, "", {}, {}});
        if (c.cut_last) {
            ASSERT_EQ(0, truncate(path(5).c_str(), kept - cut(5)));
        }
        std::string record = line("log started!") + "\n";
        for (size_t i = 0; i < 6; i++)
            record += line("log file: " + mine + names[i] + " (device 1, inode " + std::to_string(i + 2) + ")") +
                      "\n" + line("log file closed: " + mine + names[i] + ", " + bytes_from(i, i + 1)) + "\n";
        record += lines(0, c.first, "log file removed: ", mine) + line("log stopped!") + "\n";
        write_file(logdir + "/diaglog_record.txt", record);
        expect_report(logdir, c.status, c.verdict, c.text, c.json);
    }
}

// The picture's path slipped in front of the captures (`--timeline` with its
// OUT.svg forgotten): the check only reads, so a capture file named there is
// never written over, nor is anything written into a log directory checked,
// and the slip is said in one line.
TEST_F(DiagcheckCli, TimelineNeverWritesOverACapture)
{
    std::vector<std::string> names = {"1240205140709.qmdl", "1240205140710.qmdl"};
    write_pieces(capture, names);
    const std::string first = logdir + "/" + names[0], second = logdir + "/" + names[1];
    const std::string before = read_file(first), picture = logdir + "/picture.svg";
    const std::string what = "; give the picture's own .svg path, outside the log directories checked, right after "
                             "--timeline\n";
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--timeline", first, second}, "diagcheck: --timeline " + first + ": it has a capture file's name" + what},
        {{"--timeline", first, logdir}, "diagcheck: --timeline " + first + ": it has a capture file's name" + what},
        {{"--timeline", picture, logdir},
         "diagcheck: --timeline " + picture + ": it lies in the log directory " + logdir + what},
    };
    for (const auto &c : cases) {
        check_run r = run(c.args);
        EXPECT_EQ(before, read_file(first)) << r.out << r.err;
        EXPECT_EQ(2, r.status) << r.out << r.err;
        EXPECT_EQ(c.err, r.err);
        EXPECT_NE(0, access(picture.c_str(), F_OK));
        write_file(first, before);
    }
}

// A log directory's name is bytes, not always UTF-8 (a card written by
// another system): the picture stays well-formed XML, each byte that is no
// character shown as \xNN, a real character kept.
TEST_F(DiagcheckCli, TimelineOfANameThatIsNotUtf8)
{
    const std::string odd = base + "/qxdmlog_\xFF\xC3(\xC3\xA9", svg = tmp.path + "/timeline.svg";
    ASSERT_EQ(0, mkdir(odd.c_str(), 0700));
    write_file(odd + "/1240205140709.qmdl", std::string(capture.begin(), capture.end()));
    check_run r = run({"--timeline", svg, odd});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    std::string picture = read_file(svg);
    EXPECT_NE(std::string::npos, picture.find("\n<title>capture timeline: qxdmlog_\\xFF\\xC3(\xC3\xA9</title>\n"))
        << picture.substr(0, 400);
    // The é's two bytes, in the title and in the heading, are the only ones
    // above ASCII.
    EXPECT_EQ(4, std::count_if(picture.begin(), picture.end(), [](char c) { return c & 0x80; }));
    unlink(svg.c_str());
    unlink((odd + "/1240205140709.qmdl").c_str());
    rmdir(odd.c_str());
}
