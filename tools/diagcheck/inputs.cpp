#include "diagcheck/inputs.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

static const std::string CAPTURE_EXT = ".qmdl";
static const std::string LOG_FILE_TAG = "]: log file: ";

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

static std::string last_part(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> inputs_logged_names(const std::string &path, const std::string &dir_name)
{
    std::vector<std::string> names;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t tag = line.find(LOG_FILE_TAG);
        if (tag == std::string::npos)
            continue;
        std::string file = line.substr(tag + LOG_FILE_TAG.size());
        if (!file.empty() && file.back() == '\r')
            file.pop_back();
        size_t slash = file.rfind('/');
        if (slash == std::string::npos || last_part(file.substr(0, slash)) != dir_name)
            continue;
        std::string name = file.substr(slash + 1);
        if (inputs_is_capture_name(name) && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    return names;
}

// Time stamps compare as numbers: a shorter one is earlier (before 2000).
static bool stamp_before(const std::string &a, const std::string &b)
{
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

struct order_key {
    size_t rank;  // place of the time stamp in the activity log; past its end if absent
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

static order_key key_of(const std::string &name, const std::vector<std::string> &stamps)
{
    order_key key;
    key.name = name;
    split_name(name, key.stamp, key.number);
    key.rank = std::find(stamps.begin(), stamps.end(), key.stamp) - stamps.begin();
    return key;
}

void inputs_order(std::vector<std::string> &names, const std::vector<std::string> &logged)
{
    std::vector<std::string> stamps;
    for (const std::string &name : logged) {
        order_key key = key_of(name, stamps);
        if (key.rank == stamps.size())
            stamps.push_back(key.stamp);
    }
    std::vector<order_key> keys;
    for (const std::string &name : names)
        keys.push_back(key_of(name, stamps));
    std::sort(keys.begin(), keys.end(), key_before);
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
    while (struct dirent *entry = readdir(d)) {
        struct stat st;
        std::string name = entry->d_name;
        if (inputs_is_capture_name(name) && stat((dir + "/" + name).c_str(), &st) == 0 &&
            S_ISREG(st.st_mode))
            names.push_back(name);
    }
    closedir(d);
    if (names.empty())
        error = dir + ": no capture files (*" + CAPTURE_EXT + ")";
    return !names.empty();
}

// The activity log lives in the directory above the log directory and names
// the log directory by its own name.
static void expand_dir(const std::string &dir, std::vector<std::string> &names)
{
    char real[PATH_MAX];
    std::string dir_name = realpath(dir.c_str(), real) ? last_part(real) : last_part(dir);
    std::string activity = dir + "/../" + ACTIVITY_LOG_NAME;
    inputs_order(names, inputs_logged_names(activity, dir_name));
}

bool inputs_expand(const std::vector<std::string> &args, std::vector<std::string> &files,
                   std::string &error)
{
    for (std::string arg : args) {
        struct stat st;
        if (stat(arg.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            files.push_back(arg);  // opened later, where a failure is reported
            continue;
        }
        while (arg.size() > 1 && arg.back() == '/')
            arg.pop_back();
        std::vector<std::string> names;
        if (!list_captures(arg, names, error))
            return false;
        expand_dir(arg, names);
        for (const std::string &name : names)
            files.push_back(arg + "/" + name);
    }
    return true;
}
