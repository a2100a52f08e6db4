#include "harness/harness.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <grp.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// Extra descriptors are parked here in the child while the rest are closed.
enum { PARK_FD = 64 };

namespace {

// What the child needs, prepared before fork: after it only system calls.
struct child_plan {
    std::vector<char *> argv;
    const char *cwd;
    int out_w, devnull, report_w;
    bool ctty, no_realtime;
    std::vector<std::pair<int, int>> fds;
    std::vector<int> parked;  // sized before fork
    std::vector<char *> envp;  // empty: the caller's environment
    bool as_nobody;
};

// No CAP_SYS_NICE after exec, whatever our own capabilities, and no
// real-time priority allowed: the tool's capture thread must fall back to
// normal scheduling instead of starving a small test machine.
void drop_realtime()
{
    prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_SYS_NICE, 0, 0);
    struct __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &hdr, data) == 0) {
        data[0].inheritable &= ~(1u << CAP_SYS_NICE);
        syscall(SYS_capset, &hdr, data);
    }
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_RTPRIO, &none);
}

[[noreturn]] void child_fail(const child_plan &p)
{
    int err = errno;
    ssize_t ignored = write(p.report_w, &err, sizeof err);
    (void)ignored;
    _exit(127);
}

[[noreturn]] void run_child(child_plan &p)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; sig++)
        signal(sig, SIG_DFL);  // a background caller may have left some ignored
    int report = fcntl(p.report_w, F_DUPFD_CLOEXEC, PARK_FD);  // out of the way of p.fds
    if (report >= 0)
        p.report_w = report;
    if (setsid() < 0 || (p.ctty && ioctl(p.out_w, TIOCSCTTY, 0) < 0))
        child_fail(p);
    for (size_t i = 0; i < p.fds.size(); i++)
        if ((p.parked[i] = fcntl(p.fds[i].first, F_DUPFD, PARK_FD)) < 0)
            child_fail(p);
    if (dup2(p.devnull, 0) < 0 || dup2(p.out_w, 1) < 0 || dup2(p.out_w, 2) < 0)
        child_fail(p);
    syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC);
    for (size_t i = 0; i < p.fds.size(); i++)
        if (dup2(p.parked[i], p.fds[i].second) < 0)
            child_fail(p);
    if (p.no_realtime)
        drop_realtime();
    if (p.as_nobody && !become_nobody())
        child_fail(p);
    if (p.cwd && chdir(p.cwd) < 0)
        child_fail(p);
    if (p.envp.empty())
        execvp(p.argv[0], p.argv.data());
    else
        execvpe(p.argv[0], p.argv.data(), p.envp.data());
    child_fail(p);
}

// The caller's environment with `extra` ("NAME=value") set over it; empty
// when there is nothing to set.
std::vector<char *> child_env(const std::vector<std::string> &extra)
{
    std::vector<char *> out;
    if (extra.empty())
        return out;
    for (char **e = environ; *e; e++) {
        bool replaced = false;
        for (const std::string &x : extra)
            replaced = replaced || strncmp(*e, x.c_str(), x.find('=') + 1) == 0;
        if (!replaced)
            out.push_back(*e);
    }
    for (const std::string &x : extra)
        out.push_back(const_cast<char *>(x.c_str()));
    out.push_back(nullptr);
    return out;
}

bool open_output(bool use_pty, int &read_end, int &write_end)
{
    if (use_pty)
        return open_pty_pair(read_end, write_end);
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0)
        return false;
    read_end = p[0];
    write_end = p[1];
    return true;
}

void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

bool fail(std::string *error, const std::string &what)
{
    if (error)
        *error = what + ": " + strerror(errno);
    return false;
}

// In a cross build the tests run under an emulator (qemu-user), and a
// program built for the target cannot be exec'd directly without binfmt:
// such a program is started through the emulator given at build time
// (DIAGLOG_EMULATOR, words separated by spaces). Host programs such as
// /bin/sh are started as they are.
#ifdef DIAGLOG_EMULATOR
// The e_machine field of an ELF file (bytes 18-19), or -1.
int elf_machine(const char *path)
{
    unsigned char head[20];
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, head, sizeof head);
    close(fd);
    if (n != (ssize_t)sizeof head || memcmp(head, "\x7f" "ELF", 4) != 0)
        return -1;
    return head[18] | head[19] << 8;
}

// Built for the machine this program was built for (the emulator shows
// our own program as /proc/self/exe).
bool built_for_target(const std::string &path)
{
    int machine = elf_machine(path.c_str());
    return machine >= 0 && machine == elf_machine("/proc/self/exe");
}

std::vector<std::string> with_emulator(const std::vector<std::string> &argv)
{
    if (argv.empty() || !built_for_target(argv[0]))
        return argv;
    std::vector<std::string> out;
    std::istringstream words(DIAGLOG_EMULATOR);
    for (std::string w; words >> w;)
        out.push_back(w);
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}
#else
const std::vector<std::string> &with_emulator(const std::vector<std::string> &argv)
{
    return argv;
}
#endif

}  // namespace

bool child_proc::start(const spawn_options &opt, std::string *error)
{
    if (pid_ > 0 || opt.argv.empty())
        return fail(error, "child already started or no argv");
    int out_r = -1, out_w = -1, report[2] = {-1, -1};
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0 || !open_output(opt.use_pty, out_r, out_w) || pipe2(report, O_CLOEXEC) < 0 ||
        pipe2(wake_, O_CLOEXEC) < 0) {
        bool r = fail(error, "cannot set up the child's output");
        for (int *fd : {&devnull, &out_r, &out_w, &report[0], &report[1]})
            close_fd(*fd);
        return r;
    }
    child_plan plan{{}, opt.cwd.empty() ? nullptr : opt.cwd.c_str(), out_w, devnull,
                    report[1], opt.use_pty, opt.no_realtime, opt.fds,
                    std::vector<int>(opt.fds.size(), -1), child_env(opt.env), opt.as_nobody};
    const std::vector<std::string> &argv = with_emulator(opt.argv);
    for (const std::string &a : argv)
        plan.argv.push_back(const_cast<char *>(a.c_str()));
    plan.argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0)
        run_child(plan);
    int saved = errno;
    for (int *fd : {&devnull, &out_w, &report[1]})
        close_fd(*fd);
    if (pid_ < 0) {
        errno = saved;
        close_fd(out_r);
        close_fd(report[0]);
        return fail(error, "fork");
    }
    int child_errno = 0;
    ssize_t n;
    while ((n = read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    close_fd(report[0]);
    reader_ = std::thread(&child_proc::reader_loop, this, out_r);
    if (n > 0) {
        wait_exit(10000);
        errno = child_errno;
        return fail(error, "cannot run " + opt.argv[0]);
    }
    return true;
}

bool child_proc::start(const std::vector<std::string> &argv, std::string *error)
{
    spawn_options opt;
    opt.argv = argv;
    return start(opt, error);
}

void child_proc::reader_loop(int fd)
{
    char buf[65536];
    for (;;) {
        struct pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR)
            break;
        if (p[1].revents)
            break;
        if (!p[0].revents)
            continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;  // EOF, or EIO from a pty whose slave is closed everywhere
        std::lock_guard<std::mutex> g(lock_);
        out_.append(buf, n);
        changed_.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> g(lock_);
    out_ended_ = true;
    changed_.notify_all();
}

bool child_proc::wait_output(const std::string &text, int timeout_ms, size_t from, size_t *end)
{
    std::unique_lock<std::mutex> g(lock_);
    size_t at = std::string::npos;
    changed_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
        at = out_.size() >= from ? out_.find(text, from) : std::string::npos;
        return at != std::string::npos || out_ended_;
    });
    if (at != std::string::npos && end)
        *end = at + text.size();
    return at != std::string::npos;
}

std::string child_proc::output()
{
    std::lock_guard<std::mutex> g(lock_);
    return out_;
}

bool child_proc::signal(int sig)
{
    return pid_ > 0 && !exited_ && kill(pid_, sig) == 0;
}

int child_proc::wait_exit(int timeout_ms)
{
    if (pid_ <= 0 || exited_)
        return status_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        siginfo_t si = {};
        // WNOWAIT: the pid stays ours until reaped, so the group kill below
        // cannot hit a stranger.
        if (waitid(P_PID, pid_, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid_)
            break;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        usleep(5000);
    }
    kill_and_reap();
    wait_reader_end(5000);
    return status_;
}

void child_proc::kill_and_reap()
{
    if (pid_ <= 0 || exited_)
        return;
    kill(-pid_, SIGKILL);  // the child on time-out, else what it left behind
    kill(pid_, SIGKILL);
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    exited_ = true;
}

bool child_proc::wait_reader_end(int timeout_ms)
{
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return out_ended_; });
}

void child_proc::stop_reader()
{
    if (reader_.joinable()) {
        char c = 0;
        ssize_t ignored = write(wake_[1], &c, 1);
        (void)ignored;
        reader_.join();
    }
    close_fd(wake_[0]);
    close_fd(wake_[1]);
}

child_proc::~child_proc()
{
    kill_and_reap();
    stop_reader();
}

bool become_nobody()
{
    return setgroups(0, nullptr) == 0 && setgid(nobody_uid) == 0 && setuid(nobody_uid) == 0;
}
