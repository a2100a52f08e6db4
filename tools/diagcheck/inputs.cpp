#include "diagcheck/inputs.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>


static const std::string CAPTURE_EXT = ".qmdl";

static bool all_digits(const std::string &text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
}

static bool ends_with(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Splits "1240205140709_2.qmdl" into its time stamp and number (0: none).
static void split_name(const std::string &name, std::string &stamp, unsigned long &number)
{
    std::string stem = name.substr(0, name.size() - CAPTURE_EXT.size());
    size_t cut = stem.find('_');
    stamp = stem.substr(0, cut);
    number = cut == std::string::npos ? 0 : strtoul(stem.c_str() + cut + 1, nullptr, 10) + 1;
}

bool inputs_is_capture_name(const std::string &name)
{
    if (!ends_with(name, CAPTURE_EXT))
        return false;
    std::string stem = name.substr(0, name.size() - CAPTURE_EXT.size());
    size_t cut = stem.find('_');
    if (cut == std::string::npos)
        return all_digits(stem);
    return all_digits(stem.substr(0, cut)) && all_digits(stem.substr(cut + 1));
}

std::string inputs_last_part(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Time stamps compare as numbers: a shorter one is earlier (before 2000).
static bool stamp_before(const std::string &a, const std::string &b)
{
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

struct order_key {
    size_t rank;  // place of its own "log file:" line; past the log's end if absent
    std::string stamp;
    unsigned long number;
    std::string name;
};

static bool key_before(const order_key &a, const order_key &b)
{
    if (a.rank != b.rank)
        return a.rank < b.rank;
    if (a.stamp != b.stamp)
        return stamp_before(a.stamp, b.stamp);
    return a.number < b.number;
}

// A file's place is that of its own line in the activity log, whatever its
// time stamp says (a clock set back gives later files earlier stamps). A file
// the log does not name goes right behind the logged file of its time stamp
// that it follows by number, else after everything the log names.
static order_key key_of(const std::string &name, const std::vector<order_key> &logged)
{
    order_key key;
    key.name = name;
    split_name(name, key.stamp, key.number);
    const order_key *first = nullptr, *behind = nullptr;
    for (const order_key &l : logged) {
        if (l.name == name) {
            key.rank = l.rank;
            return key;
        }
        if (l.stamp != key.stamp)
            continue;
        if (!first)
            first = &l;
        if (l.number < key.number && (!behind || l.number > behind->number))
            behind = &l;
    }
    key.rank = behind ? behind->rank : first ? first->rank : logged.size();
    return key;
}

void inputs_order(std::vector<std::string> &names, const std::vector<std::string> &logged)
{
    std::vector<order_key> lines;
    for (const std::string &name : logged) {
        order_key key;
        key.name = name;
        split_name(name, key.stamp, key.number);
        key.rank = lines.size();
        lines.push_back(key);
    }
    std::vector<order_key> keys;
    for (const std::string &name : names)
        keys.push_back(key_of(name, lines));
    std::stable_sort(keys.begin(), keys.end(), key_before);
    for (size_t i = 0; i < keys.size(); i++)
        names[i] = keys[i].name;
}

static bool list_captures(const std::string &dir, std::vector<std::string> &names, std::string &error)
{
    DIR *d = opendir(dir.c_str());
    if (!d) {
        error = "cannot open " + dir + ": " + strerror(errno) + " (errno " + std::to_string(errno) + ")";
        return false;
    }
    // A symlink is none of the capture's files: it makes none, and one
    // leads out of the directory (to a file that may never end).
    while (struct dirent *entry = readdir(d)) {
        struct stat st;
        std::string name = entry->d_name;
        if (inputs_is_capture_name(name) && lstat((dir + "/" + name).c_str(), &st) == 0 &&
            S_ISREG(st.st_mode))
            names.push_back(name);
    }
    closedir(d);
    if (names.empty())
        error = dir + ": no capture files (*" + CAPTURE_EXT + ")";
    return !names.empty();
}

// The log's own record inside the log directory comes first: the capture
// reserved its room, so a disk that filled up or an activity log that could
// not be written leaves it whole. Without one (an older capture, or a record
// that could not be made) the activity log is read: it lives in the
// directory above and names the log directory by its own name.
activity_record inputs_read_log(const std::string &dir)
{
    char real[PATH_MAX];
    std::string dir_name = realpath(dir.c_str(), real) ? inputs_last_part(real) : inputs_last_part(dir);
    std::string record = dir + "/" + RECORD_NAME;
    struct stat st;
    if (lstat(record.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(record.c_str(), R_OK) == 0)
        return activity_read(record, dir_name, true);
    return activity_read(dir + "/../" + ACTIVITY_LOG_NAME, dir_name, false);
}

// A file after the first its log opened begins where the previous one
// stopped, most likely inside a frame; so does one that goes on from a
// removed file, though its log's record may name it first, and the first
// one when the modem was logging already at the start.
static bool later_of_log(const activity_record &r, const std::string &name)
{
    auto at = std::find(r.opened.begin(), r.opened.end(), name);
    if (std::find(r.resumed.begin(), r.resumed.end(), name) != r.resumed.end())
        return true;
    if (r.first_cut && at == r.opened.begin() && at != r.opened.end())
        return true;
    return at != r.opened.end() && at != r.opened.begin();
}

static void take_record(check_inputs &in, const std::string &dir, const activity_record &r,
                        const std::vector<std::string> &names)
{
    std::set<std::string> present(names.begin(), names.end());
    std::set<std::string> removed(r.removed.begin(), r.removed.end());
    for (const std::string &name : r.opened)
        if (!present.count(name) && !removed.count(name))
            in.missing.push_back(dir + "/" + name);
    std::map<std::string, uint64_t> written;
    for (const auto &closed : r.closed)
        written[closed.first] = closed.second;
    for (const std::string &name : names) {
        auto w = written.find(name);
        struct stat st;
        if (w != written.end() && !removed.count(name) && stat((dir + "/" + name).c_str(), &st) == 0 &&
            static_cast<uint64_t>(st.st_size) < w->second)
            in.cut.push_back({dir + "/" + name, static_cast<uint64_t>(st.st_size), w->second});
    }
    in.removed += r.removed.size();
    in.records += r.from_record;
    for (const std::string &line : r.losses)
        if (in.losses.size() < ACTIVITY_LOSSES_KEPT)
            in.losses.push_back(line);
    in.loss_count += r.loss_count;
    if (r.from_record)
        in.port_events.insert(in.port_events.end(), r.port_events.begin(), r.port_events.end());
}

static bool expand_dir(std::string dir, check_inputs &in, std::string &error)
{
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    std::vector<std::string> names;
    if (!list_captures(dir, names, error))
        return false;
    activity_record r = inputs_read_log(dir);
    inputs_order(names, r.opened);
    if (in.files.empty())
        in.begins_inside = later_of_log(r, names.front());
    take_record(in, dir, r, names);
    for (const std::string &name : names)
        in.files.push_back(dir + "/" + name);
    return true;
}

// A file is opened later, where a failure is reported; only a first file
// looks into its log, for where the stream begins.
static void expand_file(const std::string &file, check_inputs &in)
{
    if (in.files.empty()) {
        size_t slash = file.rfind('/');
        std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
        in.begins_inside = later_of_log(inputs_read_log(dir), inputs_last_part(file));
    }
    in.files.push_back(file);
}

bool inputs_expand(const std::vector<std::string> &args, check_inputs &in, std::string &error)
{
    for (const std::string &arg : args) {
        struct stat st;
        if (stat(arg.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (!expand_dir(arg, in, error))
                return false;
        } else {
            expand_file(arg, in);
        }
    }
    return true;
}
