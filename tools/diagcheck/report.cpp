/*
 * Turns the counters of a check and the findings about its input files into a verdict line, an
 * exit status and a report for people. One test, report_bad, decides whether the capture is bad,
 * and both the status and the verdict rest on it, so they cannot disagree. The verdict is put
 * together from a head, the extent of the input and notes; the text report prints it first, then
 * counts, stream edges and lists. Places are indexes into the list of input files, so that list
 * must be the one the state was checked with, in the same order.
 */
#include "diagcheck/report.h"

#include <inttypes.h>

#include <algorithm>

#include "diagcheck/report_names.h"

// Files shorter than the capture wrote them count as well. Files the ring removed or emptied, and
// a stream that begins or ends inside a frame, do not: the verdict only mentions them. No frames
// at all is not bad by itself either, so an EMPTY verdict goes with status 0.
bool report_bad(const check_state &s, const check_inputs &in)
{
    return check_bad_total(s) || in.loss_count || !in.missing.empty() || !in.cut.empty();
}

int report_status(const check_state &s, const check_inputs &in)
{
    return report_bad(s, in) ? 1 : 0;
}

// Kinds that did not occur are left out, so counts of 0, 3 and 1 give two entries with one comma.
// The same index reads the counter and its name, so PROBLEM_NAMES must keep the order of the
// counters.
static std::string problems_list(const check_state &s)
{
    std::string list;
    for (int p = 0; p < CHECK_PROBLEMS; p++)
        if (s.bad[p])
            list += (list.empty() ? "" : ", ") + std::to_string(s.bad[p]) + " " + PROBLEM_NAMES[p].text;
    return list;
}

// Starts with a space, as it is glued to the head of the verdict. One file of 4096 bytes with two
// removed gives " in 1 file (2 more removed by the ring), 4096 bytes".
static std::string verdict_where(const check_state &s, const check_inputs &in)
{
    size_t files = in.files.size();
    std::string where = " in " + std::to_string(files) + (files == 1 ? " file" : " files");
    if (in.removed)
        where += " (" + std::to_string(in.removed) + " more removed by the ring)";
    return where + ", " + std::to_string(s.bytes) + " bytes";
}

// Each note brings its own "; " in front, so any selection of them joins up. The emptied files and
// the two stream edges can also follow a CLEAN head, since they do not make a capture bad.
static std::string verdict_notes(const check_state &s, const check_inputs &in)
{
    std::string notes;
    if (in.loss_count)
        notes += "; the capture recorded losses (" + std::to_string(in.loss_count) + ")";
    if (in.missing.size() == 1)
        notes += "; 1 file it opened is missing";
    else if (!in.missing.empty())
        notes += "; " + std::to_string(in.missing.size()) + " files it opened are missing";
    if (in.cut.size() == 1)
        notes += "; 1 file is shorter than the capture wrote it";
    else if (!in.cut.empty())
        notes += "; " + std::to_string(in.cut.size()) + " files are shorter than the capture wrote them";
    if (in.emptied)
        notes += "; the ring emptied " + std::to_string(in.emptied) +
                 (in.emptied == 1 ? " file before it was read to its end" : " files before they were read to their end");
    if (s.begun_inside)
        notes += "; the stream begins inside a frame (" + std::to_string(s.begun_inside) + " bytes)";
    if (s.unfinished)
        notes += "; the stream ends inside a frame (" + std::to_string(s.unfinished_length) + " bytes)";
    return notes;
}

std::string report_verdict(const check_state &s, const check_inputs &in)
{
    std::string frames = std::to_string(s.frames), head;
    // Bad frames are named first, and a count of zero is split off before the last branch, which
    // would otherwise say "all 0 frames are good". With no frames but a missing file the head is
    // "BAD: no complete frame". With 10 good frames and a recorded loss it is "BAD: all 10 frames
    // are good", and the notes give the reason.
    if (check_bad_total(s))
        head = "BAD: " + std::to_string(check_bad_total(s)) + " of " + frames + " frames are bad (" +
               problems_list(s) + ")";
    else if (s.frames == 0)
        head = report_bad(s, in) ? "BAD: no complete frame" : "EMPTY: no complete frame";
    else
        head = (report_bad(s, in) ? "BAD: all " : "CLEAN: all ") + frames + " frames are good";
    return head + verdict_where(s, in) + verdict_notes(s, in);
}

// The index is not checked, so call this only with a place that belongs to an existing entry of
// the list.
static void text_place(FILE *out, const std::vector<std::string> &files, check_place at)
{
    fprintf(out, "%s offset %" PRIu64, files[at.file].c_str(), at.offset);
}

// Values start in column 29 for labels of up to 28 characters. The note follows the number
// directly and must bring its own leading space.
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
    // Shown only when there are any, whereas the JSON report writes this figure even when it is 0.
    if (s.log_without_code)
        row(out, "  log records without a code", s.log_without_code);
}

// The first `kept` of `total` things, a line each, under `title`.
static void text_list(FILE *out, const char *title, const std::vector<std::string> &kept, uint64_t total)
{
    if (total == 0)
        return;
    fprintf(out, "%s (%" PRIu64 "):\n", title, total);
    // The total is passed apart from the lines because fewer may have been kept than counted, as
    // with losses. With 50 counted and 20 shown, the last line says "and 30 more".
    size_t shown = std::min<size_t>(kept.size(), REPORT_LISTED);
    for (size_t i = 0; i < shown; i++)
        fprintf(out, "  %s\n", kept[i].c_str());
    if (total > shown)
        fprintf(out, "  and %" PRIu64 " more\n", total - shown);
}

static void text_lists(FILE *out, const check_state &s, const check_inputs &in)
{
    std::vector<check_code_count> top = check_top_log_codes(s, REPORT_TOP_CODES);
    if (!top.empty())
        fprintf(out, "top log codes:\n");
    for (const check_code_count &c : top)
        fprintf(out, "  0x%04X%-20s%" PRIu64 "\n", c.code, "", c.count);
    uint64_t bad = check_bad_total(s);
    // The number shown is what the check stored, not REPORT_LISTED; the rest appears only as a
    // count below the list.
    if (bad)
        fprintf(out, "bad frames (%zu of %" PRIu64 " shown):\n", s.first_bad.size(), bad);
    for (const check_bad_frame &b : s.first_bad) {
        fprintf(out, "  ");
        text_place(out, in.files, b.at);
        fprintf(out, ": %s, %" PRIu64 " bytes\n", PROBLEM_NAMES[b.problem].text, b.length);
    }
    if (bad > s.first_bad.size())
        fprintf(out, "  and %" PRIu64 " more\n", bad - s.first_bad.size());
    text_list(out, "missing files", in.missing, in.missing.size());
    std::vector<std::string> cut;
    for (const inputs_cut &c : in.cut)
        cut.push_back(c.file + ": " + std::to_string(c.bytes) + " of " + std::to_string(c.written) + " bytes");
    text_list(out, "files shorter than the capture wrote them", cut, cut.size());
    text_list(out, "the capture recorded losses", in.losses, in.loss_count);
}

// The piece at the start lies at offset 0 of the first file, so its place is written out here. Its
// length serves as its own flag, while the piece at the end has a separate one.
static void text_edges(FILE *out, const check_state &s, const check_inputs &in)
{
    if (s.begun_inside) {
        fprintf(out, "%-28s%" PRIu64 " bytes at ", "begins inside a frame", s.begun_inside);
        text_place(out, in.files, {0, 0});
        fprintf(out, "\n");
    }
    if (s.unfinished) {
        fprintf(out, "%-28s%" PRIu64 " bytes at ", "unfinished", s.unfinished_length);
        text_place(out, in.files, s.unfinished_at);
        fprintf(out, "\n");
    }
}

void report_text(FILE *out, const check_state &s, const check_inputs &in)
{
    const std::vector<std::string> &files = in.files;
    fprintf(out, "%s\n", report_verdict(s, in).c_str());
    fprintf(out, "%-28s%zu", "files", files.size());
    // Guarded because front() and back() of an empty list are undefined.
    if (!files.empty())
        fprintf(out, ": first %s, last %s", files.front().c_str(), files.back().c_str());
    fprintf(out, "\n");
    if (in.removed)
        row(out, "removed by the ring", in.removed);
    if (in.records)
        row(out, "read from their record", in.records, " (logs; the others from the activity log)");
    text_counts(out, s);
    text_edges(out, s, in);
    text_lists(out, s, in);
}
