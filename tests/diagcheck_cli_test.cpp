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
#include "test_util.h"

// Each test lays out capture files in a temporary directory, runs the diagcheck binary in a child
// process and compares its exit status, stdout and stderr with exact text. The fixture generates
// one capture of 900 frames, and write_pieces spreads it over several files with the cuts inside
// frames. A directory therefore checks clean only when its files are joined in the order written,
// so a CLEAN line proves the order too. run_check collects the results, and its output files go to
// a second directory, apart from the captures.
struct check_run {
    int status;  // exit status, or 128 + signal
    std::string out, err;
};

// Serves as both user id and group id when the child gives up root.
static const uid_t NOBODY = 65534;

// Runs diagcheck to its end, its output going to files in `scratch`.
static check_run run_check(const std::vector<std::string> &args, const std::string &scratch,
                           bool as_nobody = false)
{
    // Files rather than pipes: nobody has to drain them while the child runs, so waitpid cannot
    // hang on a full pipe.
    std::string out = scratch + "/out.txt", err = scratch + "/err.txt";
    pid_t pid = fork();
    if (pid == 0) {
        // Opened before the user changes, since the descriptors stay usable afterwards even where
        // nobody could not create files in `scratch`.
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
            _exit(127);
        // The order matters: after setuid the process no longer has the right to change its groups
        // or group id.
        if (as_nobody && (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0))
            _exit(127);
        std::vector<char *> argv = {const_cast<char *>(DIAGCHECK_BIN)};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        execv(DIAGCHECK_BIN, argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers the child
        // inherited from the test process.
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // The child has ended, so both files are complete. A child killed by signal 11 gives 128 + 11
    // = 139, which no expected status here equals.
    check_run run{WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), read_file(out), read_file(err)};
    unlink(out.c_str());
    unlink(err.c_str());
    return run;
}

static std::string first_line(const std::string &text)
{
    // Without a newline find returns npos and the whole text comes back; empty text stays empty.
    return text.substr(0, text.find('\n'));
}

typedef std::vector<uint8_t> bytes;

struct DiagcheckCli : testing::Test {
    temp_dir tmp, scratch;
    std::string base = tmp.path + "/qxdmlog";
    std::string logdir = base + "/qxdmlog_1240205140705";
    std::vector<gen_frame> frames;
    // gen_capture fills `frames`, so `frames` must stay declared above: members are initialised in
    // declaration order, and a later one would be used before it is constructed.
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
            // With 900 frames and two names the first piece ends 5 bytes into frame 450, and the
            // last piece takes all that remains. There must be no more names than frames, or a
            // piece could come out empty or run backwards.
            size_t to = i + 1 == names.size() ? stream.size() : frames[(i + 1) * frames.size() / names.size()].start + 5;
            write_file(logdir + "/" + names[i], std::string(stream.begin() + from, stream.begin() + to));
            from = to;
        }
    }
    check_run run(const std::vector<std::string> &args) { return run_check(args, scratch.path); }
    std::string clean_line(size_t files)
    {
        // A frame cut between two files counts once, so the frame and byte totals are those of the
        // uncut capture however many files there are.
        return "CLEAN: all " + std::to_string(frames.size()) + " frames are good in " +
               std::to_string(files) + " files, " + std::to_string(capture.size()) + " bytes";
    }
};

// Names that do not sort in the order written (a clock set back): the
// activity log beside the log directory gives the order.
TEST_F(DiagcheckCli, ActivityLogGivesTheOrder)
{
    // Sorted by name these would come as 703, 704, 709, which is piece two, piece three, piece
    // one.
    std::vector<std::string> names = {"1240205140709.qmdl", "1240205140703.qmdl", "1240205140704.qmdl"};
    write_pieces(capture, names);
    std::string log = "[124/02/05/ 14:07:05]: log started!\n";
    // Every entry is followed by one for another log directory, which must not affect the order or
    // the file count.
    for (const std::string &n : names)
        log += "[124/02/05/ 14:07:09]: log file: ./qxdmlog/qxdmlog_1240205140705/" + n + "\n" +
               "[124/02/05/ 14:07:09]: log file: ./qxdmlog/qxdmlog_1240205140000/1240205140001.qmdl\n";
    write_file(base + "/trevalon_log.txt", log);
    // Kept to show that the check leaves the capture's contents as they were.
    std::string before = read_file(logdir + "/" + names[0]);

    check_run r = run({logdir});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(clean_line(3), first_line(r.out));
    EXPECT_NE(std::string::npos, r.out.find(": first " + logdir + "/1240205140709.qmdl, last " + logdir +
                                            "/1240205140704.qmdl\n"));
    EXPECT_EQ("", r.err);
    EXPECT_EQ(before, read_file(logdir + "/" + names[0]));

    // Without the activity log only the time stamps are left to sort by; the pieces then join
    // wrongly and the cut frames turn bad.
    unlink((base + "/trevalon_log.txt").c_str());
    r = run({logdir});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("BAD: ", first_line(r.out).substr(0, 5));
}

TEST_F(DiagcheckCli, NumberedNamesFollowThePlainOne)
{
    // Plain text sorting would put _10 before _2, so the suffix has to be compared as a number.
    write_pieces(capture, {"1240205140709.qmdl", "1240205140709_1.qmdl", "1240205140709_2.qmdl",
                           "1240205140709_10.qmdl", "1240205140710.qmdl"});
    // Taking either of these as a capture would change the file count from 5.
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
    // Frame 700 lies wholly in the second file, as the cut falls in frame 450.
    const gen_frame &f = frames[700];
    damaged[gen_plain_byte(capture, f)] ^= 1;
    write_pieces(damaged, {"1240205140709.qmdl", "1240205140710.qmdl"});
    std::string second = logdir + "/1240205140710.qmdl";
    // The second file starts at frames[450].start + 5, so that is subtracted to get the offset
    // within it. The length leaves out the frame's last byte: a frame from 20 to 50 is reported as
    // 29 bytes.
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
                              std::string("\"bad_fcs\": 1,"), std::string("\"more_bad_frames\": 0\n"),
                              "{\"file\": \"" + second + "\", \"offset\": " + std::to_string(offset) +
                                  ", \"problem\": \"bad_fcs\", \"length\": " + std::to_string(length) + "}"})
        EXPECT_NE(std::string::npos, r.out.find(field)) << field << "\n" << r.out;
}

// One row of the table below. `args` is a function so that a row can create its files just before
// its own run; an empty `err` demands an empty stderr.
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
    // The read error needs no faulty disk: /proc/self/mem opens, but reading at offset 0 fails
    // with EIO because that address is not mapped. Captures without a complete frame are no
    // failure and give status 0.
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
         "usage: diagcheck [--json] CAPTURE.qmdl... | LOG_DIR...", ""},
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
        // The next row must find the directory empty, or the empty captures of the first row would
        // be found by the row that expects none. When nothing matches, rm -f still returns 0.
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
    // A trial run tells whether nobody can execute the binary at all; otherwise status 127 would
    // look like a failed check.
    if (root && run_check({"--help"}, scratch.path, true).status != 0)
        GTEST_SKIP() << "nobody cannot run " << DIAGCHECK_BIN;
    // An ordinary user is already refused by mode 0, so the user changes only under root.
    check_run r = run_check({file}, scratch.path, root);
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("diagcheck: cannot open " + file + ": Permission denied (errno 13)\n", r.err);
}
