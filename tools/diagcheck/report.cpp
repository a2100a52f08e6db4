#include "diagcheck/report.h"

#include <inttypes.h>

#include "diagcheck/report_names.h"

int report_status(const check_state &s)
{
    return check_bad_total(s) ? 1 : 0;
}

static std::string problems_list(const check_state &s)
{
    std::string list;
    for (int p = 0; p < CHECK_PROBLEMS; p++)
        if (s.bad[p])
            list += (list.empty() ? "" : ", ") + std::to_string(s.bad[p]) + " " + PROBLEM_NAMES[p].text;
    return list;
}

std::string report_verdict(const check_state &s, size_t files)
{
    std::string where = " in " + std::to_string(files) + (files == 1 ? " file, " : " files, ") +
                        std::to_string(s.bytes) + " bytes";
    std::string line;
    if (check_bad_total(s))
        line = "BAD: " + std::to_string(check_bad_total(s)) + " of " + std::to_string(s.frames) +
               " frames are bad (" + problems_list(s) + ")" + where;
    else if (s.frames == 0)
        line = "EMPTY: no complete frame" + where;
    else
        line = "CLEAN: all " + std::to_string(s.frames) + " frames are good" + where;
    if (s.unfinished)
        line += "; the stream ends inside a frame (" + std::to_string(s.unfinished_length) + " bytes)";
    return line;
}

static void text_place(FILE *out, const std::vector<std::string> &files, check_place at)
{
    fprintf(out, "%s offset %" PRIu64, files[at.file].c_str(), at.offset);
}

static void row(FILE *out, const char *label, uint64_t value, const char *note = "")
{
    fprintf(out, "%-28s%" PRIu64 "%s\n", label, value, note);
}

static void text_counts(FILE *out, const check_state &s)
{
    row(out, "bytes", s.bytes);
    row(out, "frames", s.frames);
    row(out, "  good", s.good);
    for (int p = 0; p < CHECK_PROBLEMS; p++)
        row(out, ("  " + std::string(PROBLEM_NAMES[p].text)).c_str(), s.bad[p]);
    row(out, "empty", s.empty, " (flag right after a flag: no frame)");
    fprintf(out, "good frames by command:\n");
    for (int c = 0; c < CMD_KINDS; c++)
        row(out, ("  " + std::string(COMMAND_NAMES[c].text)).c_str(), s.commands[c]);
    if (s.log_without_code)
        row(out, "  log records without a code", s.log_without_code);
}

static void text_lists(FILE *out, const check_state &s, const std::vector<std::string> &files)
{
    std::vector<check_code_count> top = check_top_log_codes(s, REPORT_TOP_CODES);
    if (!top.empty())
        fprintf(out, "top log codes:\n");
    for (const check_code_count &c : top)
        fprintf(out, "  0x%04X%-20s%" PRIu64 "\n", c.code, "", c.count);
    uint64_t bad = check_bad_total(s);
    if (bad)
        fprintf(out, "bad frames (%zu of %" PRIu64 " shown):\n", s.first_bad.size(), bad);
    for (const check_bad_frame &b : s.first_bad) {
        fprintf(out, "  ");
        text_place(out, files, b.at);
        fprintf(out, ": %s, %" PRIu64 " bytes\n", PROBLEM_NAMES[b.problem].text, b.length);
    }
    if (bad > s.first_bad.size())
        fprintf(out, "  and %" PRIu64 " more\n", bad - s.first_bad.size());
}

void report_text(FILE *out, const check_state &s, const std::vector<std::string> &files)
{
    fprintf(out, "%s\n", report_verdict(s, files.size()).c_str());
    fprintf(out, "%-28s%zu", "files", files.size());
    if (!files.empty())
        fprintf(out, ": first %s, last %s", files.front().c_str(), files.back().c_str());
    fprintf(out, "\n");
    text_counts(out, s);
    if (s.unfinished) {
        fprintf(out, "%-28s%" PRIu64 " bytes at ", "unfinished", s.unfinished_length);
        text_place(out, files, s.unfinished_at);
        fprintf(out, "\n");
    }
    text_lists(out, s, files);
}
