// Small fixtures for the in-process tests: console capture, pseudo-terminals,
// temporary directories, and putting the process-wide state back.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/capture_sys.h"
#include "control/control.h"
#include "logctl/logctl_sys.h"
#include "serial/serial.h"
#include "serial/serial_sys.h"

// Collects everything printed on standard output between its birth and text().
struct console_capture {
    int saved = -1;
    FILE *file = nullptr;
    console_capture()
    {
        fflush(stdout);
        file = tmpfile();
        saved = dup(1);
        dup2(fileno(file), 1);
    }
    std::string text()
    {
        fflush(stdout);
        std::string out;
        char buf[4096];
        rewind(file);
        for (size_t n; (n = fread(buf, 1, sizeof buf, file)) > 0;)
            out.append(buf, n);
        return out;
    }
    ~console_capture()
    {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        fclose(file);
    }
};

// A pseudo-terminal pair: the test plays the modem on `master`, the code under
// test opens `slave_path`. A slave descriptor is kept open so that the master
// never sees a hang-up between the code's opens and closes.
struct pty_pair {
    int master = -1, slave = -1;
    std::string slave_path;
    pty_pair()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        slave_path = ptsname(master);
        slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY);
        struct termios t;
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    ~pty_pair()
    {
        close(slave);
        close(master);
    }
    void send(const std::vector<unsigned char> &bytes) const
    {
        for (size_t done = 0; done < bytes.size();) {
            ssize_t n = write(master, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += (size_t)n;
        }
    }
    // What has reached the modem side, waiting up to `ms` for the first byte
    // and a little for the rest.
    std::vector<unsigned char> receive(int ms = 2000) const
    {
        std::vector<unsigned char> out;
        struct pollfd p = {master, POLLIN, 0};
        unsigned char buf[65536];
        while (poll(&p, 1, out.empty() ? ms : 50) > 0) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
};

// A fresh directory, removed with everything in it.
struct temp_dir {
    std::string path;
    temp_dir()
    {
        char tmpl[] = "/tmp/diaglog-test-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~temp_dir() { system(("rm -rf '" + path + "'").c_str()); }
};

static inline std::string read_file(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return out;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        out.append(buf, n);
    fclose(f);
    return out;
}

static inline void write_file(const std::string &path, const std::string &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

// A clock the test sets: put `control_clock = test_clock` and move `test_now`.
static std::atomic<time_t> test_now{1000000000};
static inline time_t test_clock(time_t *out)
{
    time_t now = test_now.load();
    if (out)
        *out = now;
    return now;
}

// Polls `done` every 10 ms for up to `ms`; its last answer.
static inline bool eventually(const std::function<bool()> &done, int ms = 60000)
{
    for (int waited = 0; waited < ms; waited += 10) {
        if (done())
            return true;
        usleep(10000);
    }
    return done();
}

// Back to the state of a process that has just started.
static inline void reset_process_state()
{
    serial_close();
    free(serial_port_name.exchange(nullptr));
    serial_sys_reset();
    logctl_sys_reset();
    capture_sys_reset();
    control_clock = time;
    log_running = 0;
    log_file_size = 52428800;
    log_file_count = 0;
    int base_fd = log_base_fd.exchange(-1);
    if (base_fd >= 0)
        close(base_fd);
    int dir_fd = capture_dir_fd.exchange(-1);
    if (dir_fd >= 0)
        close(dir_fd);
    log_dir[0] = 0;
    snprintf(activity_log_path, sizeof activity_log_path, "trevalon_log.txt");
    rate_last_tick = rate_now = rate_bytes = 0;
}

// An allocation seam that always fails, as malloc does when memory is out.
static inline void *test_no_memory(size_t)
{
    errno = ENOMEM;
    return nullptr;
}

static inline std::vector<unsigned char> bytes_of(std::initializer_list<int> list)
{
    return std::vector<unsigned char>(list.begin(), list.end());
}
