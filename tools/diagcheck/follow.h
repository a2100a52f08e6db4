// diagcheck --follow: checks a stream while it grows and says every second
// how it goes; at its end the verdict of a check of the bytes it saw.
#pragma once

#include <string>

struct follow_options {
    std::string source;  // "-" standard input, a capture file, or a log directory
    bool json = false;   // the closing report as JSON (the seconds' lines then go to stderr)
    double idle_s = 0;   // a file or directory that has not grown for this long has ended; 0: never
};

// Log codes listed for each second.
constexpr size_t FOLLOW_TOP_CODES = 5;

// Runs to the end of the stream or a SIGINT/SIGTERM; the exit status of a
// check of the bytes seen (2 when the source cannot be read).
int follow_run(const follow_options &opt);
