/*
 * Prints the result of a check as one JSON object, member by member in a fixed order and straight
 * to the output, and supplies the string escaping this needs. The summary is the verdict line of
 * the text report, and the one-word verdict follows the same rule for bad. The helpers leave a
 * comma after their last member, except json_losses, which closes the object's contents and so has
 * to stay last.
 */
#include <inttypes.h>

#include "diagcheck/report.h"
#include "diagcheck/report_names.h"

std::string json_string(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            // The escape takes six characters and the closing null, so eight bytes are enough.
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Bad is asked before empty: a capture without frames but with a missing file is "bad", as in the
// verdict line.
static const char *verdict_word(const check_state &s, const check_inputs &in)
{
    return report_bad(s, in) ? "bad" : s.frames == 0 ? "empty" : "clean";
}

// An empty list still gives its member, as []. The key is printed without escaping, so it must be
// plain text.
static void json_names(FILE *out, const char *key, const std::vector<std::string> &names)
{
    fprintf(out, "  \"%s\": [", key);
    for (size_t i = 0; i < names.size(); i++)
        fprintf(out, "%s%s", i ? ", " : "", json_string(names[i]).c_str());
    fprintf(out, "],\n");
}

static void json_files(FILE *out, const check_inputs &in)
{
    json_names(out, "files", in.files);
    fprintf(out, "  \"removed_by_ring\": %" PRIu64 ",\n", in.removed);
    fprintf(out, "  \"emptied_by_ring\": %" PRIu64 ",\n", in.emptied);
    fprintf(out, "  \"from_record\": %" PRIu64 ",\n", in.records);
    json_names(out, "missing_files", in.missing);
    fprintf(out, "  \"cut_files\": [");
    for (size_t i = 0; i < in.cut.size(); i++)
        fprintf(out, "%s{\"file\": %s, \"bytes\": %" PRIu64 ", \"written\": %" PRIu64 "}", i ? ", " : "",
                json_string(in.cut[i].file).c_str(), in.cut[i].bytes, in.cut[i].written);
    fprintf(out, "],\n");
}

static void json_counts(FILE *out, const check_state &s)
{
    fprintf(out, "  \"bytes\": %" PRIu64 ",\n  \"frames\": %" PRIu64 ",\n", s.bytes, s.frames);
    fprintf(out, "  \"good\": %" PRIu64 ",\n  \"bad\": %" PRIu64 ",\n", s.good, check_bad_total(s));
    // These keys stand beside the fixed ones at the top level of the object, so a new problem's
    // key must not repeat one of them.
    for (int p = 0; p < CHECK_PROBLEMS; p++)
        fprintf(out, "  \"%s\": %" PRIu64 ",\n", PROBLEM_NAMES[p].key, s.bad[p]);
    fprintf(out, "  \"empty\": %" PRIu64 ",\n  \"commands\": {", s.empty);
    for (int c = 0; c < CMD_KINDS; c++)
        fprintf(out, "%s\"%s\": %" PRIu64, c ? ", " : "", COMMAND_NAMES[c].key, s.commands[c]);
    fprintf(out, "},\n  \"log_without_code\": %" PRIu64 ",\n", s.log_without_code);
}

// A piece of a frame at an edge of the stream: null or its place and length.
static void json_piece(FILE *out, const char *key, const std::vector<std::string> &files,
                       check_place at, uint64_t length)
{
    fprintf(out, "  \"%s\": ", key);
    // A length of 0 means there is no such piece. Leaving here also keeps an empty file list from
    // being indexed.
    if (length == 0) {
        fprintf(out, "null,\n");
        return;
    }
    fprintf(out, "{\"file\": %s, \"offset\": %" PRIu64 ", \"length\": %" PRIu64 "},\n",
            json_string(files[at.file]).c_str(), at.offset, length);
}

static void json_lists(FILE *out, const check_state &s, const std::vector<std::string> &files)
{
    std::vector<check_code_count> top = check_top_log_codes(s, REPORT_TOP_CODES);
    fprintf(out, "  \"top_log_codes\": [");
    for (size_t i = 0; i < top.size(); i++)
        fprintf(out, "%s{\"code\": \"0x%04X\", \"count\": %" PRIu64 "}", i ? ", " : "",
                top[i].code, top[i].count);
    fprintf(out, "],\n  \"bad_frames\": [");
    for (size_t i = 0; i < s.first_bad.size(); i++) {
        const check_bad_frame &b = s.first_bad[i];
        fprintf(out, "%s\n    {\"file\": %s, \"offset\": %" PRIu64 ", \"problem\": \"%s\", \"length\": %" PRIu64 "}",
                i ? "," : "", json_string(files[b.at.file]).c_str(), b.at.offset,
                PROBLEM_NAMES[b.problem].key, b.length);
    }
    // With entries, the closing bracket goes on its own line; without any, the list stays [] on
    // one line.
    fprintf(out, "%s],\n", s.first_bad.empty() ? "" : "\n  ");
    // The frames counted as bad but not stored: 120 bad with 20 stored gives 100.
    fprintf(out, "  \"more_bad_frames\": %" PRIu64 ",\n", check_bad_total(s) - s.first_bad.size());
}

static void json_losses(FILE *out, const check_inputs &in)
{
    json_names(out, "recorded_losses", in.losses);
    // The last member of the object, hence no comma after it; a new member has to be printed
    // before it.
    fprintf(out, "  \"more_recorded_losses\": %" PRIu64 "\n", in.loss_count - in.losses.size());
}

void report_json(FILE *out, const check_state &s, const check_inputs &in)
{
    fprintf(out, "{\n  \"verdict\": \"%s\",\n  \"summary\": %s,\n", verdict_word(s, in),
            json_string(report_verdict(s, in)).c_str());
    json_files(out, in);
    json_counts(out, s);
    json_piece(out, "begins_inside", in.files, {0, 0}, s.begun_inside);
    // The flag decides, as in the text report; without it a length of 0 is passed, which
    // json_piece writes as null.
    json_piece(out, "unfinished", in.files, s.unfinished_at, s.unfinished ? s.unfinished_length : 0);
    json_lists(out, s, in.files);
    json_losses(out, in);
    fprintf(out, "}\n");
}
