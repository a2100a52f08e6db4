/*
 * Converts between hex text and bytes, and reads a record file with one frame a line:
 * milliseconds, status, then the raw bytes in hex. read_record leaves those bytes to hex_bytes,
 * and wait_record reads the whole file again on each try, so its result may hold fewer frames than
 * asked for.
 */
#include "harness/harness.h"

#include <stdio.h>

#include <sstream>

#include "harness/files.h"
#include "harness/wait.h"

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::vector<uint8_t> hex_bytes(const std::string &text)
{
    std::vector<uint8_t> out;
    // Two digits side by side make a byte and are both used up; anything else is stepped over one
    // character at a time, so "7e 0x1f" gives 7e 1f.
    for (size_t i = 0; i + 1 < text.size(); i++) {
        int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi >= 0 && lo >= 0) {
            out.push_back(static_cast<uint8_t>(hi << 4 | lo));
            i++;
        }
    }
    return out;
}

std::string hex_text(const std::vector<uint8_t> &bytes)
{
    std::string out;
    char buf[4];
    for (uint8_t b : bytes) {
        snprintf(buf, sizeof buf, "%s%02x", out.empty() ? "" : " ", b);
        out += buf;
    }
    return out;
}

std::vector<record_frame> read_record(const std::string &path)
{
    std::vector<record_frame> frames;
    std::string text;
    if (!read_file(path, text))
        return frames;
    // With no newline yet, rfind gives npos and npos + 1 wraps to 0, so nothing is parsed.
    std::istringstream in(text.substr(0, text.rfind('\n') + 1));  // whole lines only
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        record_frame f;
        std::string rest;
        fields >> f.ms >> f.status;
        std::getline(fields, rest);
        f.raw = hex_bytes(rest);
        frames.push_back(f);
    }
    return frames;
}

std::vector<record_frame> wait_record(const std::string &path, size_t count, int timeout_ms)
{
    std::vector<record_frame> frames;
    wait_for([&] {
        frames = read_record(path);
        return frames.size() >= count;
    }, timeout_ms);
    return frames;
}
