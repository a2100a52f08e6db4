#include "diagcheck/activity.h"

#include <algorithm>

#include "diagcheck/check_io.h"
#include "diagcheck/inputs.h"

static const std::string STAMP_END = "]: ";
static const std::string OPENED = "log file: ";
static const std::string REMOVED = "log file removed: ";
static const std::string LOST = "capture lost data in ";
static const std::string GONE = "log dir <";
static const std::string GONE_END = "> gone, capture goes on in ";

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

static bool is_loss(const std::string &text, const std::string &dir_name)
{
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
    return starts_with(text, GONE) && end != std::string::npos &&
           inputs_last_part(text.substr(GONE.size(), end - GONE.size())) == dir_name;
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

static void take_line(activity_record &r, const std::string &line, const std::string &dir_name)
{
    size_t stamp_end = line.find(STAMP_END);
    if (stamp_end == std::string::npos)
        return;
    std::string text = line.substr(stamp_end + STAMP_END.size());
    std::string resumed = resumed_in(text, dir_name);
    if (!resumed.empty())
        r.resumed.push_back(resumed);
    if (starts_with(text, OPENED)) {
        std::string name = name_in_log(text.substr(OPENED.size()), dir_name);
        if (!name.empty() && std::find(r.opened.begin(), r.opened.end(), name) == r.opened.end())
            r.opened.push_back(name);
    } else if (starts_with(text, REMOVED)) {
        std::string name = name_in_log(text.substr(REMOVED.size()), dir_name);
        if (!name.empty())
            r.removed.push_back(name);
    } else if (text == "port lost" || text == "port reconnected") {
        if (r.port_events.size() < ACTIVITY_LOSSES_KEPT * 10)
            r.port_events.push_back(line);
    } else if (is_loss(text, dir_name)) {
        if (r.losses.size() < ACTIVITY_LOSSES_KEPT)
            r.losses.push_back(line);
        r.loss_count++;
    }
}

activity_record activity_read(const std::string &path, const std::string &dir_name)
{
    activity_record r;
    std::string text;
    if (!check_read_regular(path, text))
        return r;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        take_line(r, line, dir_name);
    }
    return r;
}
