#include "harness/harness.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

int open_tty_raw(const std::string &path, int vmin)
{
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios t;
    if (fd < 0 || tcgetattr(fd, &t) < 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    cfmakeraw(&t);
    t.c_cc[VMIN] = vmin;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static int ms_left(std::chrono::steady_clock::time_point deadline)
{
    auto left = deadline - std::chrono::steady_clock::now();
    return static_cast<int>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
}

bool read_some(int fd, std::string &got, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, ms_left(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        got.append(buf, n);
        return true;
    }
}

template <typename Done>
static bool read_while(int fd, std::string &got, int timeout_ms, Done done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (!read_some(fd, got, ms_left(deadline)))
            return done();
    }
    return true;
}

bool read_until(int fd, std::string &got, const std::string &until, int timeout_ms)
{
    return read_while(fd, got, timeout_ms, [&] { return got.find(until) != std::string::npos; });
}

bool read_size(int fd, std::string &got, size_t size, int timeout_ms)
{
    return read_while(fd, got, timeout_ms, [&] { return got.size() >= size; });
}

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::vector<uint8_t> hex_bytes(const std::string &text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i++) {
        int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi >= 0 && lo >= 0) {
            out.push_back(static_cast<uint8_t>(hi << 4 | lo));
            i++;
        }
    }
    return out;
}

std::string hex_text(const std::vector<uint8_t> &bytes)
{
    std::string out;
    char buf[4];
    for (uint8_t b : bytes) {
        snprintf(buf, sizeof buf, "%s%02x", out.empty() ? "" : " ", b);
        out += buf;
    }
    return out;
}

std::vector<record_frame> read_record(const std::string &path)
{
    std::vector<record_frame> frames;
    std::string text;
    if (!read_file(path, text))
        return frames;
    std::istringstream in(text.substr(0, text.rfind('\n') + 1));  // whole lines only
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        record_frame f;
        std::string rest;
        fields >> f.ms >> f.status;
        std::getline(fields, rest);
        f.raw = hex_bytes(rest);
        frames.push_back(f);
    }
    return frames;
}

std::vector<record_frame> wait_record(const std::string &path, size_t count, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<record_frame> frames = read_record(path);
    while (frames.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        frames = read_record(path);
    }
    return frames;
}

bool read_file(const std::string &path, std::string &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

bool write_file(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    return static_cast<bool>(out.flush());
}

std::string concat_files(const std::vector<std::string> &paths)
{
    std::string all, one;
    for (const std::string &p : paths)
        if (read_file(p, one))
            all += one;
    return all;
}

std::vector<std::string> list_dir(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

temp_dir::temp_dir()
{
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/diaglog-test-XXXXXX";
    if (mkdtemp(&tmpl[0]))
        path = tmpl;
}

static int remove_entry(const char *p, const struct stat *, int, struct FTW *)
{
    return remove(p);
}

temp_dir::~temp_dir()
{
    if (!path.empty())
        nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}
