// Configuration paths that are not ordinary files, and files larger
// than any real configuration: each ends in its own clear console line, or
// plays what it can, without a crash, a leak or a hang.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <functional>

#include "harness/harness.h"
#include "harness/lines.h"
#include "harness/port_fixture.h"
#include "logctl/logctl.h"

// What reached the port: counted and hashed in order rather than kept, since
// the big file sends hundreds of thousands of frames.
struct sends {
    uint64_t frames = 0, bytes = 0, hash = 14695981039346656037ull;
    void add(const unsigned char *p, size_t n)
    {
        frames++;
        bytes += n;
        for (size_t i = 0; i < n; i++)
            hash = (hash ^ p[i]) * 1099511628211ull;
    }
    void add(const std::string &s)
    {
        add(reinterpret_cast<const unsigned char *>(s.data()), s.size());
    }
    bool operator==(const sends &o) const
    {
        return frames == o.frames && bytes == o.bytes && hash == o.hash;
    }
};

static sends written;
// Every frame is recorded and refused: a refused write has no reply wait,
// which with 501 reads a frame would make the big file take minutes (a
// modem that answers at once still costs a pseudo-terminal's latency per
// frame, about six times as long as this).
static ssize_t refusing_write(int, const void *buf, size_t len)
{
    written.add(static_cast<const unsigned char *>(buf), len);
    errno = EIO;
    return -1;
}

struct outcome {
    int32_t result = -2;
    sends sent;
    std::string console;
};

static outcome play_here(const std::string &path)
{
    outcome o;
    written = sends();
    console_capture console;
    // A path that blocks the playback fails the test instead of hanging it.
    alarm(300);
    o.result = play_config_script(path.c_str());
    alarm(0);
    o.console = console.text();
    o.sent = written;
    return o;
}

static bool read_all(int fd, void *buf, size_t len)
{
    for (size_t done = 0; done < len;) {
        ssize_t n = read(fd, static_cast<char *>(buf) + done, len - done);
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

// Root reads any file whatever its mode, so an unreadable file is played by a
// child that has given up root for the unprivileged "nobody" (65534).
static outcome play_unprivileged(const std::string &path)
{
    if (geteuid() != 0)
        return play_here(path);
    int fds[2];
    EXPECT_EQ(0, pipe(fds));
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (!become_nobody())
            _exit(2);
        outcome o = play_here(path);
        size_t len = o.console.size();
        bool ok = write(fds[1], &o.result, sizeof o.result) == sizeof o.result &&
                  write(fds[1], &o.sent, sizeof o.sent) == sizeof o.sent &&
                  write(fds[1], &len, sizeof len) == sizeof len &&
                  write(fds[1], o.console.data(), len) == (ssize_t)len;
        _exit(ok ? 0 : 3);
    }
    close(fds[1]);
    outcome o;
    size_t len = 0;
    if (read_all(fds[0], &o.result, sizeof o.result) && read_all(fds[0], &o.sent, sizeof o.sent) &&
        read_all(fds[0], &len, sizeof len)) {
        o.console.resize(len);
        read_all(fds[0], &o.console[0], len);
    }
    close(fds[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return o;
}

// Frames that the raw form sends for `data`: 4 bytes or more ending with 0x7E.
static sends raw_frames_of(const std::string &data)
{
    sends out;
    size_t start = 0;
    for (size_t i = 0; i < data.size(); i++) {
        if ((unsigned char)data[i] != 0x7e)
            continue;
        if (i + 1 - start >= 4)
            out.add(data.substr(start, i + 1 - start));
        start = i + 1;
    }
    return out;
}

static std::string repeat(const std::string &piece, size_t total)
{
    std::string out;
    while (out.size() < total)
        out += piece;
    out.resize(total);
    return out;
}

// Descriptors this process holds: a refused path must not keep one.
static int open_descriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    for (struct dirent *e; d && (e = readdir(d));)
        n += e->d_name[0] != '.';
    if (d)
        closedir(d);
    return n;
}

struct HostileConfig : port_fixture {
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(port_fixture::SetUp());
        serial_sys_write = refusing_write;
        // "nobody" must reach the files to be refused by their own mode.
        chmod(dir.path.c_str(), 0755);
    }
};

TEST_F(HostileConfig, PathsThatAreNotOrdinaryFiles)
{
    const std::string not_regular = "configuration file <%s> is not a regular file!\r\n";
    struct row {
        const char *name;
        // Makes the path below the directory; adds to `expect` what it should send.
        std::function<std::string(const std::string &dir, sends &expect)> make;
        int32_t result;
        std::string console; // "%s" stands for the path; empty: see `lines`
        std::vector<std::string> lines; // console lines that must be there
        bool unprivileged;
    } rows[] = {
        {"directory",
         [](const std::string &d, sends &) {
             mkdir((d + "/cfg.d").c_str(), 0755);
             return d + "/cfg.d";
         },
         -1, not_regular, {}, false},
        {"FIFO without a writer",
         [](const std::string &d, sends &) {
             mkfifo((d + "/fifo").c_str(), 0644);
             return d + "/fifo";
         },
         -1, not_regular, {}, false},
        {"/dev/zero", [](const std::string &, sends &) { return std::string("/dev/zero"); }, -1,
         not_regular, {}, false},
        {"unreadable file",
         [](const std::string &d, sends &) {
             write_file(d + "/secret", "--\npkt req\n7e\npkt rsp\n");
             chmod((d + "/secret").c_str(), 0);
             return d + "/secret";
         },
         -1, "read configuration file <%s> failed, errno(13)!\r\n", {}, true},
        {"pseudo-file that reports no size",
         [](const std::string &, sends &) { return std::string("/proc/self/status"); }, -1,
         "get configuration file size failed, size(0)!\r\n", {}, false},
        {"sparse file of 3 GiB",
         [](const std::string &d, sends &) {
             FILE *f = fopen((d + "/huge").c_str(), "wb");
             EXPECT_EQ(0, ftruncate(fileno(f), 3ll << 30));
             fclose(f);
             return d + "/huge";
         },
         -1, "configuration file <%s> is larger than 16 MiB (3221225472 bytes), refused!\r\n", {},
         false},
        {"16 MiB and one byte",
         [](const std::string &d, sends &) {
             write_file(d + "/over", std::string((16 << 20) + 1, '\x7e'));
             return d + "/over";
         },
         -1, "configuration file <%s> is larger than 16 MiB (16777217 bytes), refused!\r\n", {},
         false},
        {"no request at all",
         [](const std::string &d, sends &) {
             write_file(d + "/empty.cfg", "-- comments only\npkt req\npkt rsp\n");
             return d + "/empty.cfg";
         },
         0, "", {"warning: configuration <%s> holds no request, the modem is not configured"}, false},
        {"16 MiB of random bytes",
         [](const std::string &d, sends &expect) {
             std::string data(16 << 20, 0);
             uint64_t x = 20240305; // xorshift64: fast, and the same bytes every run
             for (size_t i = 0; i < data.size(); i += 8) {
                 x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                 memcpy(&data[i], &x, 8);
             }
             data[0] = 0x01; // raw form whatever the generator says
             write_file(d + "/random", data);
             expect = raw_frames_of(data);
             return d + "/random";
         },
         0, "", {"config file <%s>, size<16777216>"}, false},
        {"600,000-character request block in lines",
         [](const std::string &d, sends &expect) {
             std::string block;
             for (int i = 0; i < 600; i++)
                 block += repeat("7e ", 1000) + "\n";
             write_file(d + "/long-block",
                        "--\npkt req\n" + block + "pkt rsp\npkt req\n60 7e\npkt rsp\n");
             expect.add("\x60\x7e");
             return d + "/long-block";
         },
         0, "", {"request longer than 524287 characters, not sent"}, false},
        {"600,000-character request line",
         [](const std::string &d, sends &expect) {
             // The line fills the line buffer: the scan ends there, so the
             // request behind it is not sent either.
             write_file(d + "/long-line", "--\npkt req\n60 7e\npkt rsp\npkt req\n" +
                                              repeat("7e ", 600000) +
                                              "\npkt rsp\npkt req\n11 7e\npkt rsp\n");
             expect.add("\x60\x7e");
             return d + "/long-line";
         },
         0, "",
         {"config file <%s>, size<600064>",
          "line 6 longer than 524287 characters: the configuration is not played from there"},
         false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sends expect;
        std::string path = r.make(dir.path, expect);
        auto subst = [&](std::string text) {
            size_t at = text.find("%s");
            return at == std::string::npos ? text : text.replace(at, 2, path);
        };
        int descriptors = open_descriptors();
        outcome o = r.unprivileged ? play_unprivileged(path) : play_here(path);
        EXPECT_EQ(descriptors, open_descriptors());
        EXPECT_EQ(r.result, o.result);
        if (!r.console.empty()) {
            EXPECT_EQ(subst(r.console), o.console);
        }
        for (const std::string &line : r.lines) {
            EXPECT_NE(std::string::npos, o.console.find(subst(line) + "\r\n"))
                << o.console.substr(0, 2000);
        }
        EXPECT_TRUE(expect == o.sent) << o.sent.frames << " frames sent, " << expect.frames
                                      << " expected";
        // Every frame sent was refused: the first refusal said so, the
        // others, all alike, were counted in one line.
        size_t refusals = count_in(o.console, "] write error! errno[5]\r\n");
        size_t at = o.console.find("port write error! errno[5] ");
        unsigned more = 0;
        if (at != std::string::npos) {
            EXPECT_EQ(1, sscanf(o.console.c_str() + at, "port write error! errno[5] %u more times", &more));
        }
        EXPECT_EQ(expect.frames, refusals + more);
        EXPECT_EQ(expect.frames ? 1u : 0u, refusals);
        if (r.result == 0) {
            EXPECT_NE(std::string::npos,
                      o.console.find("------------------------------------------\r\n"));
        }
    }
    EXPECT_EQ(1, serial_opened.load());
}
