#include "diagcheck/activity.h"

#include <ctype.h>
#include <stdio.h>

#include <algorithm>

#include "diagcheck/check_io.h"
#include "diagcheck/inputs.h"

static const std::string STAMP_END = "]: ";
static const std::string OPENED = "log file: ";
static const std::string CLOSED = "log file closed: ";
static const std::string HELD = "the port held ";
static const std::string HELD_END = "the capture may begin inside a frame";
static const std::string REMOVED = "log file removed: ";
static const std::string LOST = "capture lost data in ";
static const std::string GONE = "log dir <";
static const std::string GONE_END = "> gone, capture goes on in ";
static const std::string WENT_WITH = " bytes went with the removed log ";
static const std::string FLUSH_FAILED = "log file flush failed, errno(";
static const std::string CLOSE_FAILED = "log file close failed, errno(";

static bool starts_with(const std::string &text, const std::string &start)
{
    return text.compare(0, start.size(), start) == 0;
}

// The capture name of `path` when the file lies in the log directory
// `dir_name`, else "". The directory is matched by its name alone: the
// capture may have run from another working directory.
static std::string name_in_log(const std::string &path, const std::string &dir_name)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || inputs_last_part(path.substr(0, slash)) != dir_name)
        return "";
    // A record's line goes on after the name: " (device D, inode I)".
    std::string name = path.substr(slash + 1);
    name = name.substr(0, name.find(' '));
    return inputs_is_capture_name(name) ? name : "";
}

// "log file closed: FILE, N bytes" of a file of this log: its name and N.
static bool closed_file(const std::string &text, const std::string &dir_name, std::string &name, uint64_t &bytes)
{
    size_t comma = text.rfind(", ");
    if (!starts_with(text, CLOSED) || comma == std::string::npos || comma < CLOSED.size() ||
        !isdigit(static_cast<unsigned char>(text[comma + 2])))
        return false;
    name = name_in_log(text.substr(CLOSED.size(), comma - CLOSED.size()), dir_name);
    unsigned long long n = 0;
    int end = -1;
    if (name.empty() || sscanf(text.c_str() + comma + 2, "%llu bytes%n", &n, &end) != 1 || end < 0 ||
        comma + 2 + static_cast<size_t>(end) != text.size())
        return false;
    bytes = n;
    return true;
}

// "capture lost N bytes in K losses": the capture's closing sum of the
// losses it wrote a line for, no loss of its own.
static bool is_summary(const std::string &text)
{
    unsigned long long bytes = 0;
    unsigned count = 0;
    int end = -1;
    return sscanf(text.c_str(), "capture lost %llu bytes in %u losses%n", &bytes, &count, &end) == 2 &&
           end == static_cast<int>(text.size());
}

// "N bytes went with the removed log file F" (or "log dir <D>, ..."): the
// bytes someone removed with a file or directory; `what` is what follows
// "log ". False for another line, or for 0 bytes: nothing went then.
static bool went_with(const std::string &text, std::string &what)
{
    size_t digits = text.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string::npos || text.compare(digits, WENT_WITH.size(), WENT_WITH) != 0 ||
        text.find_first_not_of('0') == digits)
        return false;
    what = text.substr(digits + WENT_WITH.size());
    return true;
}

// A loss line that names the file or log directory it happened in; `named`
// is false for one that names none (the stream's losses, a failed flush).
static bool names_a_loss(const std::string &text, const std::string &dir_name, bool &named)
{
    named = true;
    if (starts_with(text, LOST)) {
        size_t end = text.rfind(": ");
        if (end == std::string::npos || end <= LOST.size())
            return false;
        // A file of this log, or the log directory itself (bytes read while
        // no file could be made).
        std::string where = text.substr(LOST.size(), end - LOST.size());
        return !name_in_log(where, dir_name).empty() || inputs_last_part(where) == dir_name;
    }
    size_t end = text.find(GONE_END);
    if (starts_with(text, GONE) && end != std::string::npos)
        return inputs_last_part(text.substr(GONE.size(), end - GONE.size())) == dir_name;
    std::string what;
    if (went_with(text, what)) {
        if (starts_with(what, "file "))
            return !name_in_log(what.substr(5), dir_name).empty();
        end = what.find(">, in ");
        return starts_with(what, "dir <") && end != std::string::npos &&
               inputs_last_part(what.substr(5, end - 5)) == dir_name;
    }
    named = false;
    return (starts_with(text, "capture lost ") && !is_summary(text)) || starts_with(text, FLUSH_FAILED) ||
           starts_with(text, CLOSE_FAILED);
}

// The file of this log a "log dir <DIR> gone" line goes on in, else "". It
// begins with the last bytes of the removed file, most likely inside a frame.
static std::string resumed_in(const std::string &text, const std::string &dir_name)
{
    size_t end = text.find(GONE_END);
    if (!starts_with(text, GONE) || end == std::string::npos)
        return "";
    return name_in_log(text.substr(end + GONE_END.size()), dir_name);
}

// While reading: whose lines these are. A loss line that names no file or
// directory is the current log's: in a log's own record always, in the
// activity log when the last file the capture made there (since its start)
// is one of this log.
struct reading {
    activity_record r;
    std::string dir_name;
    bool own_record = false;
    bool current_is_mine = false;
    std::string summary;  // the closing "capture lost N bytes in K losses"
};

static void take_loss(reading &at, const std::string &line, const std::string &text)
{
    bool named = false;
    if (!names_a_loss(text, at.dir_name, named) || (!named && !at.own_record && !at.current_is_mine))
        return;
    if (at.r.losses.size() < ACTIVITY_LOSSES_KEPT)
        at.r.losses.push_back(line);
    at.r.loss_count++;
}

static void take_line(reading &at, const std::string &line)
{
    size_t stamp_end = line.find(STAMP_END);
    if (stamp_end == std::string::npos)
        return;
    activity_record &r = at.r;
    std::string text = line.substr(stamp_end + STAMP_END.size());
    std::string resumed = resumed_in(text, at.dir_name), name;
    uint64_t bytes = 0;
    if (!resumed.empty())
        r.resumed.push_back(resumed);
    if (closed_file(text, at.dir_name, name, bytes)) {
        r.closed.emplace_back(name, bytes);
    } else if (text == "log started!") {
        at.current_is_mine = false;
    } else if (starts_with(text, OPENED)) {
        std::string name = name_in_log(text.substr(OPENED.size()), at.dir_name);
        at.current_is_mine = !name.empty();
        if (!name.empty() && std::find(r.opened.begin(), r.opened.end(), name) == r.opened.end())
            r.opened.push_back(name);
    } else if (starts_with(text, REMOVED)) {
        std::string name = name_in_log(text.substr(REMOVED.size()), at.dir_name);
        if (!name.empty())
            r.removed.push_back(name);
    } else if (starts_with(text, HELD) && text.find(HELD_END) != std::string::npos) {
        r.first_cut = true;
    } else if (text == "port lost" || text == "port reconnected") {
        if (r.port_events.size() < ACTIVITY_LOSSES_KEPT * 10)
            r.port_events.push_back(line);
    } else if (is_summary(text)) {
        if (at.own_record || at.current_is_mine)
            at.summary = line;
    } else {
        take_loss(at, line, text);
    }
}

activity_record activity_read(const std::string &path, const std::string &dir_name, bool own_record)
{
    reading at;
    at.dir_name = dir_name;
    at.own_record = own_record;
    at.r.from_record = own_record;
    std::string text;
    if (!check_read_regular(path, text))
        return at.r;
    for (size_t from = 0; from < text.size();) {
        size_t end = text.find('\n', from);
        std::string line = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
        from = end == std::string::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        take_line(at, line);
    }
    // The capture counted losses whose lines are not here (cut off, or of a
    // kind this check does not know): its sum stands for them.
    if (!at.summary.empty() && at.r.loss_count == 0) {
        at.r.losses.push_back(at.summary);
        at.r.loss_count = 1;
    }
    return at.r;
}
