// Turning the command's arguments into the capture files to check, in the
// order in which they were written.
#pragma once

#include <string>
#include <vector>

// The activity log beside the log directories, one line per milestone.
constexpr const char *ACTIVITY_LOG_NAME = "trevalon_log.txt";

// A capture file's name: the digits of its time stamp, perhaps "_N" when the
// name was taken already, then ".qmdl".
bool inputs_is_capture_name(const std::string &name);

// The names of the captures of the log directory called `dir_name` as the
// activity log `path` lists them ("log file: ..." lines), first mention
// first. Empty when the file cannot be read.
std::vector<std::string> inputs_logged_names(const std::string &path, const std::string &dir_name);

// Sorts capture names: those whose time stamp the activity log mentions in
// the order of the log, the others after them by time stamp; within one time
// stamp the plain name first, then the numbered ones by number.
void inputs_order(std::vector<std::string> &names, const std::vector<std::string> &logged);

// Each argument is a capture file, taken as it is, or a log directory, which
// stands for its captures in order. Returns false with `error` set when a
// directory cannot be listed or holds no capture.
bool inputs_expand(const std::vector<std::string> &args, std::vector<std::string> &files,
                   std::string &error);
