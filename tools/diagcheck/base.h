// A base directory: the folder that holds a capture's log directories
// (qxdmlog_<stamp>) and its activity log, as `adb pull` brings it back.
#pragma once

#include <string>
#include <vector>

// True when `dir` holds no capture file of its own but log directories;
// `logs` gets their paths in time order (by the stamp in their names).
bool base_logs(const std::string &dir, std::vector<std::string> &logs);

// Checks each log directory as its own capture: a verdict line each, then
// one for all. The worst exit status of them (2 for a log that cannot be
// read or holds no capture file).
int base_check(const std::string &dir, const std::vector<std::string> &logs, bool json);
