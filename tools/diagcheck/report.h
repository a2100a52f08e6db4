// What the checker found, for people and for scripts.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

#include "diagcheck/check.h"
#include "diagcheck/inputs.h"

// A capture is bad when a frame is bad, when it recorded losses, or when a
// file it opened is missing.
bool report_bad(const check_state &s, const check_inputs &in);

// Exit status of a finished check: 1 when the capture is bad, else 0.
int report_status(const check_state &s, const check_inputs &in);

// The verdict, one line without its line end: "CLEAN: ...", "BAD: ..." or
// "EMPTY: ..." (no complete frame at all, nothing else wrong).
std::string report_verdict(const check_state &s, const check_inputs &in);

// The verdict, then the figures, a few lines each.
void report_text(FILE *out, const check_state &s, const check_inputs &in);

// The same figures as one JSON object.
void report_json(FILE *out, const check_state &s, const check_inputs &in);
// `text` as a JSON string, quotes included.
std::string json_string(const std::string &text);
