// Asking a running capture how it is: "-status" against what its files hold,
// while it captures and while the modem is away; nothing running; a name
// another user holds; found by its port once its base directory is gone;
// another user asking (or stopping) is refused.
#include <grp.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "e2e.h"
#include "harness/procfs.h"
#include "harness/slow_disk.h"
#include "live/local_socket.h"

typedef std::map<std::string, std::string> status_lines;


// The "name: value" lines of a status answer.
static status_lines parse_status(const std::string &out)
{
    status_lines lines;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t colon = line.find(": ");
        if (colon != std::string::npos)
            lines[line.substr(0, colon)] = line.substr(colon + 2);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return lines;
}

// "-status" for the base directory of `run`: the exit status, the lines.
static int ask_status(e2e_run &run, status_lines &lines, std::string *out = nullptr)
{
    std::string text;
    int status = run_to_end({DIAGLOG_BIN, "-status", "-d", run.dir.path}, text);
    lines = parse_status(text);
    if (out)
        *out = text;
    return status;
}

static uint64_t number(const status_lines &lines, const std::string &name)
{
    auto it = lines.find(name);
    return it == lines.end() ? ~0ull : strtoull(it->second.c_str(), nullptr, 10);
}

static const char *const status_names[] = {
    "state", "pid", "since", "port", "base dir", "log dir", "current file", "current size", "files", "kept",
    "removed by ring", "bytes", "bytes read", "bytes in files", "bytes removed by ring",
    "bytes with removed files", "rate", "lost", "modem resets", "longest unread", "configuration",
    "console lines dropped", "live clients", "live bytes skipped", "live bytes dropped",
};

TEST(Status, RunningCaptureMatchesItsFiles)
{
    e2e_run run;
    run.start_sim({"--rate", "300000"});
    run.start_capture({"-s", "1"});
    std::vector<std::string> files;
    ASSERT_TRUE(wait_for([&] {
        files = logged_capture_files(run.activity());
        return files.size() >= 2 && file_size(files.back()) > 0;
    }, 120000));
    uint64_t before = total_size(logged_capture_files(run.activity()));
    status_lines lines;
    std::string out;
    ASSERT_EQ(0, ask_status(run, lines, &out)) << out;
    files = logged_capture_files(run.activity());
    uint64_t after = total_size(files);
    // Status lines end in LF alone, for grep -x and the shell's arithmetic.
    ASSERT_NE(std::string::npos, out.find("\nstate: ")) << out;
    EXPECT_EQ(std::string::npos, out.find('\r', out.find("\nstate: "))) << out;
    for (const char *name : status_names)
        EXPECT_EQ(1u, lines.count(name)) << name << "\n" << out;
    EXPECT_EQ("capturing", lines["state"]);
    EXPECT_EQ((uint64_t)run.tool.pid(), number(lines, "pid"));
    EXPECT_EQ(run.sim.diag, lines["port"]);
    EXPECT_EQ(run.base(), lines["base dir"]);
    EXPECT_EQ(0u, files.back().find(lines["log dir"]));
    // Bytes are counted as they are written: between the files' totals
    // before and after the question, but for the one write (a block of 64
    // KiB at most) that may be in its file and not yet counted when asked.
    const uint64_t in_flight = 65536;
    EXPECT_LE(before, number(lines, "bytes") + in_flight) << out;
    EXPECT_GE(after, number(lines, "bytes")) << out;
    EXPECT_LE(before, number(lines, "bytes in files") + in_flight) << out;
    EXPECT_GE(after, number(lines, "bytes in files")) << out;
    EXPECT_EQ(0u, number(lines, "bytes removed by ring"));
    EXPECT_EQ(0u, number(lines, "bytes with removed files"));
    // What is read is stored, or still on its way.
    EXPECT_LE(number(lines, "bytes in files"), number(lines, "bytes read")) << out;
    EXPECT_EQ(files.back(), lines["current file"]) << out;
    EXPECT_GE((uint64_t)file_size(files.back()), number(lines, "current size"));
    EXPECT_EQ(files.size(), number(lines, "files"));
    EXPECT_EQ(files.size(), number(lines, "kept"));
    EXPECT_EQ(0u, number(lines, "removed by ring"));
    EXPECT_EQ(0u, number(lines, "lost"));
    EXPECT_EQ(0u, number(lines, "modem resets"));
    // The port's longest unread time so far, in whole milliseconds.
    uint64_t unread = number(lines, "longest unread");
    EXPECT_EQ(std::to_string(unread) + " ms", lines["longest unread"]) << out;
    // Bytes came within the last ten seconds, and a second's worth of them is
    // no more than all (the files have grown past 1 MiB by now).
    EXPECT_GT(number(lines, "rate"), 0u) << out;
    EXPECT_LE(number(lines, "rate"), number(lines, "bytes")) << out;
    EXPECT_EQ("5 requests, 5 answered, 0 rejected, 0 unanswered", lines["configuration"]);
    EXPECT_EQ(0u, number(lines, "console lines dropped"));
    EXPECT_EQ(0u, number(lines, "live clients"));
    EXPECT_EQ(0, run.stop_tool()) << run.tool.output();
}

TEST(Status, ModemAway)
{
    e2e_run run;
    const std::string link = run.dir.file("modem");
    run.start_sim({"--link", link, "--vanish-after-bytes", std::to_string(1 << 20)});
    run.start_tool({"-c", sample_cfg, "-p", link, "-d", run.dir.path, "-start"});
    ASSERT_TRUE(run.tool.wait_output("port lost, waiting for the modem to come back\r\n", 120000))
        << run.tool.output();
    status_lines lines;
    std::string out;
    ASSERT_EQ(0, ask_status(run, lines, &out)) << out;
    EXPECT_EQ(0u, lines["state"].find("waiting for the modem since ")) << out;
    EXPECT_EQ("none", lines["port"]) << out;
    EXPECT_EQ("none", lines["current file"]) << out;
    std::vector<std::string> files = logged_capture_files(run.activity());
    EXPECT_EQ(total_size(files), number(lines, "bytes")) << out;
    EXPECT_EQ(files.size(), number(lines, "files")) << out;
    EXPECT_EQ(0, run.stop_tool()) << run.tool.output();
}

// "-status -p" asks the capture that holds the port, whatever "-d" says.
TEST(Status, ByPort)
{
    e2e_run run;
    run.start_sim({"--rate", "100000"});
    run.start_capture();
    temp_dir elsewhere;
    std::string out;
    ASSERT_EQ(0, run_to_end({DIAGLOG_BIN, "-status", "-d", elsewhere.path, "-p", run.sim.diag}, out)) << out;
    status_lines lines = parse_status(out);
    EXPECT_EQ((uint64_t)run.tool.pid(), number(lines, "pid")) << out;
    EXPECT_EQ(run.sim.diag, lines["port"]) << out;
    EXPECT_NE(std::string::npos, out.find("is held by the capture of <" + run.base() + ">")) << out;
    EXPECT_EQ(0, run.stop_tool()) << run.tool.output();
    EXPECT_EQ(1, run_to_end({DIAGLOG_BIN, "-status", "-p", run.sim.diag}, out)) << out;
    EXPECT_NE(std::string::npos, out.find("no capture of ours holds port <" + run.sim.diag + ">")) << out;
}

// A client of the live stream shows among the status lines while it is there.
TEST(Status, LiveClientsCounted)
{
    e2e_run run;
    run.start_sim({"--rate", "100000"});
    const std::string name = "diaglog.test.live." + std::to_string(getpid());
    run.start_capture({"-l", name});
    int client = local_socket_connect(name.c_str());
    ASSERT_GE(client, 0) << strerror(errno);
    status_lines lines;
    std::string out;
    EXPECT_TRUE(wait_for([&] { return ask_status(run, lines, &out) == 0 && lines["live clients"] == "1"; },
                         30000))
        << out;
    close(client);
    EXPECT_TRUE(wait_for([&] { return ask_status(run, lines, &out) == 0 && lines["live clients"] == "0"; },
                         30000))
        << out;
    EXPECT_EQ(0, run.stop_tool()) << run.tool.output();
}

// A client that never reads falls behind and skips; once it has gone,
// "-status" still counts what it skipped, as much as the console said last.
TEST(Status, SkippedBytesOfAClientThatLeftStay)
{
    e2e_run run;
    // Past the client's 8 MiB allowance and its socket's buffers.
    run.start_sim({"--total", "24000000", "--rate", std::to_string(test_rate(4000000)), "--nonblock"});
    const std::string name = "diaglog.test.skip." + std::to_string(getpid());
    run.start_capture({"-l", name});
    int client = local_socket_connect(name.c_str());
    ASSERT_GE(client, 0) << strerror(errno);
    ASSERT_TRUE(run.tool.wait_output("live client 1: ", 300000) &&
                run.tool.wait_output(" bytes skipped\r\n", 300000))
        << run.tool.output();
    close(client);
    ASSERT_TRUE(run.tool.wait_output("live client 1 left", 60000)) << run.tool.output();
    // The client's last account comes before the line of its leaving.
    const std::string out = run.tool.output(), tag = "live client 1: ";
    size_t left = out.find("live client 1 left");
    unsigned long long said = 0;
    for (size_t at = out.find(tag); at != std::string::npos && at < left; at = out.find(tag, at + 1))
        sscanf(out.c_str() + at + tag.size(), "%llu bytes skipped", &said);
    ASSERT_GT(said, 0u) << out;
    status_lines lines;
    std::string text;
    ASSERT_EQ(0, ask_status(run, lines, &text)) << text;
    EXPECT_EQ("0", lines["live clients"]) << text;
    EXPECT_EQ(said, number(lines, "live bytes skipped")) << text;
    EXPECT_EQ(0, run.stop_tool()) << run.tool.output();
}

TEST(Status, NothingRunsThere)
{
    temp_dir dir;
    std::string out;
    EXPECT_EQ(1, run_to_end({DIAGLOG_BIN, "-status", "-d", dir.path}, out)) << out;
    EXPECT_NE(std::string::npos, out.find("no capture runs in " + dir.path + "/qxdmlog\r\n")) << out;
    // No record, no directory, no socket file left behind.
    EXPECT_TRUE(list_dir(dir.path).empty());
}

// Runs diaglog with `args` as nobody, to its end: the exit status (127: it
// could not be run as nobody) and its output.
static int run_as_nobody(const std::vector<std::string> &args, std::string &out)
{
    int pipefd[2];
    if (pipe(pipefd) < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        if (!become_nobody())
            _exit(127);
        std::vector<char *> argv = {const_cast<char *>(DIAGLOG_BIN)};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(DIAGLOG_BIN, argv.data());
        _exit(127);
    }
    close(pipefd[1]);
    char buf[4096];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;)
        out.append(buf, (size_t)n);
    close(pipefd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A process of nobody that holds the abstract name `name` and never accepts;
// with `full` its queue is full too (it connected once itself), so that a
// connect there would wait for ever. Ends when `done` closes, or in two
// minutes.
struct planter {
    pid_t pid = -1;
    int done = -1;
    bool start(const char *name, bool full)
    {
        int ready[2], end[2];
        if (pipe(ready) < 0 || pipe(end) < 0)
            return false;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(end[1]);
            if (!become_nobody())
                _exit(126);
            alarm(120);
            int fd = local_socket_listen(name, 0);
            bool ok = fd >= 0 && (!full || local_socket_connect(name) >= 0);
            (void)!write(ready[1], ok ? "y" : "n", 1);
            char c;
            (void)!read(end[0], &c, 1);
            _exit(0);
        }
        close(ready[1]);
        close(end[0]);
        done = end[1];
        char c = 0;
        bool ok = read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
        return ok;
    }
    ~planter()
    {
        if (done >= 0)
            close(done);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
};

// Another user took the channel's name first: the capture says so once and
// runs on; "-status" believes nothing from that socket and answers from the
// pid record.
TEST(Status, PlantedChannelFallsBackToThePidRecord)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to be another user";
    e2e_run run;
    ASSERT_EQ(0, mkdir(run.base().c_str(), 0700));
    char name[64];
    ASSERT_EQ(0, local_socket_name(name, sizeof name, "status", run.base().c_str()));
    planter plant;
    ASSERT_TRUE(plant.start(name, false));
    run.start_sim({"--rate", "100000"});
    run.start_capture();
    EXPECT_NE(std::string::npos, run.tool.output().find("status channel of <" + run.base() + "> unavailable, errno(98)"))
        << run.tool.output();
    status_lines lines;
    std::string out;
    EXPECT_EQ(0, ask_status(run, lines, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("is held by a process that is no capture of ours")) << out;
    EXPECT_EQ("capturing", lines["state"]) << out;
    EXPECT_EQ((uint64_t)run.tool.pid(), number(lines, "pid")) << out;
    EXPECT_EQ(0, run.stop_tool()) << run.tool.output();
}

// A name held by another user's socket that never accepts, its queue full or
// not, and no capture: "-status" ends, with exit status 1 and a line that
// says why, instead of waiting for ever.
TEST(Status, SquatterNeverHoldsItUp)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to be another user";
    struct row {
        bool full;
        std::vector<std::string> lines;
    } rows[] = {
        {true, {"no answer on the status channel of %s within 5 s\r\n"}},
        {false, {"the status channel of %s is held by a process that is no capture of ours\r\n",
                 "no capture runs in %s\r\n"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.full ? "queue full" : "queue open");
        temp_dir dir;
        const std::string base = dir.path + "/qxdmlog";
        ASSERT_EQ(0, mkdir(base.c_str(), 0700));
        char name[64];
        ASSERT_EQ(0, local_socket_name(name, sizeof name, "status", base.c_str()));
        planter plant;
        ASSERT_TRUE(plant.start(name, r.full));
        std::string out;
        EXPECT_EQ(1, run_to_end({DIAGLOG_BIN, "-status", "-d", dir.path}, out, "", 30000)) << out;
        for (std::string line : r.lines) {
            line.replace(line.find("%s"), 2, base);
            EXPECT_NE(std::string::npos, out.find(line)) << out;
        }
    }
}

// The base directory and the directory above it removed under the capture:
// it runs on, losing what it reads, and "-status -p" and "-stop -p" still
// find it by its port.
TEST(Status, FoundByItsPortWhenItsBaseIsGone)
{
    e2e_run run;
    const std::string above = run.dir.file("above");
    ASSERT_EQ(0, mkdir(above.c_str(), 0700));
    run.start_sim({"--rate", "100000"});
    run.start_capture({"-d", above});
    std::error_code error;
    std::filesystem::remove_all(above, error);
    ASSERT_FALSE(error) << error.message();
    std::string out;
    ASSERT_EQ(0, run_to_end({DIAGLOG_BIN, "-status", "-d", above, "-p", run.sim.diag}, out)) << out;
    status_lines lines = parse_status(out);
    EXPECT_EQ((uint64_t)run.tool.pid(), number(lines, "pid")) << out;
    EXPECT_EQ(run.sim.diag, lines["port"]) << out;
    out.clear();
    // Stop mode's status is log stop's result: 1 when it stopped the capture.
    EXPECT_EQ(1, run_to_end({DIAGLOG_BIN, "-c", sample_cfg, "-d", above, "-p", run.sim.diag, "-stop"}, out))
        << out;
    EXPECT_NE(std::string::npos, out.find("stopping capture process " + std::to_string(run.tool.pid()))) << out;
    int st = run.tool.wait_exit(30000);
    EXPECT_TRUE(WIFEXITED(st)) << run.tool.output();
    EXPECT_FALSE(process_running(run.tool.pid()));
}

TEST(Status, AnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to be another user";
    e2e_run run;
    // Nobody may find the base directory, so that the refusal is the capture's.
    ASSERT_EQ(0, chmod(run.dir.path.c_str(), 0755));
    run.start_sim({"--rate", "100000"});
    run.start_capture();
    std::string out;
    int status = run_as_nobody({"-status", "-d", run.dir.path}, out);
    if (status == 127)
        GTEST_SKIP() << "nobody cannot run " << DIAGLOG_BIN;
    EXPECT_EQ(1, status) << out;
    EXPECT_NE(std::string::npos, out.find("the capture in " + run.base() + " refused the status")) << out;
    EXPECT_EQ(std::string::npos, out.find("pid: ")) << out;
    out.clear();
    // Stop mode's status is log stop's result: 0 when it failed. The
    // capture says why.
    EXPECT_EQ(0, run_as_nobody({"-c", sample_cfg, "-d", run.dir.path, "-stop"}, out)) << out;
    EXPECT_NE(std::string::npos, out.find("the capture on the status channel of " + run.base() +
                                          " refused the stop: only root and uid 0 may stop this capture\r\n"))
        << out;
    EXPECT_EQ(std::string::npos, out.find("stopping capture process")) << out;
    // The capture goes on and still answers its own user.
    EXPECT_TRUE(process_running(run.tool.pid()));
    status_lines lines;
    EXPECT_EQ(0, ask_status(run, lines, &out)) << out;
    EXPECT_EQ("capturing", lines["state"]);
    EXPECT_EQ(0, run.stop_tool()) << run.tool.output();
}

// A capture another user runs (on a modem node that user may open): root
// may ask it, by its base directory and by its port, and stop it, and is
// never told that nothing runs there.
TEST(Status, RootAsksAndStopsTheCaptureOfAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to be another user";
    std::string usage;
    if (run_as_nobody({"-h"}, usage) == 127)
        GTEST_SKIP() << "nobody cannot run " << DIAGLOG_BIN;
    e2e_run run;
    ASSERT_EQ(0, chmod(run.dir.path.c_str(), 0755));
    const std::string theirs = run.dir.file("theirs");
    ASSERT_EQ(0, mkdir(theirs.c_str(), 0755));
    ASSERT_EQ(0, chown(theirs.c_str(), nobody_uid, nobody_uid));
    run.start_sim({"--rate", "100000"});
    ASSERT_EQ(0, chown(run.sim.diag.c_str(), nobody_uid, nobody_uid));
    run.as_nobody = true;
    run.start_capture({"-d", theirs});
    const std::string pid = std::to_string(run.tool.pid());
    const std::vector<std::string> asks[] = {{"-d", theirs}, {"-p", run.sim.diag}};
    for (const std::vector<std::string> &by : asks) {
        std::string out;
        EXPECT_EQ(0, run_to_end({DIAGLOG_BIN, "-status", by[0], by[1]}, out)) << by[0] << "\n" << out;
        EXPECT_EQ(pid, parse_status(out)["pid"]) << by[0] << "\n" << out;
    }
    std::string out;
    // Stop mode's status is log stop's result: 1 when it stopped the capture.
    EXPECT_EQ(1, run_to_end({DIAGLOG_BIN, "-c", sample_cfg, "-d", theirs, "-stop"}, out)) << out;
    EXPECT_NE(std::string::npos, out.find("capture process " + pid + " ended, every byte kept\r\n")) << out;
    EXPECT_EQ(std::string::npos, out.find("no capture runs in")) << out;
    int st = run.tool.wait_exit(30000);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << run.tool.output();
}

// A capture started with a relative "-d" (here "." in its own directory):
// another shell, elsewhere, is told where the log directory and the current
// file are, as paths that lead there from anywhere.
TEST(Status, PathsOfACaptureStartedWithARelativeDirectory)
{
    e2e_run run;
    run.start_sim({"--rate", "100000"});
    run.start_tool({"-c", sample_cfg, "-p", run.sim.diag, "-d", ".", "-start"});
    ASSERT_TRUE(run.tool.wait_output("log file(", 60000)) << run.tool.output();
    std::string out;
    ASSERT_EQ(0, run_to_end({DIAGLOG_BIN, "-status", "-d", run.dir.path}, out, "/")) << out;
    status_lines lines = parse_status(out);
    EXPECT_EQ(run.base(), lines["base dir"]) << out;
    for (const char *name : {"log dir", "current file"}) {
        EXPECT_EQ(0u, lines[name].find(run.base() + "/qxdmlog_")) << name << "\n" << out;
        EXPECT_EQ(0, access(lines[name].c_str(), F_OK)) << name << "\n" << out;
    }
    // The capture's own lines keep the path as it was given.
    EXPECT_NE(std::string::npos, run.tool.output().find("log file(./qxdmlog/qxdmlog_")) << run.tool.output();
    EXPECT_EQ(0, run.stop_tool()) << run.tool.output();
}

// A base directory whose real path is longer than a console line: the
// answer's paths are printed whole, each leading to what it names.
TEST(Status, PathsLongerThanAConsoleLine)
{
    e2e_run run;
    std::string deep = run.dir.path;
    for (char c : {'a', 'b', 'c', 'd'}) {
        deep += "/" + std::string(70, c);
        ASSERT_EQ(0, mkdir(deep.c_str(), 0700)) << deep;
    }
    ASSERT_EQ(0, symlink(deep.c_str(), run.dir.file("deep").c_str()));
    run.start_sim({"--rate", "100000"});
    run.start_tool({"-c", sample_cfg, "-p", run.sim.diag, "-d", "deep", "-start"});
    ASSERT_TRUE(run.tool.wait_output("log file(", 60000)) << run.tool.output();
    std::string out;
    ASSERT_EQ(0, run_to_end({DIAGLOG_BIN, "-status", "-d", run.dir.file("deep")}, out)) << out;
    status_lines lines = parse_status(out);
    const std::string base = deep + "/qxdmlog";
    ASSERT_GT(base.size(), 255u);
    EXPECT_EQ(base, lines["base dir"]) << out;
    for (const char *name : {"log dir", "current file"}) {
        EXPECT_EQ(0u, lines[name].find(base + "/qxdmlog_")) << name << "\n" << out;
        EXPECT_EQ(0, access(lines[name].c_str(), F_OK)) << name << "\n" << out;
    }
    EXPECT_EQ(0, run.stop_tool()) << run.tool.output();
}

// A cleaner removes the log directory with the files the capture had closed
// in it: "kept" counts the files that are still there, as "bytes in files"
// counts their bytes.
TEST(Status, KeptCountsOnlyTheFilesStillThere)
{
    e2e_run run;
    run.start_sim({"--rate", "1000000"});
    run.start_capture({"-s", "1"});
    ASSERT_TRUE(wait_for([&] { return logged_capture_files(run.activity()).size() >= 3; }, 120000))
        << run.tool.output();
    std::string first = logged_capture_files(run.activity())[0];
    std::error_code error;
    std::filesystem::remove_all(first.substr(0, first.rfind('/')), error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(run.tool.wait_output("went with the removed log dir", 120000)) << run.tool.output();
    auto present = [&] {
        uint64_t n = 0;
        for (const std::string &f : logged_capture_files(run.activity()))
            n += access(f.c_str(), F_OK) == 0;
        return n;
    };
    // Files are made while it answers: the answer lies between two counts.
    status_lines lines;
    std::string out;
    uint64_t before = present();
    ASSERT_EQ(0, ask_status(run, lines, &out)) << out;
    uint64_t after = present();
    EXPECT_LE(before, number(lines, "kept")) << out;
    EXPECT_GE(after, number(lines, "kept")) << out;
    EXPECT_EQ(0, run.stop_tool()) << run.tool.output();
}

// The time of an answer's "since" line ("2026-12-20T11:01:46+0000"), -1 when
// it is none.
static int64_t since_time(const std::string &text)
{
    struct tm tm = {};
    const char *end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S%z", &tm);
    if (!end || *end)
        return -1;
    return (int64_t)timegm(&tm) - tm.tm_gmtoff;
}

// Asked while it starts (the question waits for the configuration to end),
// the capture's first answer says since when it runs: a time of this run,
// not the epoch. Its answer comes from the capture itself, never from the
// pid record alone, even where the start's steps lie far apart (its sockets
// bound slowly, where the preload works).
TEST(Status, FirstAnswerSaysSinceWhen)
{
    e2e_run run;
    run.tool_env = slow_disk_env(0, 0);
    if (!run.tool_env.empty())
        run.tool_env.push_back("DIAGLOG_TEST_SLOW_BIND_MS=300");
    run.start_sim({"--rate", "100000"});
    int64_t began = (int64_t)time(nullptr);
    run.start_tool({"-c", sample_cfg, "-p", run.sim.diag, "-d", run.dir.path, "-start"});
    status_lines lines;
    std::string out;
    ASSERT_TRUE(wait_for([&] { return ask_status(run, lines, &out) == 0; }, 60000)) << out << run.tool.output();
    EXPECT_EQ(std::string::npos, out.find("only its pid record")) << out;
    int64_t since = since_time(lines["since"]);
    EXPECT_LE(began - 1, since) << out;
    EXPECT_GE((int64_t)time(nullptr) + 1, since) << out;
    EXPECT_EQ(0, run.stop_tool()) << run.tool.output();
}

// A cleaner took the base directory and the directory above it, so that
// nothing can be made again: the answer does not count the removed file as
// kept, nor name it as the current file.
TEST(Status, NothingKeptOnceTheDirectoryAboveIsGone)
{
    e2e_run run;
    const std::string above = run.dir.file("above");
    ASSERT_EQ(0, mkdir(above.c_str(), 0700));
    run.start_sim({"--rate", "200000"});
    run.start_capture({"-d", above});
    std::vector<std::string> files = logged_capture_files(above + "/qxdmlog/trevalon_log.txt");
    ASSERT_FALSE(files.empty());
    std::error_code error;
    std::filesystem::remove_all(above, error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(run.tool.wait_output("making it again failed, errno(2)\r\n", 60000)) << run.tool.output();
    std::string out;
    ASSERT_EQ(0, run_to_end({DIAGLOG_BIN, "-status", "-d", above, "-p", run.sim.diag}, out)) << out;
    status_lines lines = parse_status(out);
    for (const std::string &f : files)
        EXPECT_NE(0, access(f.c_str(), F_OK)) << f;
    EXPECT_EQ(0u, number(lines, "kept")) << out;
    EXPECT_EQ(0u, number(lines, "bytes in files")) << out;
    if (lines["current file"] != "none") {
        EXPECT_EQ(0, access(lines["current file"].c_str(), F_OK)) << out;
    }
    run.tool.signal(SIGTERM);
    run.tool.wait_exit(30000);
}

// Another user is refused however it asks: by the port, and by a base
// directory it cannot look into (the tool makes a missing one 0700). It is
// never told that no capture runs there, and a refused stop never goes on to
// open the ports.
TEST(Status, AnotherUserIsRefusedByPortAndBehindAClosedDirectory)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to be another user";
    e2e_run run;
    ASSERT_EQ(0, chmod(run.dir.path.c_str(), 0755));
    const std::string made = run.dir.file("made");  // made by the tool, 0700
    run.start_sim({"--rate", "100000"});
    run.start_capture({"-d", made});
    struct ask {
        std::vector<std::string> args;
        int status;
        const char *said;
    };
    const ask asks[] = {
        {{"-status", "-p", run.sim.diag}, 1, "refused the status"},
        {{"-status", "-d", made}, 1, "refused the status"},
        {{"-c", sample_cfg, "-d", made, "-stop"}, 0, "refused the stop"},
    };
    for (const ask &a : asks) {
        std::string out;
        int status = run_as_nobody(a.args, out);
        if (status == 127)
            GTEST_SKIP() << "nobody cannot run " << DIAGLOG_BIN;
        EXPECT_EQ(a.status, status) << a.args[1] << "\n" << out;
        EXPECT_NE(std::string::npos, out.find(a.said)) << a.args[1] << "\n" << out;
        EXPECT_EQ(std::string::npos, out.find("no capture runs in")) << a.args[1] << "\n" << out;
        EXPECT_EQ(std::string::npos, out.find("try error")) << a.args[1] << "\n" << out;
    }
    EXPECT_TRUE(process_running(run.tool.pid()));
    EXPECT_EQ(0, run.stop_tool()) << run.tool.output();
}
