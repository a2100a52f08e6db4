// Names of the counted things in the text and JSON reports.
#pragma once

#include "diagcheck/check.h"

struct name_pair {
    const char *text;
    const char *key;
};

inline const name_pair PROBLEM_NAMES[CHECK_PROBLEMS] = {
    {"bad FCS", "bad_fcs"},
    {"short", "short"},
    {"bad escape", "bad_escape"},
    {"oversized", "oversized"},
};

inline const name_pair COMMAND_NAMES[CMD_KINDS] = {
    {"log records (0x10)", "log"},
    {"events (0x60)", "event"},
    {"messages (0x79)", "message"},
    {"extended messages (0x7D)", "extended_message"},
    {"subsystem (0x4B)", "subsystem"},
    {"error answers (0x13-0x15)", "error"},
    {"other", "other"},
};

// Log codes listed by frequency.
inline const size_t REPORT_TOP_CODES = 10;
// Missing files and loss lines listed in the text; the rest are counted.
inline const size_t REPORT_LISTED = 10;
