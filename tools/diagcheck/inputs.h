// Turning the command's arguments into the capture files to check, in the
// order in which they were written.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "diagcheck/activity.h"

// The activity log beside the log directories, one line per milestone.
constexpr const char *ACTIVITY_LOG_NAME = "trevalon_log.txt";
// The log's own record, inside its log directory, in the same line format.
constexpr const char *RECORD_NAME = "diaglog_record.txt";

// A capture file's name: the digits of its time stamp, perhaps "_N" when the
// name was taken already, then ".qmdl".
bool inputs_is_capture_name(const std::string &name);

// The last part of a path, trailing slashes aside.
std::string inputs_last_part(std::string path);

// Sorts capture names: those whose time stamp the activity log mentions in
// the order of the log, the others after them by time stamp; within one time
// stamp the plain name first, then the numbered ones by number.
void inputs_order(std::vector<std::string> &names, const std::vector<std::string> &logged);

// A file of a checked log that holds fewer bytes than the capture wrote
// into it (its record's "log file closed" line): cut short since.
struct inputs_cut {
    std::string file;
    uint64_t bytes, written;
};

// The files to check and what the activity log says about their logs.
struct check_inputs {
    std::vector<std::string> files;    // in this order, as one stream
    uint64_t removed = 0;              // files of the checked logs the ring deleted
    uint64_t records = 0;              // checked logs read from their own record
    std::vector<std::string> missing;  // opened by the capture, neither there nor removed
    std::vector<inputs_cut> cut;       // there, but shorter than the capture wrote them
    std::vector<std::string> losses;   // loss lines of the checked logs, the first ones
    uint64_t loss_count = 0;
    std::vector<std::string> port_events;  // from the logs' own records: port lost, reconnected
    bool begins_inside = false;        // the first file is a later one of its log
    uint64_t emptied = 0;              // followed files the ring emptied before they were read to the end
};

// Each argument is a capture file, taken as it is, or a log directory, which
// stands for its captures in order; the ring's deletions, missing files and
// recorded losses are those of the log directories given, from each one's
// own record when it has one, else from the activity log. Returns false with
// `error` set when a directory cannot be listed or holds no capture.
bool inputs_expand(const std::vector<std::string> &args, check_inputs &in, std::string &error);

// What the log directory `dir` says of itself: its own record when it has
// one, else the activity log beside it (its lines about `dir` alone).
activity_record inputs_read_log(const std::string &dir);
