// Names planted by someone else where the tool opens its own files in a
// shared base directory, and the pid record that keeps two captures of one
// base directory apart, in the tool's own process.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <algorithm>

#include "harness/inproc.h"
#include "logctl/pidfile.h"

// What a planted name leads to: a file elsewhere that must stay as it is.
struct victim {
    temp_dir dir;
    std::string path = dir.path + "/victim";
    victim()
    {
        write_file(path, "not yours\n");
        chmod(path.c_str(), 0600);
    }
    void expect_intact() const
    {
        EXPECT_EQ("not yours\n", read_file(path));
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 07777);
    }
};

enum plant { PLANT_SYMLINK, PLANT_HARDLINK, PLANT_FIFO, PLANT_DIR };
static const struct {
    plant how;
    const char *what;
} plants[] = {{PLANT_SYMLINK, "symlink"},
              {PLANT_HARDLINK, "hard link"},
              {PLANT_FIFO, "FIFO"},
              {PLANT_DIR, "directory"}};

static void plant_at(plant how, const std::string &at, const victim &v)
{
    int ok = how == PLANT_SYMLINK    ? symlink(v.path.c_str(), at.c_str())
             : how == PLANT_HARDLINK ? link(v.path.c_str(), at.c_str())
             : how == PLANT_FIFO     ? mkfifo(at.c_str(), 0666)
                                     : mkdir(at.c_str(), 0777);
    ASSERT_EQ(0, ok) << at << " errno " << errno;
}

struct Shared : ::testing::Test {
    temp_dir base;
    mode_t saved_umask = 0;
    void SetUp() override
    {
        reset_process_state();
        // The most permissive umask: what the tool makes is still 0644 at most.
        saved_umask = umask(0);
        log_base_fd = open(base.path.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(log_base_fd.load(), 0);
    }
    void TearDown() override
    {
        logctl_pidfile_release();
        reset_process_state();
        umask(saved_umask);
    }
    std::string at(const char *name) const { return base.path + "/" + name; }
};

// The activity log is opened in the base directory whatever directory its
// path names, and in the one log_base_fd names at the time of each line.
TEST_F(Shared, ActivityLogGoesToTheCurrentBaseDirectory)
{
    activity_log("/nonexistent/dir/trevalon_log.txt", "one");
    temp_dir other;
    int first = log_base_fd.exchange(open(other.path.c_str(), O_RDONLY | O_DIRECTORY));
    close(first);
    activity_log("/nonexistent/dir/trevalon_log.txt", "two");
    std::string a = read_file(at("trevalon_log.txt")), b = read_file(other.path + "/trevalon_log.txt");
    EXPECT_EQ("]: one\n", a.substr(a.size() < 7 ? 0 : a.size() - 7));
    EXPECT_EQ("]: two\n", b.substr(b.size() < 7 ? 0 : b.size() - 7));
    EXPECT_EQ((mode_t)(S_IFREG | 0644), file_mode(at("trevalon_log.txt")));
}

// Runs `body` in a child process; its exit status. What it prints goes to
// this process's standard output (a console capture sees it).
static int in_child(const std::function<int()> &body)
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int status = body();
        fflush(stdout);
        _exit(status);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A second taker (a second start in the same base directory) is refused with
// the holder's id; the record holds that id and is 0644 at most. (The test
// reads it last: any close of the record in the holding process drops the
// lock, which is why the tool itself never opens it twice.)
TEST_F(Shared, PidRecordIsHeldForTheLifeOfTheCapture)
{
    ASSERT_EQ(0, logctl_pidfile_take("BASE"));
    {
        console_capture console;
        EXPECT_EQ(1, in_child([] { return -logctl_pidfile_take("BASE"); }));
        EXPECT_EQ("a capture already runs in BASE (pid " + std::to_string(getpid()) + ")\r\n",
                  console.text());
    }
    EXPECT_EQ((mode_t)(S_IFREG | 0644), file_mode(at("diaglog.pid")));
    EXPECT_EQ(std::to_string(getpid()) + "\n", read_file(at("diaglog.pid")));
    logctl_pidfile_release();
    EXPECT_NE(0, access(at("diaglog.pid").c_str(), F_OK));
    EXPECT_EQ(0, in_child([] { return -logctl_pidfile_take("BASE"); }));
}

// A record left by a capture that was killed is taken over.
TEST_F(Shared, StaleRecordIsTakenOver)
{
    write_file(at("diaglog.pid"), "1\nrest of an old record\n");
    ASSERT_EQ(0, logctl_pidfile_take("BASE"));
    EXPECT_EQ(std::to_string(getpid()) + "\n", read_file(at("diaglog.pid")));
}

// Anything but an ordinary file of one link under the names of the activity
// log and the pid record is never written through, nor does it hold the
// writer up: the activity line is dropped as silently as a failed write, the
// record refuses the start with one line.
TEST_F(Shared, PlantedNamesAreLeftAlone)
{
    const struct {
        const char *name, *line;
    } targets[] = {{"trevalon_log.txt", ""}, {"diaglog.pid", "pid record <BASE/diaglog.pid>"}};
    for (const auto &t : targets) {
        for (const auto &p : plants) {
            SCOPED_TRACE(std::string(t.name) + ", " + p.what);
            victim v;
            std::string name = at(t.name);
            plant_at(p.how, name, v);
            console_capture console;
            if (t.line[0])
                EXPECT_EQ(-1, logctl_pidfile_take("BASE"));
            else
                activity_log(name.c_str(), "log started!");
            std::string out = console.text();
            EXPECT_EQ(t.line[0] ? 1 : 0, std::count(out.begin(), out.end(), '\n')) << out;
            EXPECT_NE(std::string::npos, out.find(t.line)) << out;
            v.expect_intact();
            EXPECT_EQ(0, remove(name.c_str())); // a planted directory is still empty
        }
    }
}

// A copy of a program under the tool's name, so that its command line names
// the tool. Started by the caller, ended by kill_and_reap.
struct named_like_the_tool {
    temp_dir dir;
    pid_t pid = -1;
    explicit named_like_the_tool(const char *program = "/bin/sleep")
    {
        std::string copy = dir.path + "/diaglog";
        std::string bytes = read_file(program);
        write_file(copy, bytes);
        chmod(copy.c_str(), 0755);
        pid = fork();
        if (pid == 0) {
            execl(copy.c_str(), copy.c_str(), "60", (char *)nullptr);
            _exit(127);
        }
    }
    bool alive() const { return waitpid(pid, nullptr, WNOHANG) == 0; }
    ~named_like_the_tool()
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

// "-stop" believes only the kernel's lock: a record naming a live process of
// ours that is named like the tool, but holding no lock, signals nobody.
TEST_F(Shared, StopIgnoresTheRecordsContents)
{
    named_like_the_tool bystander;
    std::string cmdline = "/proc/" + std::to_string(bystander.pid) + "/cmdline";
    ASSERT_TRUE(wait_for([&] { return read_file(cmdline).find("diaglog") != std::string::npos; }));
    write_file(at("diaglog.pid"), std::to_string(bystander.pid) + "\n");
    EXPECT_EQ(-1, logctl_stop_other(base.path.c_str()));
    EXPECT_EQ(-1, logctl_stop_other((base.path + "/missing").c_str()));
    EXPECT_TRUE(bystander.alive());
}

// The holder of the lock is signalled only when it runs the very program that
// asks (here the test itself), whatever either is called: a program under the
// tool's name is left alone. The lock is taken by hand and kept across the
// exec, as a program planted to look like a capture would do.
TEST_F(Shared, StopSignalsOnlyAHolderRunningThisProgram)
{
    temp_dir bin;
    std::string imposter = bin.path + "/diaglog";
    write_file(imposter, read_file("/bin/sleep"));
    chmod(imposter.c_str(), 0755);
    struct row {
        const char *what;
        const char *exec; // null: the holder goes on as this program
        int32_t result;
    } rows[] = {{"this program", nullptr, 1}, {"another program named diaglog", imposter.c_str(), -1}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        int ready[2];
        ASSERT_EQ(0, pipe(ready));
        pid_t holder = fork();
        if (holder == 0) {
            int fd = open(at("diaglog.pid").c_str(), O_RDWR | O_CREAT, 0644);
            struct flock lk = {};
            lk.l_type = F_WRLCK;
            char c = fd >= 0 && fcntl(fd, F_SETLK, &lk) == 0 ? 'y' : 'n';
            if (r.exec && c == 'y') {
                // The exec closes the pipe: that is how the test learns of it.
                fcntl(ready[1], F_SETFD, FD_CLOEXEC);
                execl(r.exec, r.exec, "60", (char *)nullptr);
            }
            ssize_t ignored = write(ready[1], &c, 1);
            (void)ignored;
            pause();
            _exit(0);
        }
        close(ready[1]);
        char c = 0;
        ssize_t got = read(ready[0], &c, 1);
        close(ready[0]);
        ASSERT_EQ(r.exec ? 0 : 1, got) << c;
        console_capture quiet;
        EXPECT_EQ(r.result, logctl_stop_other(base.path.c_str()));
        // A signalled holder ends soon after, not at once: its lock goes as
        // it exits, before its parent can reap it.
        bool reaped = false;
        if (r.result == 1) {
            reaped = wait_for([&] { return waitpid(holder, nullptr, WNOHANG) == holder; });
            EXPECT_TRUE(reaped) << "the holder was not ended";
        } else {
            EXPECT_EQ(0, waitpid(holder, nullptr, WNOHANG));
        }
        if (!reaped) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
        unlink(at("diaglog.pid").c_str());
    }
}
