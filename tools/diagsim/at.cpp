/*
 * Turns bytes read from the pty into commands and commands into timed replies. at_read feeds
 * take_byte, which collects a line up to "\r" and hands it to answer. That puts text either in
 * `out`, ready to write, or in `later` with a due time. at_tick moves due parts to `out` and
 * writes it, so a reply leaves only on a tick after the read.
 */
#include "diagsim/at.h"

#include <ctype.h>
#include <errno.h>
#include <unistd.h>

#include "diagsim/due.h"
#include "diagsim/say.h"

// "some ms apart" for split replies; "late" lies past the tool's one-second wait.
enum { SPLIT_GAP_MS = 50, LATE_MS = 1500 };

bool at_init(at_side &a, const sim_options &opt)
{
    a.mode = opt.at_reply;
    if (!pty_open(a.pty, opt.at_link))
        return false;
    say("at %s", a.pty.path.c_str());
    return true;
}

static std::string lower(const std::string &s)
{
    std::string out;
    for (char c : s)
        out.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
    return out;
}

static void answer(at_side &a, const std::string &command, uint64_t now)
{
    std::string body = lower(command) == "at+creg?" ? "\r\n+CREG: 0,1\r\n" : "";
    switch (a.mode) {
    // In split mode "AT+CREG?" at 1000 puts the body and "\r\nO" in `out` at once and leaves
    // "K\r\n" for 1050.
    case AT_NOW: a.out += body + "\r\nOK\r\n"; break;
    case AT_SPLIT:
        a.out += body + "\r\nO";
        a.later.push_back({now + SPLIT_GAP_MS, "K\r\n"});
        break;
    case AT_LATE: a.later.push_back({now + LATE_MS, body + "\r\nOK\r\n"}); break;
    // Here a reply has no final OK: the CREG body goes out alone, and a command without a body
    // gets ERROR.
    case AT_NOOK: a.out += body.empty() ? "\r\nERROR\r\n" : body; break;
    case AT_NEVER: break;
    }
}

// Line ends and blanks around a command are not part of it.
static std::string trimmed(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

static void take_byte(at_side &a, char c, uint64_t now)
{
    // A "\n" sent after "\r" starts the next line, where trimmed() removes it.
    if (c != '\r') {
        a.line.push_back(c);
        return;
    }
    std::string command = trimmed(a.line);
    a.line.clear();
    if (command.empty())
        return;
    a.commands++;
    answer(a, command, now);
}

void at_read(at_side &a, uint64_t now)
{
    pty_read_all(a.pty, [&](const char *buf, size_t n) {
        for (size_t i = 0; i < n; i++)
            take_byte(a, buf[i], now);
        return true;
    });
}

void at_tick(at_side &a, uint64_t now)
{
    take_due(a.later, now, [&a](timed_text &t) { a.out += t.text; });
    while (!a.out.empty()) {
        ssize_t n = write(a.pty.master, a.out.data(), a.out.size());
        if (n < 0 && errno == EINTR)
            continue;
        // A full pty keeps the remaining bytes in `out` for a later tick.
        if (n <= 0)
            return;
        a.out.erase(0, n);
    }
}

uint64_t at_wait_ms(const at_side &a, uint64_t now, uint64_t limit)
{
    return wait_due(a.later, now, limit);
}

void at_finish(at_side &a)
{
    pty_close(a.pty);
}
