// The real binary as root in a directory everybody can write, with user
// nobody planting names first; and one capture per port and per base
// directory, against the simulated modem.
#include <grp.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>

#include "e2e.h"


// What nobody plants: directories of their own, then symlinks (target, name).
struct planting {
    std::vector<std::string> dirs;
    std::vector<std::pair<std::string, std::string>> links;
};

// Plants as nobody, in a child that drops root for good. Everything is
// prepared before the fork; the child only makes the names.
static bool plant_as_nobody(const planting &p)
{
    pid_t pid = fork();
    if (pid == 0) {
        umask(0);
        if (!become_nobody())
            _exit(2);
        for (const std::string &d : p.dirs)
            if (mkdir(d.c_str(), 0777) != 0)
                _exit(3);
        for (const auto &l : p.links)
            if (symlink(l.first.c_str(), l.second.c_str()) != 0)
                _exit(4);
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The names of the log directories of the seconds from `from` to `to` from now.
static std::vector<std::string> upcoming_log_dirs(int from, int to)
{
    std::vector<std::string> names;
    for (time_t at = time(nullptr) + from, end = at + to - from; at <= end; at++) {
        struct tm t;
        localtime_r(&at, &t);
        char name[64];
        snprintf(name, sizeof name, "qxdmlog_%02d%02d%02d%02d%02d%02d", t.tm_year, t.tm_mon,
                 t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        names.push_back(name);
    }
    return names;
}

// Where planted names lead: root's secret file and a directory of nobody's,
// outside the shared directory.
struct elsewhere {
    temp_dir dir;
    std::string secret = dir.path + "/secret", theirs = dir.path + "/theirs";
    elsewhere()
    {
        chmod(dir.path.c_str(), 0755);
        write_file(secret, "root's own\n");
        chmod(secret.c_str(), 0600);
        mkdir(theirs.c_str(), 0777);
        // Only a directory that really is nobody's shows a write into it.
        EXPECT_EQ(0, chown(theirs.c_str(), nobody_uid, nobody_uid)) << "chown: errno " << errno;
    }
    void expect_untouched() const
    {
        std::string bytes;
        EXPECT_TRUE(read_file(secret, bytes));
        EXPECT_EQ("root's own\n", bytes);
        struct stat st;
        ASSERT_EQ(0, stat(secret.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_TRUE(list_dir(theirs).empty());
    }
};

// A base directory that nobody made is refused as a whole (its owner could
// swap or rename anything in it), whatever is planted in it; a symlink in
// its place is never followed.
enum outcome { GOES_ON, REFUSES, EITHER };
struct plant_row {
    const char *what;
    // Fills the planting for the shared directory `shared`.
    void (*plant)(planting &p, const std::string &shared, const elsewhere &e);
    outcome expect;
    const char *line; // what a refusal says, after the shared directory's path
};

static const plant_row plant_rows[] = {
    {"the pid record's old temporary names",
     [](planting &p, const std::string &shared, const elsewhere &e) {
         p.dirs.push_back(shared + "/qxdmlog");
         std::string last;
         read_file("/proc/sys/kernel/ns_last_pid", last);
         for (long pid = atol(last.c_str()) + 1, end = pid + 300; pid < end; pid++)
             p.links.push_back({e.secret, shared + "/qxdmlog/diaglog.pid." + std::to_string(pid)});
     },
     REFUSES, "/qxdmlog> belongs to another user (uid 65534), refused"},
    {"the pid record",
     [](planting &p, const std::string &shared, const elsewhere &e) {
         p.dirs.push_back(shared + "/qxdmlog");
         p.links.push_back({e.secret, shared + "/qxdmlog/diaglog.pid"});
     },
     REFUSES, "/qxdmlog> belongs to another user (uid 65534), refused"},
    {"the activity log",
     [](planting &p, const std::string &shared, const elsewhere &e) {
         p.dirs.push_back(shared + "/qxdmlog");
         p.links.push_back({e.secret, shared + "/qxdmlog/trevalon_log.txt"});
     },
     REFUSES, "/qxdmlog> belongs to another user (uid 65534), refused"},
    {"the base directory",
     [](planting &p, const std::string &shared, const elsewhere &e) {
         p.links.push_back({e.theirs, shared + "/qxdmlog"});
     },
     REFUSES, "/qxdmlog> failed, errno("},
    {"the coming seconds' log directories",
     [](planting &p, const std::string &shared, const elsewhere &e) {
         p.dirs.push_back(shared + "/qxdmlog");
         for (const std::string &name : upcoming_log_dirs(-1, 15))
             p.links.push_back({e.theirs, shared + "/qxdmlog/" + name});
     },
     REFUSES, "/qxdmlog> belongs to another user (uid 65534), refused"},
};

// The capture file the tool announced, "" when none.
static std::string announced_file(const std::string &out)
{
    size_t at = out.find("log file(");
    size_t end = at == std::string::npos ? at : out.find(")\r\n", at);
    return end == std::string::npos ? "" : out.substr(at + 9, end - at - 9);
}

// A file the tool made: an ordinary file, 0644 at most whatever the umask.
static void expect_own_file(const std::string &path)
{
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st)) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    EXPECT_EQ(0u, st.st_mode & 0133) << path;
}

// The capture went on in a log directory it made itself.
static void expect_goes_on(e2e_run &run, const std::string &out)
{
    std::string file = announced_file(out);
    ASSERT_NE("", file) << out;
    expect_own_file(file);
    expect_own_file(run.base() + "/diaglog.pid");
    struct stat st;
    std::string dir = file.substr(0, file.rfind('/'));
    ASSERT_EQ(0, lstat(dir.c_str(), &st)) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(0u, st.st_uid) << dir;
    EXPECT_EQ(0, run.stop_tool()) << run.tool.output();
}

TEST(SharedDirectory, PlantedNamesAreNeverFollowed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to plant as nobody";
    // The most permissive umask: what the tool makes is still 0644 at most.
    mode_t saved = umask(0);
    for (const plant_row &r : plant_rows) {
        SCOPED_TRACE(r.what);
        elsewhere e;
        e2e_run run;
        chmod(run.dir.path.c_str(), 0777); // writable by all, and not sticky
        planting p;
        r.plant(p, run.dir.path, e);
        ASSERT_TRUE(plant_as_nobody(p));
        run.start_sim({});
        run.start_tool({"-c", sample_cfg, "-p", run.sim.diag, "-d", run.dir.path, "-start"});
        std::string refusal = r.line ? run.dir.path + r.line : "\n\n";
        ASSERT_TRUE(wait_for([&] {
            std::string out = run.tool.output();
            return out.find("log file(") != std::string::npos ||
                   out.find(refusal) != std::string::npos;
        }, 60000)) << run.tool.output();
        std::string out = run.tool.output();
        if (out.find("log file(") != std::string::npos) {
            EXPECT_NE(REFUSES, r.expect) << out;
            expect_goes_on(run, out);
        } else {
            EXPECT_NE(GOES_ON, r.expect) << out;
            int st = run.tool.wait_exit(30000);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << run.tool.output();
            run.stop_sim();
            EXPECT_TRUE(read_record(run.record()).empty()) << "the modem was configured";
        }
        e.expect_untouched();
    }
    umask(saved);
}

// A second start in the same base directory, or on the same port, refuses
// with its line and exit status 1 before it sends anything, and the first
// capture holds the whole stream.
TEST(OneCapture, SecondStartIsRefused)
{
    e2e_run run;
    run.start_sim({});
    run.start_capture();
    ASSERT_TRUE(wait_for([&] { return file_size(run.copy()) > (1 << 20); }, 60000));
    size_t frames = read_record(run.record()).size();
    temp_dir other;
    struct row {
        const char *what;
        std::string dir, line;
        bool port_opened;
    } rows[] = {
        {"same base directory", run.dir.path,
         "a capture already runs in " + run.base() + " (pid " + std::to_string(run.tool.pid()) +
             ")\r\n",
         false},
        {"same port", other.path, "port <" + run.sim.diag + "> is in use by another process\r\n",
         true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        child_proc second;
        ASSERT_TRUE(second.start(
            {DIAGLOG_BIN, "-c", sample_cfg, "-p", run.sim.diag, "-d", r.dir, "-start"}));
        int st = second.wait_exit(60000);
        std::string out = second.output();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << out;
        EXPECT_NE(std::string::npos, out.find(r.line)) << out;
        EXPECT_EQ(r.port_opened, out.find("connecting...") != std::string::npos) << out;
        EXPECT_EQ(frames, read_record(run.record()).size()) << "the second start sent something";
    }
    EXPECT_FALSE(run.tool.exited());
    ASSERT_EQ(0, run.stop_tool()) << run.tool.output();
    std::string sent = run.sent(), captured = run.captured();
    expect_capture_of(sent, captured);
}

// Two starts in one base directory at the same moment, each with a modem of
// its own: exactly one of them captures.
TEST(OneCapture, ConcurrentStartsInOneBaseDirectory)
{
    e2e_run a, b;
    a.start_sim({});
    b.start_sim({});
    b.start_tool({"-c", sample_cfg, "-p", b.sim.diag, "-d", a.dir.path, "-start"});
    a.start_tool({"-c", sample_cfg, "-p", a.sim.diag, "-d", a.dir.path, "-start"});
    int refused = 0;
    for (e2e_run *r : {&a, &b}) {
        ASSERT_TRUE(wait_for([&] {
            std::string out = r->tool.output();
            return out.find("log file(") != std::string::npos ||
                   out.find("a capture already runs in") != std::string::npos;
        }, 60000)) << r->tool.output();
        if (r->tool.output().find("a capture already runs in") == std::string::npos)
            continue;
        refused++;
        int st = r->tool.wait_exit(30000);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << r->tool.output();
    }
    EXPECT_EQ(1, refused);
    for (e2e_run *r : {&a, &b}) {
        if (!r->tool.exited()) {
            EXPECT_EQ(0, r->stop_tool()) << r->tool.output();
        }
    }
}

// The base directory renamed while the modem is away and a symlink put in
// its place (its parent is writable by all, and not sticky): the return's
// replies and first stream bytes, which wait in an unnamed file of the log
// directory, are never written under the directory the symlink leads to.
TEST(SharedDirectory, BaseSwappedWhileTheModemIsAwayIsNeverWrittenUnder)
{
    e2e_run run;
    temp_dir other;
    const std::string link = run.dir.file("modem");
    // A stream from the start and slow replies: the configuration played at
    // the return keeps megabytes, past what memory holds.
    run.start_sim({"--link", link, "--stream-now", "--rate", "3000000", "--reply-delay-ms", "150",
                   "--vanish-after-bytes", std::to_string(2 << 20), "--return-after-ms", "3000"});
    run.start_tool({"-c", sample_cfg, "-p", link, "-d", run.dir.path, "-start"});
    ASSERT_TRUE(run.tool.wait_output("port lost, waiting for the modem to come back\r\n", 120000))
        << run.tool.output();
    std::vector<std::string> dirs = list_dir(run.base());
    std::string leaf;
    for (const std::string &d : dirs)
        if (d.rfind("qxdmlog_", 0) == 0)
            leaf = d;
    ASSERT_NE("", leaf) << run.tool.output();
    const std::string planted = other.file(leaf);
    ASSERT_EQ(0, mkdir(planted.c_str(), 0777));
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, planted.c_str(), IN_CREATE | IN_OPEN | IN_MODIFY), 0);
    ASSERT_EQ(0, rename(run.base().c_str(), run.dir.file("moved").c_str()));
    ASSERT_EQ(0, symlink(other.path.c_str(), run.base().c_str()));
    ASSERT_TRUE(run.tool.wait_output("port back, capture goes on\r\n", 120000)) << run.tool.output();
    // The return's file holds the kept bytes once it has more than memory kept.
    const std::string moved = run.dir.file("moved/" + leaf);
    ASSERT_TRUE(wait_for([&] {
        std::vector<std::string> files;
        for (const std::string &f : list_dir(moved))
            if (f.size() > 5 && f.compare(f.size() - 5, 5, ".qmdl") == 0)
                files.push_back(f);
        return files.size() >= 2 && file_size(moved + "/" + files.back()) > (1 << 20);
    }, 120000)) << run.tool.output();
    EXPECT_EQ(0, run.stop_tool()) << run.tool.output();
    char events[4096];
    ssize_t n = read(watch, events, sizeof events);
    std::string names;
    for (ssize_t at = 0; n > 0 && at < n;) {
        const struct inotify_event *e = reinterpret_cast<const struct inotify_event *>(events + at);
        names += std::string(e->len ? e->name : "(dir)") + " ";
        at += (ssize_t)(sizeof *e + e->len);
    }
    close(watch);
    EXPECT_EQ("", names) << "files opened under " << planted;
    EXPECT_TRUE(list_dir(planted).empty());
    run.stop_sim();
}
