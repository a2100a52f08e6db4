// diagcheck: tells whether capture files hold an intact stream of frames.
#include <stdio.h>

#include <string>
#include <vector>

#include "diagcheck/check_io.h"
#include "diagcheck/inputs.h"
#include "diagcheck/report.h"

static const int EXIT_TROUBLE = 2;

static const char USAGE[] =
    "usage: diagcheck [--json] CAPTURE.qmdl... | LOG_DIR...\n"
    "  Checks capture files as one stream of HDLC frames: each frame's escapes\n"
    "  and check sequence, counts by command, the most frequent log codes.\n"
    "  A LOG_DIR stands for its .qmdl files in the order they were written;\n"
    "  the activity log beside it tells the files the ring removed and the\n"
    "  losses the capture recorded.\n"
    "  --json   the figures as one JSON object\n"
    "  --       what follows is a file or directory, whatever its name\n"
    "exit status: 0 every frame good, 1 some frame bad, a recorded loss or a\n"
    "  missing file, 2 usage or unreadable input\n";

static int usage(FILE *out, int status)
{
    fputs(USAGE, out);
    return status;
}

// Returns -1 to go on, else the exit status.
static int parse_options(int argc, char **argv, bool &json, std::vector<std::string> &args)
{
    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (options_done || arg == "-" || arg[0] != '-')
            args.push_back(arg);
        else if (arg == "--")
            options_done = true;
        else if (arg == "--json")
            json = true;
        else if (arg == "--help" || arg == "-h")
            return usage(stdout, 0);
        else {
            fprintf(stderr, "diagcheck: unknown option %s\n", argv[i]);
            return usage(stderr, EXIT_TROUBLE);
        }
    }
    return args.empty() ? usage(stderr, EXIT_TROUBLE) : -1;
}

int main(int argc, char **argv)
{
    bool json = false;
    std::vector<std::string> args;
    int status = parse_options(argc, argv, json, args);
    if (status >= 0)
        return status;
    check_inputs in;
    std::string error;
    check_state state;
    bool read = inputs_expand(args, in, error);
    state.tail_first = in.begins_inside;
    if (!read || !check_files(in.files, state, error)) {
        fprintf(stderr, "diagcheck: %s\n", error.c_str());
        return EXIT_TROUBLE;
    }
    if (json)
        report_json(stdout, state, in);
    else
        report_text(stdout, state, in);
    return report_status(state, in);
}
