// The capture's side of the status channel run in this process: each
// request and its answer, a stop asked by another user, an accept that fails
// for want of descriptors; the client's connect, which never waits past its
// deadline; and answers asked while the storage thread moves the account.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "harness/harness.h"
#include "harness/inproc.h"
#include "capture/capture_stats.h"
#include "live/local_socket.h"
#include "logctl/channel.h"
#include "logctl/status.h"

struct StatusChannel : testing::Test {
    temp_dir dir;
    std::string base, name;
    void SetUp() override
    {
        reset_process_state();
        base = dir.path + "/qxdmlog";
        ASSERT_EQ(0, mkdir(base.c_str(), 0700));
        char n[64];
        ASSERT_EQ(0, local_socket_name(n, sizeof n, "status", base.c_str()));
        name = n;
        ASSERT_GE(logctl_status_open(base.c_str()), 0);
    }
    void TearDown() override
    {
        logctl_status_close();
        logctl_status_end(0, 0);
        reset_process_state();
    }
    // Serves until `fd` has something to read (or its end): what came first.
    std::string answer(int fd)
    {
        std::string got;
        EXPECT_TRUE(wait_for([&] {
            logctl_status_serve();
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                got.append(buf, (size_t)n);
            return n >= 0;
        }, 30000));
        return got;
    }
};

TEST_F(StatusChannel, EachRequestGetsItsAnswer)
{
    char *real = realpath(base.c_str(), nullptr);
    const std::string stopping = "stopping: " + std::to_string(getpid()) + "\nbase dir: " + real + "\n";
    free(real);
    struct row {
        const char *request;
        std::string begins;
        int stop_asked;
    } rows[] = {
        {"status\n", "state: capturing\npid: " + std::to_string(getpid()) + "\n", 0},
        // A client that only reads is answered once its second is up.
        {"", "state: capturing\n", 0},
        {"junk\n", "state: capturing\n", 0},
        {"stop\n", stopping, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.request);
        int fd = local_socket_connect(name.c_str());
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ((ssize_t)strlen(r.request), send(fd, r.request, strlen(r.request), MSG_NOSIGNAL));
        std::string got = answer(fd);
        EXPECT_EQ(0u, got.find(r.begins)) << got;
        EXPECT_EQ(std::string::npos, got.find('\r')) << got;
        EXPECT_EQ(r.stop_asked, logctl_stop_asked.load());
        if (r.stop_asked) {
            // While it stops, that is its state.
            logctl_stopping = 1;
            int other = local_socket_connect(name.c_str());
            ASSERT_GE(other, 0) << strerror(errno);
            ASSERT_EQ(0, logctl_channel_send(other, "status\n"));
            EXPECT_EQ(0u, answer(other).find("state: stopping\n"));
            close(other);
            // The stopper's connection is held until the capture has ended,
            // then told how it ended.
            char buf[64];
            EXPECT_EQ(-1, recv(fd, buf, sizeof buf, MSG_DONTWAIT));
            logctl_status_end(3, 2);
            ssize_t n = read(fd, buf, sizeof buf);
            EXPECT_EQ("ended: 3\nlosses: 2\n", std::string(buf, n > 0 ? (size_t)n : 0));
            EXPECT_EQ(0, read(fd, buf, sizeof buf));
        }
        close(fd);
    }
}

// Another user may connect (the status is then refused by silence) but a
// stop it asks for is refused in words, and nothing stops.
TEST_F(StatusChannel, AnotherUsersStopIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to be another user";
    int out[2];
    ASSERT_EQ(0, pipe(out));
    pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        if (!become_nobody())
            _exit(126);
        int fd = local_socket_connect(name.c_str());
        if (fd < 0 || logctl_channel_send(fd, "stop\n") < 0)
            _exit(125);
        char buf[256];
        bool closed;
        size_t n = logctl_channel_read(fd, buf, sizeof buf, 0, 0, control_now_ms() + 30000, &closed);
        (void)!write(out[1], buf, n);
        _exit(closed ? 0 : 124);
    }
    close(out[1]);
    int st = 0;
    ASSERT_TRUE(wait_for([&] {
        logctl_status_serve();
        return waitpid(child, &st, WNOHANG) == child;
    }, 30000));
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        got.append(buf, (size_t)n);
    close(out[0]);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st));
    EXPECT_EQ("refused: only root and uid 0 may stop this capture\n", got);
    EXPECT_EQ(0, logctl_stop_asked.load());
}

// No descriptor left for an accept: said once, and the listener rests
// instead of waking the wait again at once; afterwards the client waiting
// all the while is answered.
TEST_F(StatusChannel, FailedAcceptRests)
{
    int client = local_socket_connect(name.c_str());
    ASSERT_GE(client, 0);
    ASSERT_EQ(0, logctl_channel_send(client, "status\n"));
    struct rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
    int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    struct rlimit tight = old;
    tight.rlim_cur = (rlim_t)lowest;
    std::string said;
    struct pollfd fds[16];
    int polled;
    {
        console_capture console;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
        logctl_status_serve();
        polled = logctl_status_fds(fds, 16);
        logctl_status_serve();
        setrlimit(RLIMIT_NOFILE, &old);
        said = console.text();
    }
    EXPECT_EQ("status accept error, errno(24); the channel rests for a second\r\n", said);
    EXPECT_EQ(0, polled);
    EXPECT_EQ(0u, answer(client).find("state: capturing\n"));
    close(client);
}

// A name whose listener takes no more connections (its queue is full and
// nobody accepts): the connect gives up at its deadline.
TEST(StatusClient, ConnectEndsAtItsDeadline)
{
    const std::string name = "diaglog.test.full." + std::to_string(getpid());
    int listener = local_socket_listen(name.c_str(), 0);
    ASSERT_GE(listener, 0);
    int first = local_socket_connect(name.c_str());
    ASSERT_GE(first, 0);
    int fd = logctl_channel_connect(name.c_str(), control_now_ms() + 200);
    int err = errno;
    EXPECT_EQ(-1, fd);
    EXPECT_EQ(ETIMEDOUT, err);
    EXPECT_EQ(-1, logctl_channel_connect("diaglog.test.nobody.listens", control_now_ms() + 200));
    EXPECT_EQ(ECONNREFUSED, errno);
    if (fd >= 0)
        close(fd);
    close(first);
    close(listener);
}

// The figures of one answer, by name.
static std::map<std::string, uint64_t> status_figures(const char *text)
{
    std::map<std::string, uint64_t> got;
    for (const char *line = text; *line;) {
        const char *end = strchr(line, '\n');
        std::string l(line, end ? (size_t)(end - line) : strlen(line));
        size_t colon = l.find(": ");
        if (colon != std::string::npos)
            got[l.substr(0, colon)] = strtoull(l.c_str() + colon + 2, nullptr, 10);
        if (!end)
            break;
        line = end + 1;
    }
    return got;
}

// A ring capture of two files as the reader and the storage thread count
// it: each file's bytes read, then written, then the file made and the
// oldest one of the ring removed, or now and then the current one removed
// by someone else instead, also where no directory could take it (its
// unseen bytes lost at its close). However the question falls between those
// steps, an answer never holds more bytes stored and lost than read, nor a
// "bytes" other than its own terms, nor other than the two or three files
// there are.
TEST(StatusAccount, EveryAnswerAddsUp)
{
    reset_process_state();
    capture_stats_reset();
    const uint64_t file = 1 << 20;
    // "-n 2": two files there before the first question.
    capture_bytes_read = capture_bytes_written = 2 * file;
    capture_files_made = 2;
    std::atomic<bool> done{false};
    std::thread storage([&] {
        for (uint64_t round = 0; !done; round++) {
            capture_bytes_read += file;
            capture_stats_wrote(file);
            capture_stats_file_made();
            if (round % 4 == 1) {
                // The current file removed where no directory can take it:
                // its remover saw half; what it got since is lost at its close.
                capture_stats_stranded(file, file / 2);
                capture_bytes_read += file / 4;
                capture_stats_wrote(file / 4);
                capture_stats_current_removed(file + file / 4, file / 2);
                capture_bytes_lost += file / 2 + file / 4;
                capture_stats_wrote(0);
                continue;
            }
            if (round % 16) {
                capture_stats_ring_removed(1, file);
                continue;
            }
            // Half of it went with it, the rest is written again.
            capture_stats_removed(1, file, file / 2);
            capture_stats_wrote(file / 2);
        }
    });
    std::string torn;
    char text[4096];
    for (int i = 0; i < 50000 && torn.empty(); i++) {
        text[logctl_status_text(text, sizeof text)] = 0;
        std::map<std::string, uint64_t> f = status_figures(text);
        uint64_t stored = f["bytes in files"] + f["bytes removed by ring"] + f["bytes with removed files"];
        if (f["bytes read"] < stored + f["lost"] || f["bytes"] != stored || f["kept"] < 2 ||
            f["kept"] > 3)
            torn = text;
    }
    done = true;
    storage.join();
    EXPECT_EQ("", torn);
    reset_process_state();
}

// The value of the line `name` of an answer.
static std::string status_value(const char *text, const std::string &name)
{
    std::string all = text, key = "\n" + name + ": ";
    size_t at = ("\n" + all).find(key);
    if (at == std::string::npos)
        return "(no line)";
    at += key.size() - 1;
    return all.substr(at, all.find('\n', at) - at);
}

// An answer before the log began says since none, never the epoch; from the
// log's beginning on, the time it began, in local ISO form.
TEST(StatusAccount, SinceIsTheLogsBeginning)
{
    reset_process_state();
    char text[4096];
    text[logctl_status_text(text, sizeof text)] = 0;
    EXPECT_EQ("none", status_value(text, "since")) << text;
    control_clock = test_clock;
    test_now = 1797766062;
    capture_stats_begin();
    test_now += 100;
    // The capture thread's reset as it begins keeps it.
    capture_stats_reset();
    text[logctl_status_text(text, sizeof text)] = 0;
    std::string since = status_value(text, "since");
    struct tm tm = {};
    const char *end = strptime(since.c_str(), "%Y-%m-%dT%H:%M:%S%z", &tm);
    ASSERT_TRUE(end && !*end) << text;
    EXPECT_EQ(1797766062, (int64_t)timegm(&tm) - tm.tm_gmtoff) << text;
    reset_process_state();
}
