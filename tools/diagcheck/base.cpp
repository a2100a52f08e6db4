/*
 * Tells a folder of log directories from a single log, then checks each log as a stream of its
 * own. base_logs finds and orders the paths, and base_check runs one_log on each, printing as it
 * goes, and closes with summary. Each log has its own log_result, so a frame cut off at the end of
 * one is never joined to the start of the next.
 */
#include "diagcheck/base.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>

#include "diagcheck/check_io.h"
#include "diagcheck/inputs.h"
#include "diagcheck/report.h"

static const std::string LOG_PREFIX = "qxdmlog_";

static bool is_log_name(const std::string &name)
{
    // The size test turns down the bare prefix, which all_of would accept because it is true for
    // an empty range.
    if (name.compare(0, LOG_PREFIX.size(), LOG_PREFIX) != 0 || name.size() == LOG_PREFIX.size())
        return false;
    return std::all_of(name.begin() + LOG_PREFIX.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool base_logs(const std::string &dir, std::vector<std::string> &logs)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    bool captures = false;
    std::vector<std::string> names;
    while (struct dirent *entry = readdir(d)) {
        std::string name = entry->d_name;
        struct stat st;
        if (inputs_is_capture_name(name))
            captures = true;
        else if (is_log_name(name) && stat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            names.push_back(name);
    }
    closedir(d);
    // One capture file is enough to make `dir` a log itself, whatever directories lie beside it.
    // On false, `logs` is left as it came.
    if (captures || names.empty())
        return false;
    // Stamps compare as numbers: a shorter one is earlier.
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
        // Plain text order would put qxdmlog_100 before qxdmlog_99; the length decides first, and
        // equal lengths compare digit by digit.
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    std::string base = dir;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    for (const std::string &name : names)
        logs.push_back(base + "/" + name);
    return true;
}

struct log_result {
    std::string dir;
    int status;
    std::string verdict;
    check_state state;
    check_inputs in;
};

static void one_log(log_result &r)
{
    std::string error;
    bool read = inputs_expand({r.dir}, r.in, error);
    // Has to be set before check_files feeds the first byte, since the first flag uses it up.
    r.state.tail_first = r.in.begins_inside;
    if (!read || !check_files(r.in.files, r.state, error)) {
        r.status = 2;
        r.verdict = "UNREADABLE: " + error;
        return;
    }
    r.status = report_status(r.state, r.in);
    r.verdict = report_verdict(r.state, r.in);
}

static std::string summary(const std::vector<log_result> &results, int worst)
{
    size_t bad = 0, unreadable = 0, empty = 0;
    for (const log_result &r : results) {
        bad += r.status == 1;
        unreadable += r.status == 2;
        // A log without a single frame still has status 0, so it is counted apart from the clean
        // ones: three logs with one empty give "CLEAN: 3 logs, 2 clean, 1 empty".
        empty += r.status == 0 && r.state.frames == 0;
    }
    size_t n = results.size();
    std::string all = std::to_string(n) + (n == 1 ? " log" : " logs");
    std::string text = worst == 0 ? (empty == n ? "EMPTY: " : "CLEAN: ") : "BAD: ";
    if (worst == 0)
        text += empty ? all + ", " + std::to_string(n - empty) + " clean, " + std::to_string(empty) + " empty"
                      : "all " + all + " are clean";
    else
        text += std::to_string(bad + unreadable) + " of " + all + (bad + unreadable == 1 ? " is" : " are") +
                " not clean (" + std::to_string(bad) + " bad, " + std::to_string(unreadable) + " unreadable)";
    return text;
}

static std::string json_text(const std::string &text)
{
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up pass the test below; as negative chars they would be
    // dropped along with the control characters.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c >= 0x20)
            out += static_cast<char>(c);
    }
    return out + "\"";
}

int base_check(const std::string &dir, const std::vector<std::string> &logs, bool json)
{
    // All results stay in memory until the summary, each with its 65536 log code counters.
    std::vector<log_result> results(logs.size());
    int worst = 0;
    if (json)
        printf("{\n\"base\": %s,\n\"logs\": [\n", json_text(dir).c_str());
    for (size_t i = 0; i < logs.size(); i++) {
        log_result &r = results[i];
        r.dir = logs[i];
        one_log(r);
        worst = std::max(worst, r.status);
        if (!json) {
            printf("%s: %s\n", inputs_last_part(r.dir).c_str(), r.verdict.c_str());
            continue;
        }
        // The comma goes before each entry but the first, so the list needs no look ahead.
        printf("%s{\"log_dir\": %s, \"status\": %d, \"report\": ", i ? ",\n" : "", json_text(r.dir).c_str(),
               r.status);
        if (r.status == 2)
            printf("null, \"error\": %s}", json_text(r.verdict).c_str());
        else {
            report_json(stdout, r.state, r.in);
            printf("}");
        }
    }
    std::string all = summary(results, worst);
    if (json)
        printf("\n],\n\"status\": %d,\n\"summary\": %s\n}\n", worst, json_text(all).c_str());
    else
        printf("%s\n", all.c_str());
    return worst;
}
