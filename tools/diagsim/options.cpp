/*
 * Turns the command line into a sim_options and refuses values or combinations that the simulator
 * cannot run with. parse_options loops over getopt_long and offers each code in turn to the
 * special parsers, to number_target and to apply_flag; a code that none of them takes is an error.
 * Limits that involve the final values are checked after the loop, so the order of options does
 * not matter there. A new option needs an enum code, a row in long_options, a case in one of the
 * handlers and a line in the help text.
 */
#include "diagsim/options.h"

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Printed on stdout for --help and on stderr after each usage error. The defaults in brackets are
// plain text and have to be kept equal to the initialisers in sim_options by hand.
static const char help_text[] =
    "usage: diagsim [options]\n"
    "Plays a modem's diagnostic (and AT) interface on pseudo-terminals.\n"
    "  --link PATH             symlink PATH to the diagnostic slave (none)\n"
    "  --at                    open an AT interface too (off)\n"
    "  --at-link PATH          symlink PATH to the AT slave; implies --at (none)\n"
    "  --at-mode MODE          now|split|late|never|nook (now)\n"
    "  --record FILE           one line per received frame (none)\n"
    "  --copy FILE             copy of every byte sent from the stream's start (none)\n"
    "                          on each appearance of the interface\n"
    "  --copy-all FILE         copy of every byte sent from the first request on (none)\n"
    "                          (replies and stream in order; with --stream-now from\n"
    "                          the stream's start), on each appearance of the interface\n"
    "  --reply-delay-ms N      delay before each response (0)\n"
    "  --no-reply              never respond (off)\n"
    "  --stream-now            stream from the start, without a request (off)\n"
    "  --stream-delay-ms N     stream starts N ms after the first request (200)\n"
    "  --seed N                seed of the stream generator (1)\n"
    "  --rate N                stream bytes per second, 0 = as fast as taken (0)\n"
    "  --total N               stream exactly N bytes, 0 = no end (0)\n"
    "  --exit-when-done        exit once the total is sent and read (off)\n"
    "  --vanish-after-bytes N  vanish after N stream bytes per appearance (0 = never),\n"
    "                          the last frame ending exactly there\n"
    "  --vanish-after-ms N     vanish N ms after each appearance (0 = never)\n"
    "                          (either way the stream holds after its frame, and the\n"
    "                          pty goes once read empty, or after 10 s)\n"
    "  --vanish-count N        vanish at most N times, 0 = no limit (1)\n"
    "  --return-after-ms N     come back N ms after vanishing (never)\n"
    "  --duration-ms N         exit after N ms, 0 = at SIGINT/SIGTERM (0)\n"
    "  --no-read-after N       read nothing more after N frames, 0 = none at all (never)\n"
    "                          (a stalled modem: what the tool writes fills the pty)\n"
    "  --reject N[:CODE]       answer the N-th good request (from 1) with the error\n"
    "                          CODE: 19 bad command, 20 bad parameters, 21 bad length\n"
    "                          (19); it switches nothing on; repeatable\n"
    "  --nonblock              never wait for the diagnostic pty (off); needs --rate\n"
    "                          (as a USB port: what it cannot take at once is dropped\n"
    "                          and counted; --total and --vanish-after-bytes count\n"
    "                          dropped bytes too; runs at real-time priority where\n"
    "                          it may, to send on time as a modem does)\n"
    "  --clock                 time stamps of the modem's own clock (off: a counter)\n"
    "                          (log records, events and messages: 1.25 ms steps in\n"
    "                          the upper 48 bits, from 10 s when the interface\n"
    "                          appears, again after each return; at --rate it runs\n"
    "                          by the bytes generated, else by the wall clock)\n"
    "  --gap-after-bytes N     the modem's time jumps once by --gap-ms after N (never)\n"
    "                          stream bytes, no frame between; implies --clock\n"
    "  --gap-ms N              the length of that gap (30000)\n"
    "  --reset-after-bytes N   the modem's time restarts from 10 s once after N (never)\n"
    "                          stream bytes, as after a reset; implies --clock\n"
    "  --help                  this text\n"
    "Closing lines: \"sent N replies R stream S\" (bytes written from the first\n"
    "request on, what --copy-all holds), \"dropped N\" with --nonblock, and last\n"
    "\"frames F bad B streamed S at A\".\n";

// Codes start at 256, above every character value, so none can be mistaken for the '?' that
// getopt_long returns for an unknown option or a missing argument. The order is free, as the codes
// are used by name only.
enum {
    OPT_LINK = 256, OPT_AT, OPT_AT_LINK, OPT_AT_MODE, OPT_RECORD, OPT_COPY,
    OPT_REPLY_DELAY, OPT_NO_REPLY, OPT_STREAM_NOW, OPT_STREAM_DELAY, OPT_SEED,
    OPT_RATE, OPT_TOTAL, OPT_EXIT_DONE, OPT_VANISH_BYTES, OPT_VANISH_MS,
    OPT_VANISH_COUNT, OPT_RETURN_MS, OPT_DURATION, OPT_NO_READ, OPT_COPY_ALL, OPT_NONBLOCK,
    OPT_REJECT, OPT_CLOCK, OPT_GAP_BYTES, OPT_GAP_MS, OPT_RESET_BYTES, OPT_HELP,
};

// With a null flag pointer getopt_long returns the code in the last column. required_argument
// guarantees that optarg is set for the handlers that read it. getopt_long also accepts
// unambiguous abbreviations, while an exact name such as --copy wins over the longer --copy-all.
// The row of zeros ends the table.
static const struct option long_options[] = {
    {"link", required_argument, nullptr, OPT_LINK},
    {"at", no_argument, nullptr, OPT_AT},
    {"at-link", required_argument, nullptr, OPT_AT_LINK},
    {"at-mode", required_argument, nullptr, OPT_AT_MODE},
    {"record", required_argument, nullptr, OPT_RECORD},
    {"copy", required_argument, nullptr, OPT_COPY},
    {"copy-all", required_argument, nullptr, OPT_COPY_ALL},
    {"nonblock", no_argument, nullptr, OPT_NONBLOCK},
    {"reply-delay-ms", required_argument, nullptr, OPT_REPLY_DELAY},
    {"no-reply", no_argument, nullptr, OPT_NO_REPLY},
    {"stream-now", no_argument, nullptr, OPT_STREAM_NOW},
    {"stream-delay-ms", required_argument, nullptr, OPT_STREAM_DELAY},
    {"seed", required_argument, nullptr, OPT_SEED},
    {"rate", required_argument, nullptr, OPT_RATE},
    {"total", required_argument, nullptr, OPT_TOTAL},
    {"exit-when-done", no_argument, nullptr, OPT_EXIT_DONE},
    {"vanish-after-bytes", required_argument, nullptr, OPT_VANISH_BYTES},
    {"vanish-after-ms", required_argument, nullptr, OPT_VANISH_MS},
    {"vanish-count", required_argument, nullptr, OPT_VANISH_COUNT},
    {"return-after-ms", required_argument, nullptr, OPT_RETURN_MS},
    {"duration-ms", required_argument, nullptr, OPT_DURATION},
    {"no-read-after", required_argument, nullptr, OPT_NO_READ},
    {"reject", required_argument, nullptr, OPT_REJECT},
    {"clock", no_argument, nullptr, OPT_CLOCK},
    {"gap-after-bytes", required_argument, nullptr, OPT_GAP_BYTES},
    {"gap-ms", required_argument, nullptr, OPT_GAP_MS},
    {"reset-after-bytes", required_argument, nullptr, OPT_RESET_BYTES},
    {"help", no_argument, nullptr, OPT_HELP},
    {nullptr, 0, nullptr, 0},
};

static bool parse_number(const char *text, uint64_t &out)
{
    // strtoull would take both cases: an empty text gives 0 with `end` on the terminator, and "-1"
    // wraps to the largest 64-bit value.
    if (!*text || *text == '-')
        return false;
    char *end = nullptr;
    out = strtoull(text, &end, 10);
    // The number has to reach the end of the text: "10k" stops at the k and fails. `out` has been
    // written by then and holds 10, so a caller must not use it after false.
    return *end == '\0';
}

static bool parse_mode(const char *text, at_mode &out)
{
    // The index found is cast to at_mode, so the names must stand in the order of that enum:
    // "late" is at 2, the value of AT_LATE. A new mode also needs the loop bound raised.
    static const char *const names[] = {"now", "split", "late", "never", "nook"};
    for (int i = 0; i < 5; i++) {
        if (strcmp(text, names[i]) == 0) {
            out = static_cast<at_mode>(i);
            return true;
        }
    }
    return false;
}

// "N" or "N:CODE", CODE one of the three error answers.
static bool parse_reject(const char *text, sim_options &opt)
{
    std::string s = text;
    size_t colon = s.find(':');
    // 0x13 is 19, the code used when the text has no colon.
    uint64_t n = 0, code = 0x13;
    // Without a colon, find gives npos and substr takes the whole text. N = 0 is refused because
    // good requests are counted from 1 and it could not match.
    if (!parse_number(s.substr(0, colon).c_str(), n) || n == 0)
        return false;
    // "3:20" gives n = 3 and code 0x14. "3:" leaves an empty text, which parse_number refuses.
    if (colon != std::string::npos && !parse_number(s.substr(colon + 1).c_str(), code))
        return false;
    // This range also makes the cast to uint8_t below lossless.
    if (code < 0x13 || code > 0x15)
        return false;
    opt.rejects.emplace_back(n, static_cast<uint8_t>(code));
    return true;
}

// Finds the field that a numeric option fills; null tells parse_options to try apply_flag instead.
// Some cases also set a companion flag, and do so before the number has been parsed. That does no
// harm, since a bad number ends the run.
static uint64_t *number_target(int code, sim_options &opt)
{
    switch (code) {
    case OPT_REPLY_DELAY: return &opt.reply_delay_ms;
    case OPT_STREAM_DELAY: return &opt.stream_delay_ms;
    case OPT_SEED: return &opt.seed;
    case OPT_RATE: return &opt.rate;
    case OPT_TOTAL: return &opt.total;
    case OPT_VANISH_BYTES: return &opt.vanish_after_bytes;
    case OPT_VANISH_MS: return &opt.vanish_after_ms;
    case OPT_VANISH_COUNT: return &opt.vanish_count;
    // 0 is a valid delay here, so `returns` is what tells "come back at once" from "never come
    // back".
    case OPT_RETURN_MS: opt.returns = true; return &opt.return_after_ms;
    case OPT_DURATION: return &opt.duration_ms;
    // The same goes for --no-read-after, where 0 means that nothing is read; diag_reads looks at
    // the flag first.
    case OPT_NO_READ: opt.stops_reading = true; return &opt.no_read_after;
    case OPT_GAP_BYTES: opt.clock = true; return &opt.gap_after_bytes;
    // Unlike the two byte positions around it, the length alone does not switch the clock on.
    case OPT_GAP_MS: return &opt.gap_ms;
    case OPT_RESET_BYTES: opt.clock = true; return &opt.reset_after_bytes;
    default: return nullptr;
    }
}

// Options without a number; false for an unknown code.
static bool apply_flag(int code, const char *arg, sim_options &opt)
{
    switch (code) {
    case OPT_LINK: opt.link = arg; return true;
    case OPT_AT: opt.at = true; return true;
    // A link path alone is enough to open the AT side, as main looks only at `at`.
    case OPT_AT_LINK: opt.at = true; opt.at_link = arg; return true;
    case OPT_RECORD: opt.record = arg; return true;
    case OPT_COPY: opt.copy = arg; return true;
    case OPT_COPY_ALL: opt.copy_all = arg; return true;
    case OPT_NONBLOCK: opt.nonblock = true; return true;
    case OPT_NO_REPLY: opt.no_reply = true; return true;
    case OPT_STREAM_NOW: opt.stream_now = true; return true;
    case OPT_EXIT_DONE: opt.exit_when_done = true; return true;
    case OPT_CLOCK: opt.clock = true; return true;
    default: return false;
    }
}

static int usage_error(const char *what, const char *arg)
{
    // A null `arg` drops the colon too. "--at-mode foo" prints "diagsim: unknown --at-mode: foo",
    // then the help.
    fprintf(stderr, "diagsim: %s%s%s\n%s", what, arg ? ": " : "", arg ? arg : "", help_text);
    return 2;
}

int parse_options(int argc, char **argv, sim_options &opt)
{
    // getopt_long keeps its position in this global, so setting it to 1 starts the scan at the
    // first argument.
    optind = 1;
    int code;
    while ((code = getopt_long(argc, argv, "", long_options, nullptr)) != -1) {
        if (code == OPT_HELP) {
            fputs(help_text, stdout);
            return 0;
        }
        // These two come before the general handlers because their arguments are not plain
        // numbers, and neither number_target nor apply_flag knows their codes.
        if (code == OPT_REJECT) {
            if (!parse_reject(optarg, opt))
                return usage_error("--reject wants N or N:CODE, CODE 19 to 21", optarg);
        } else if (code == OPT_AT_MODE) {
            if (!parse_mode(optarg, opt.at_reply))
                return usage_error("unknown --at-mode", optarg);
        } else if (uint64_t *target = number_target(code, opt)) {
            if (!parse_number(optarg, *target))
                return usage_error("not a number", optarg);
        } else if (!apply_flag(code, optarg, opt)) {
            return usage_error("unknown option", nullptr);
        }
    }
    // Whatever is left once the options are used up is a stray word, as diagsim takes no
    // positional arguments.
    if (optind < argc)
        return usage_error("unexpected argument", argv[optind]);
    // 0 stays allowed as "no end"; 31 is refused and 32 passes.
    if (opt.total != 0 && opt.total < MIN_TOTAL)
        return usage_error("--total must be 0 or at least 32", nullptr);
    // Unpaced, a modem that never waits would only make drops.
    if (opt.nonblock && opt.rate == 0)
        return usage_error("--nonblock needs --rate", nullptr);
    // main exits with any status of 0 or more, so only a negative value lets it go on.
    return -1;
}
