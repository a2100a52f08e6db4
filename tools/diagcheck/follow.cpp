#include "diagcheck/follow.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "diagcheck/check_io.h"
#include "diagcheck/inputs.h"
#include "diagcheck/report.h"

namespace {

const int EXIT_TROUBLE = 2;
const uint64_t TICK_MS = 1000;
const int FILE_POLL_MS = 100;   // a file at its end is read again this often
const int BLOCK_LINES = 5;      // the block redrawn on a terminal

volatile sig_atomic_t stop_signal = 0;

void on_signal(int sig)
{
    stop_signal = sig;
}

uint64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// No SA_RESTART: a signal ends the read or poll it interrupts. A SIGINT
// ignored at the start stays so (a script's background job): the Ctrl-C
// meant for the script must not end the follow before the capture's stop.
void catch_signals()
{
    struct sigaction sa = {}, was;
    sa.sa_handler = on_signal;
    if (sigaction(SIGINT, nullptr, &was) != 0 || was.sa_handler != SIG_IGN)
        sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

enum source_kind { SRC_STREAM, SRC_FILE, SRC_DIR };

struct follower {
    follow_options opt;
    source_kind kind = SRC_STREAM;
    check_state state;
    std::vector<std::string> files;  // read so far, in order (a directory's grow)
    size_t current = 0;
    int fd = -1;
    uint64_t offset = 0;
    uint64_t emptied = 0;  // files the ring emptied before they were read to the end
    bool ended = false;
    uint64_t start_ms = 0, next_tick = 0, last_growth = 0;
    std::vector<uint8_t> block = std::vector<uint8_t>(CHECK_BLOCK);
    // The figures at the last tick, for the second's differences.
    uint64_t last_bytes = 0, last_frames = 0, ticks = 0;
    std::vector<uint64_t> last_codes = std::vector<uint64_t>(65536);
    bool tty = false, drawn = false;
    FILE *lines = stdout;
};

std::string megabytes(double bytes)
{
    char buf[32];
    snprintf(buf, sizeof buf, bytes >= 1e6 ? "%.2f MB" : "%.1f kB", bytes >= 1e6 ? bytes / 1e6 : bytes / 1e3);
    return buf;
}

// The busiest log codes since the last tick, "0xB0C0 12, 0xB0E2 5".
std::string top_codes(follower &f, const char *between)
{
    std::vector<check_code_count> seen;
    const std::vector<uint64_t> &now = f.state.log_codes;
    for (size_t code = 0; code < now.size(); code++)
        if (now[code] != f.last_codes[code])
            seen.push_back({static_cast<uint16_t>(code), now[code] - f.last_codes[code]});
    auto before = [](const check_code_count &a, const check_code_count &b) {
        return a.count != b.count ? a.count > b.count : a.code < b.code;
    };
    size_t keep = std::min(FOLLOW_TOP_CODES, seen.size());
    std::partial_sort(seen.begin(), seen.begin() + keep, seen.end(), before);
    std::string text;
    for (size_t i = 0; i < keep; i++) {
        char buf[48];
        snprintf(buf, sizeof buf, "%s0x%04X %" PRIu64, i ? between : "", seen[i].code, seen[i].count);
        text += buf;
    }
    f.last_codes = now;
    return text.empty() ? "none" : text;
}

// One second's figures: a line, or the terminal's block drawn again.
void report_second(follower &f, double elapsed_s, double span_s, bool last)
{
    const check_state &s = f.state;
    uint64_t bytes = s.bytes - f.last_bytes, frames = s.frames - f.last_frames;
    f.last_bytes = s.bytes;
    f.last_frames = s.frames;
    double per = span_s > 0 ? 1 / span_s : 0;
    std::string codes = top_codes(f, f.tty ? "  " : ", ");
    uint64_t bad = check_bad_total(s), errors = s.commands[CMD_ERROR];
    char when[32];
    snprintf(when, sizeof when, last ? "%.1f" : "%.0f", elapsed_s);
    if (!f.tty) {
        fprintf(f.lines, "%s s: %.0f bytes/s, %.0f frames/s, %" PRIu64 " bad frames, %" PRIu64
                         " error answers; top log codes %s%s\n",
                when, bytes * per, frames * per, bad, errors, codes.c_str(), last ? " (end)" : "");
        fflush(f.lines);
        return;
    }
    if (f.drawn)
        fprintf(f.lines, "\033[%dA", BLOCK_LINES);
    f.drawn = true;
    fprintf(f.lines, "\033[Kdiagcheck --follow %s: %s s%s\n", f.opt.source.c_str(), when, last ? ", ended" : "");
    fprintf(f.lines, "\033[K  this second   %s/s, %.0f frames/s\n", megabytes(bytes * per).c_str(), frames * per);
    fprintf(f.lines, "\033[K  so far        %s, %" PRIu64 " frames\n", megabytes(s.bytes).c_str(), s.frames);
    fprintf(f.lines, "\033[K  bad frames    %" PRIu64 "    error answers %" PRIu64 "\n", bad, errors);
    fprintf(f.lines, "\033[K  busiest codes %s\n", codes.c_str());
    fflush(f.lines);
}

void tick(follower &f, uint64_t now)
{
    while (now >= f.next_tick) {
        f.ticks++;
        report_second(f, static_cast<double>(f.ticks), 1.0, false);
        f.next_tick += TICK_MS;
    }
}

// The capture files of the log directory, in the order written.
std::vector<std::string> dir_files(const std::string &dir)
{
    check_inputs in;
    std::string error;
    if (!inputs_expand({dir}, in, error))
        return {};
    return in.files;
}

bool capture_stopped(const std::string &dir)
{
    std::string record;
    if (!check_read_regular(dir + "/" + RECORD_NAME, record))
        return false;
    return record.find("]: log stopped!") != std::string::npos;
}

bool open_current(follower &f)
{
    f.fd = check_open_regular(f.files[f.current]);
    f.offset = 0;
    return f.fd >= 0;
}

// Reads what there is; false at the end of what is there for now.
bool read_some(follower &f)
{
    ssize_t got = read(f.fd, f.block.data(), f.block.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return false;
    if (got <= 0) {
        if (f.kind == SRC_STREAM)
            f.ended = true;
        return false;
    }
    check_feed(f.state, {f.current, f.offset}, f.block.data(), got);
    f.offset += got;
    f.last_growth = now_ms();
    return true;
}

// The file the capture made after `current` that is in its log directory
// now, "" when there is none yet. The log's "log file:" lines give the order
// and still name a file the ring (or a user) deleted already: a ring of one
// file deletes the current one as soon as it has made the next.
std::string file_after(const std::string &dir, const std::string &current)
{
    std::vector<std::string> names;
    for (const std::string &path : dir_files(dir))
        names.push_back(inputs_last_part(path));
    std::string name = inputs_last_part(current);
    if (std::find(names.begin(), names.end(), name) == names.end())
        names.push_back(name);
    inputs_order(names, inputs_read_log(dir).opened);
    auto at = std::find(names.begin(), names.end(), name);
    return at + 1 == names.end() ? "" : current.substr(0, current.rfind('/') + 1) + *(at + 1);
}

// A file shorter than what was read of it: the ring emptied it (to give
// its blocks back at once) before the follow read it to its end. Unless the
// follow had read all the record says the capture wrote into it: the ring
// empties a file after its close, and may well do so after it was read.
bool emptied_under(const follower &f)
{
    struct stat st;
    if (f.fd < 0 || fstat(f.fd, &st) != 0 || (uint64_t)st.st_size >= f.offset)
        return false;
    std::string name = inputs_last_part(f.files[f.current]);
    for (const auto &closed : inputs_read_log(f.opt.source).closed)
        if (closed.first == name && f.offset >= closed.second)
            return false;
    return true;
}

// A directory at the end of its current file: a newer file means the
// capture went on there; a record that says the capture stopped ends it.
void next_file(follower &f)
{
    bool stopped = capture_stopped(f.opt.source);
    std::string next = file_after(f.opt.source, f.files[f.current]);
    if (!next.empty()) {
        while (read_some(f)) {
        }
        if (emptied_under(f)) {
            f.emptied++;
            check_gap(f.state);
        }
        if (f.fd >= 0)
            close(f.fd);
        f.files.push_back(next);
        f.current++;
        if (open_current(f))
            return;
        // Deleted before it could be opened: the file after it, next time.
        f.files.pop_back();
        f.current--;
        f.ended = stopped;
        return;
    }
    if (stopped) {
        while (read_some(f)) {
        }
        f.ended = true;
    }
}

void wait_stream(follower &f, int timeout)
{
    struct pollfd p = {f.fd, POLLIN, 0};
    if (poll(&p, 1, timeout) > 0)
        while (read_some(f) && !f.ended && f.kind != SRC_STREAM) {
        }
}

void run(follower &f)
{
    f.start_ms = f.last_growth = now_ms();
    f.next_tick = f.start_ms + TICK_MS;
    uint64_t last_look = 0;
    while (!f.ended && !stop_signal) {
        uint64_t now = now_ms();
        tick(f, now);
        int timeout = static_cast<int>(f.next_tick > now ? f.next_tick - now : 0);
        if (f.kind == SRC_STREAM) {
            wait_stream(f, timeout);
            continue;
        }
        if (read_some(f))
            continue;
        if (f.opt.idle_s > 0 && now - f.last_growth >= f.opt.idle_s * 1000) {
            f.ended = true;
            break;
        }
        if (f.kind == SRC_DIR && now - last_look >= FILE_POLL_MS) {
            last_look = now;
            next_file(f);
            if (f.ended)
                break;
        }
        poll(nullptr, 0, std::min(timeout, FILE_POLL_MS));
    }
    double elapsed = (now_ms() - f.start_ms) / 1000.0;
    double span = elapsed - f.ticks;
    if (span > 0.05 || f.state.bytes != f.last_bytes)
        report_second(f, elapsed, std::max(span, 0.05), true);
}

bool open_source(follower &f, std::string &error)
{
    const std::string &src = f.opt.source;
    if (src == "-") {
        f.kind = SRC_STREAM;
        f.fd = 0;
        f.files = {"-"};
        return true;
    }
    struct stat st;
    if (stat(src.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        f.kind = SRC_DIR;
        // A capture that has not made its first file yet: wait for one.
        uint64_t until = now_ms() + (f.opt.idle_s > 0 ? f.opt.idle_s * 1000 : 10000);
        while ((f.files = dir_files(src)).empty() && now_ms() < until && !stop_signal)
            poll(nullptr, 0, FILE_POLL_MS);
        if (f.files.empty()) {
            error = src + ": no capture files (*.qmdl)";
            return false;
        }
        check_inputs in;
        std::string ignored;
        inputs_expand({src}, in, ignored);
        f.state.tail_first = in.begins_inside;
        f.files.resize(1);
        if (!open_current(f)) {
            error = "cannot open " + f.files[0] + ": " + strerror(errno);
            return false;
        }
        return true;
    }
    f.files = {src};
    f.fd = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) {
        error = "cannot open " + src + ": " + strerror(errno) + " (errno " + std::to_string(errno) + ")";
        return false;
    }
    f.kind = fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) ? SRC_FILE : SRC_STREAM;
    return true;
}

// The record's losses, removals and missing files, for the files read: a
// file read before the ring (or a user) deleted it is neither removed nor
// missing from what was checked.
void log_account(const follower &f, check_inputs &in)
{
    std::string ignored;
    inputs_expand({f.opt.source}, in, ignored);
    auto read = [&f](const std::string &name) {
        return std::any_of(f.files.begin(), f.files.end(),
                           [&name](const std::string &path) { return inputs_last_part(path) == name; });
    };
    for (const std::string &name : inputs_read_log(f.opt.source).removed)
        if (in.removed > 0 && read(name))
            in.removed--;
    in.missing.erase(std::remove_if(in.missing.begin(), in.missing.end(),
                                    [&read](const std::string &path) { return read(inputs_last_part(path)); }),
                     in.missing.end());
}

}  // namespace

int follow_run(const follow_options &opt)
{
    catch_signals();
    follower f;
    f.opt = opt;
    if (opt.json)
        f.lines = stderr;
    f.tty = isatty(fileno(f.lines));
    std::string error;
    if (!open_source(f, error)) {
        fprintf(stderr, "diagcheck: %s\n", error.c_str());
        return EXIT_TROUBLE;
    }
    run(f);
    if (f.fd > 0)
        close(f.fd);
    check_finish(f.state);
    check_inputs in;
    if (f.kind == SRC_DIR)
        log_account(f, in);
    in.files = f.files;
    in.emptied = f.emptied;
    if (f.tty || !opt.json)
        fprintf(f.lines, "\n");
    if (opt.json)
        report_json(stdout, f.state, in);
    else
        report_text(stdout, f.state, in);
    return report_status(f.state, in);
}
