// The test-support library of the tests and the benchmark: child processes
// watched through a pseudo-terminal or a pipe, the simulated modem and its
// record, terminals. Its other pieces: files.h, wait.h, procfs.h,
// stream_match.h, and inproc.h for the tests that run the tool's code in
// their own process.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness/files.h"
#include "harness/wait.h"

// The unprivileged user the tests play another user with.
const uid_t nobody_uid = 65534;

// In a child forked by a test run as root: drops every group and becomes
// nobody. False (the child should _exit) when the kernel refused a step.
bool become_nobody();

struct spawn_options {
    std::vector<std::string> argv;         // argv[0]: path of the program
    std::string cwd;                       // empty: the caller's
    bool use_pty = true;                   // stdout+stderr on a raw pty, else a pipe
    bool no_realtime = true;               // no CAP_SYS_NICE, RLIMIT_RTPRIO 0
    // {fd here, fd in the child}: child fd >= 3, or 1 for a stdout of its own
    // (stderr stays on the pty or pipe)
    std::vector<std::pair<int, int>> fds;
    // "NAME=value": set in the child's environment, over what it inherits
    std::vector<std::string> env;
    bool as_nobody = false;                // run as nobody (the caller is root)
};

// A child in a session of its own; stdin is /dev/null. With a pty, the pty
// is its controlling terminal, so tty nodes it opens later never become one.
// The destructor kills the child's process group and reaps it.
class child_proc {
public:
    child_proc() = default;
    ~child_proc();
    child_proc(const child_proc &) = delete;
    child_proc &operator=(const child_proc &) = delete;

    bool start(const spawn_options &opt, std::string *error = nullptr);
    bool start(const std::vector<std::string> &argv, std::string *error = nullptr);
    pid_t pid() const { return pid_; }

    // Waits until the output holds `text` at or after offset `from`; the
    // offset just past the match goes to `end` when not null.
    bool wait_output(const std::string &text, int timeout_ms, size_t from = 0, size_t *end = nullptr);
    std::string output();
    bool signal(int sig);
    // The status as waitpid gives it. On time-out the group is killed with
    // SIGKILL and the status tells so. Afterwards the output is complete
    // (the reader has met the end, or given up after a few seconds).
    int wait_exit(int timeout_ms);
    bool exited() const { return exited_; }
    void kill_and_reap();

private:
    void reader_loop(int fd);
    void stop_reader();
    bool wait_reader_end(int timeout_ms);

    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
    int wake_[2] = {-1, -1};  // tells the reader to stop
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::string out_;
    bool out_ended_ = false;
};

// Runs `argv` to its end (in `cwd` when not empty), its standard output and
// error on a pipe, into `output`: the exit status, 128 + the signal that
// ended it (SIGKILL after `timeout_ms`), or -1 when it could not start (the
// reason in `output`).
int run_to_end(const std::vector<std::string> &argv, std::string &output, const std::string &cwd = "",
               int timeout_ms = 60000);

// The simulated modem, started and ready: its slave paths are known and its
// links exist. Going, it ends diagsim with SIGTERM so that the links go too
// (SIGKILL only if that does not work).
struct sim_proc {
    child_proc proc;
    std::string diag;  // slave path of the diagnostic interface
    std::string at;    // of the AT interface, empty without --at
    sim_proc() = default;
    ~sim_proc();
    sim_proc(const sim_proc &) = delete;
    sim_proc &operator=(const sim_proc &) = delete;
};

bool start_sim(sim_proc &sim, const std::string &bin, const std::vector<std::string> &args,
               std::string *error = nullptr, int timeout_ms = 30000);
// Starts diagsim with `args` (one that ends by itself, --exit-when-done) and
// reads its diagnostic slave raw until `total` bytes came, into `received`,
// then waits for it to end: its status as waitpid gives it, or -1 when it
// did not start (its output tells why).
int run_sim_streaming(sim_proc &sim, const std::string &bin, const std::vector<std::string> &args,
                      size_t total, std::string &received, int timeout_ms = 60000);

// The closing lines of diagsim's output: its counts, what it wrote from
// the first request on (its --copy-all) as replies and stream, and with
// --nonblock the bytes a full pty refused (-1 without).
struct sim_summary {
    uint64_t frames = 0, bad = 0, streamed = 0, at = 0;
    uint64_t sent = 0, sent_replies = 0, sent_stream = 0;
    int64_t dropped = -1;
};
bool parse_summary(const std::string &output, sim_summary &out);

// One line of diagsim's --record file.
struct record_frame {
    uint64_t ms = 0;
    std::string status;        // ok, bad_fcs, short or bad_escape
    std::vector<uint8_t> raw;  // as received, the closing 0x7E included
};
std::vector<record_frame> read_record(const std::string &path);
// Waits until the record holds at least `count` frames; returns what it holds.
std::vector<record_frame> wait_record(const std::string &path, size_t count, int timeout_ms);

// A pseudo-terminal pair, the slave raw; its path in `slave_path` when not
// null. False on failure (what was opened stays in `master` and `slave`).
bool open_pty_pair(int &master, int &slave, std::string *slave_path = nullptr);
// Opens a tty node for reading and writing, raw, with the given VMIN and no
// VTIME, never as controlling terminal. -1 on failure.
int open_tty_raw(const std::string &path, int vmin = 1);
// Appends what one read brings, waiting up to `timeout_ms` for it; false on
// time-out or at the end (a slave whose master is gone reads as the end).
bool read_some(int fd, std::string &got, int timeout_ms);
// Reads into `got` until it holds `until`, or `size` bytes; false when the
// time is up or the end came first.
bool read_until(int fd, std::string &got, const std::string &until, int timeout_ms);
bool read_size(int fd, std::string &got, size_t size, int timeout_ms);
// Bytes waiting to be read on a tty descriptor, -1 when it cannot tell.
int tty_unread(int fd);
// Waits until nothing has been waiting on the slave at `slave` for 200 ms
// in a row: its reader has taken everything the feeder sent.
bool wait_drained(const std::string &slave, int timeout_ms);

// The five stop requests as they go over the wire, in order.
extern const char *const stop_packet_hex[5];

// "60 00 12 6a 7e" -> bytes; anything but pairs of hex digits is skipped.
std::vector<uint8_t> hex_bytes(const std::string &text);
std::string hex_text(const std::vector<uint8_t> &bytes);
