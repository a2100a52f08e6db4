// diagcheck: tells whether capture files hold an intact stream of frames.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "diagcheck/base.h"
#include "diagcheck/check_io.h"
#include "diagcheck/follow.h"
#include "diagcheck/inputs.h"
#include "diagcheck/report.h"
#include "diagcheck/timeline.h"

// Kept apart from the 0 and 1 of report_status, so a script can tell a bad capture from a check
// that could not be done.
static const int EXIT_TROUBLE = 2;

static const char USAGE[] =
    "usage: diagcheck [--json] CAPTURE.qmdl... | LOG_DIR... | BASE_DIR\n"
    "       diagcheck --follow [--json] [--idle S] [FILE | LOG_DIR | -]\n"
    "       diagcheck --timeline OUT.svg [--json] [--gap S] CAPTURE.qmdl... | LOG_DIR...\n"
    "  Checks capture files as one stream of HDLC frames: each frame's escapes\n"
    "  and check sequence, counts by command, the most frequent log codes.\n"
    "  A LOG_DIR stands for its .qmdl files in the order they were written;\n"
    "  the activity log beside it tells the files the ring removed and the\n"
    "  losses the capture recorded. A BASE_DIR (the folder that holds the\n"
    "  qxdmlog_<stamp> log directories and trevalon_log.txt, as adb pull brings\n"
    "  it back) is checked a log directory at a time, in time order: a verdict\n"
    "  line each, then one for all.\n"
    "  --json        the figures as one JSON object\n"
    "  --follow      reads a stream as it grows (standard input, a capture file\n"
    "                being written, or a log directory whose files rotate) and\n"
    "                prints once a second the bytes and frames of that second, the\n"
    "                bad frames and error answers so far and the second's five\n"
    "                busiest log codes (on a terminal one block redrawn, else a\n"
    "                line each); at the stream's end, Ctrl-C, or a log directory's\n"
    "                stop, the verdict of a check of the bytes it saw. With --json\n"
    "                the seconds go to standard error, the figures to the output\n"
    "  --idle S      with --follow: a file or directory that has not grown for S\n"
    "                seconds has ended (default: only Ctrl-C or the capture's stop)\n"
    "  --timeline OUT.svg  also draws the capture in the modem's own time (from\n"
    "                the log records' time stamps): bytes a second, file\n"
    "                boundaries, gaps, modem resets (time stamps restarting) and\n"
    "                recorded losses; prints those figures (--json: as JSON)\n"
    "  --gap S       with --timeline: a jump of the modem's time of more than S\n"
    "                seconds with no frame between is a gap (5)\n"
    "  --           what follows is a file or directory, whatever its name\n"
    "exit status: 0 every frame good, 1 some frame bad, a recorded loss or a\n"
    "  missing file, 2 usage or unreadable input (a BASE_DIR: the worst of its\n"
    "  logs)\n";

// Hands back the status it was given, so a caller can print the help and leave in one return:
// --help goes to standard output with 0, a mistake to standard error with 2.
static int usage(FILE *out, int status)
{
    fputs(USAGE, out);
    return status;
}

// What the command line asked for. An empty timeline means no picture, and idle_s of 0 means that
// a followed file never ends by standing still. gap_s is read by check() alone, idle_s by the
// follow branch of main alone.
struct options {
    bool json = false;
    bool follow = false;
    std::string timeline;
    double gap_s = TIMELINE_GAP_S;
    double idle_s = 0;
    std::vector<std::string> args;
};

// The whole text must be one number: an empty text fails at *text, "5s" fails because end stops at
// the "s", and "-1" or "nan" fails the comparison with 0. `out` is overwritten even on failure, so
// the caller must not go on with it.
static bool seconds_arg(const char *text, double &out)
{
    char *end = nullptr;
    out = strtod(text, &end);
    return *text && *end == '\0' && out >= 0;
}

// Returns -1 to go on, else the exit status.
static int parse_options(int argc, char **argv, options &o)
{
    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // An option that needs a value but comes last matches none of its own branches and falls
        // to the unknown option message, which then adds the hint about the missing value.
        bool has_value = i + 1 < argc;
        // A lone "-" is an operand, the standard input of --follow. An empty argument is one too,
        // since arg[0] of an empty string is the null character and not a dash.
        if (options_done || arg == "-" || arg[0] != '-') {
            o.args.push_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "--json") {
            o.json = true;
        } else if (arg == "--follow") {
            o.follow = true;
        } else if (arg == "--timeline" && has_value) {
            o.timeline = argv[++i];
        } else if ((arg == "--gap" || arg == "--idle") && has_value) {
            // The choice yields a reference to one of the two fields, which seconds_arg fills. The
            // index has moved on to the value by the time the message is printed, while arg still
            // holds the option's name.
            if (!seconds_arg(argv[++i], arg == "--gap" ? o.gap_s : o.idle_s)) {
                fprintf(stderr, "diagcheck: %s wants seconds, not %s\n", arg.c_str(), argv[i]);
                return usage(stderr, EXIT_TROUBLE);
            }
        } else if (arg == "--help" || arg == "-h") {
            // The 0 returned here is not -1, so main stops. Arguments behind --help are not looked
            // at.
            return usage(stdout, 0);
        } else {
            fprintf(stderr, "diagcheck: unknown option %s%s\n", argv[i], has_value ? "" : " (or its value missing)");
            return usage(stderr, EXIT_TROUBLE);
        }
    }
    // Combinations are judged after the loop, so the order in which the options were given does
    // not matter.
    if (o.follow && !o.timeline.empty()) {
        fprintf(stderr, "diagcheck: --follow and --timeline do not go together\n");
        return usage(stderr, EXIT_TROUBLE);
    }
    if (o.follow && o.args.size() > 1) {
        fprintf(stderr, "diagcheck: --follow reads one stream\n");
        return usage(stderr, EXIT_TROUBLE);
    }
    // From here on args holds at least one entry whenever -1 is returned; main and check() call
    // front() on it without asking.
    if (o.follow && o.args.empty())
        o.args.push_back("-");
    return o.args.empty() ? usage(stderr, EXIT_TROUBLE) : -1;
}

// The path with its links and dots resolved, or "" when it cannot be. Two failures would compare
// equal, so a caller must rule out the empty result before comparing.
static std::string real_path(const std::string &path)
{
    char real[PATH_MAX];
    return realpath(path.c_str(), real) ? real : "";
}

// Why the picture must not go to `out`, else "". A check only reads, but a
// forgotten OUT.svg makes the first capture the picture's path: a capture's
// name, an input, or a place inside a log directory checked is refused.
static std::string timeline_refusal(const std::string &out, const std::vector<std::string> &args)
{
    // The name is tested first, as this works for a file that does not exist yet. Any name ending
    // in .qmdl is refused, not just the digits that inputs_is_capture_name wants.
    const std::string ext = ".qmdl", name = inputs_last_part(out);
    if (name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
        return "has a capture file's name";
    size_t slash = out.rfind('/');
    // The picture itself may not exist yet, so its directory is resolved instead: "a.svg" gives
    // the current directory, "/a.svg" gives "/", and "/tmp/a.svg" gives "/tmp".
    std::string parent = real_path(slash == std::string::npos ? "." : slash == 0 ? "/" : out.substr(0, slash));
    struct stat o, a;
    bool exists = stat(out.c_str(), &o) == 0;
    for (const std::string &arg : args) {
        // An argument that cannot be looked up is passed over here; the check itself opens it
        // later and reports the failure.
        if (stat(arg.c_str(), &a) != 0)
            continue;
        // Device and inode are compared rather than paths, so a link or another spelling of an
        // input is recognised as well.
        if (exists && a.st_dev == o.st_dev && a.st_ino == o.st_ino)
            return "is one of the captures to check";
        if (S_ISDIR(a.st_mode) && !parent.empty() && real_path(arg) == parent)
            return "lies in the log directory " + arg;
    }
    return "";
}

// Runs one check over all arguments as a single stream and prints the result in the form asked
// for. The order is fixed: refuse a bad picture path, expand the arguments, tell the state how the
// stream begins, read the files, then report.
static int check(const options &o)
{
    check_inputs in;
    std::string error;
    check_state state;
    timeline t;
    t.gap_s = o.gap_s;
    if (!o.timeline.empty())
        timeline_attach(t, state);
    // Decided before any capture is read and before the picture is written, so a refused path
    // leaves the file there untouched.
    std::string refused = o.timeline.empty() ? "" : timeline_refusal(o.timeline, o.args);
    if (!refused.empty()) {
        fprintf(stderr, "diagcheck: --timeline %s: it %s; give the picture's own .svg path, outside the log "
                        "directories checked, right after --timeline\n",
                o.timeline.c_str(), refused.c_str());
        return EXIT_TROUBLE;
    }
    // Whether the first file starts inside a frame is known only after the expansion, and the
    // state must have it before check_files starts. That is why the two calls are not joined in
    // one condition. When the expansion fails, check_files is skipped and the error is the
    // expansion's.
    bool read = inputs_expand(o.args, in, error);
    state.tail_first = in.begins_inside;
    if (!read || !check_files(in.files, state, error)) {
        fprintf(stderr, "diagcheck: %s\n", error.c_str());
        return EXIT_TROUBLE;
    }
    if (!o.timeline.empty()) {
        std::string title = "capture timeline: " + inputs_last_part(o.args.front());
        if (o.args.size() > 1)
            title += " and " + std::to_string(o.args.size() - 1) + " more";
        // The picture is written before anything is printed, so a failure here ends with status 2
        // and no figures on standard output.
        if (!timeline_svg(o.timeline, t, in, title, report_verdict(state, in), error)) {
            fprintf(stderr, "diagcheck: %s\n", error.c_str());
            return EXIT_TROUBLE;
        }
        if (o.json) {
            timeline_json(stdout, t, in, report_verdict(state, in));
        } else {
            printf("%s\n", report_verdict(state, in).c_str());
            timeline_text(stdout, t, in);
            printf("timeline: %s\n", o.timeline.c_str());
        }
        // The status is worked out as without a picture, so gaps or resets in the timeline do not
        // change it by themselves.
        return report_status(state, in);
    }
    if (o.json)
        report_json(stdout, state, in);
    else
        report_text(stdout, state, in);
    return report_status(state, in);
}

int main(int argc, char **argv)
{
    options o;
    int status = parse_options(argc, argv, o);
    // Zero counts as finished too, since --help returns it.
    if (status >= 0)
        return status;
    if (o.follow) {
        follow_options f;
        f.source = o.args.front();
        f.json = o.json;
        f.idle_s = o.idle_s;
        return follow_run(f);
    }
    std::vector<std::string> logs;
    // Only a sole argument without --timeline can be a base directory. Whatever base_logs turns
    // down is checked as an ordinary file or log directory.
    if (o.args.size() == 1 && o.timeline.empty() && base_logs(o.args.front(), logs))
        return base_check(o.args.front(), logs, o.json);
    return check(o);
}
