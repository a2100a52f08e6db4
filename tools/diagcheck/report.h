// What the checker found, for people and for scripts.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

#include "diagcheck/check.h"

// Exit status of a finished check: 0 when no frame is bad, else 1.
int report_status(const check_state &s);

// The verdict, one line without its line end: "CLEAN: ...", "BAD: ..." or
// "EMPTY: ..." (no complete frame at all).
std::string report_verdict(const check_state &s, size_t files);

// The verdict, then the figures, a few lines each.
void report_text(FILE *out, const check_state &s, const std::vector<std::string> &files);

// The same figures as one JSON object.
void report_json(FILE *out, const check_state &s, const std::vector<std::string> &files);
