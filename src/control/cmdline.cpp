#include "control/cmdline.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "control/control.h"

static const int32_t default_file_size = 52428800;

void print_usage(const char *program, int status)
{
    console_log("%s version 1.0.0", program);
    console_log("Usage: %s -c <log config file> -s <file size in MB/default %d MB> -d <log path> "
                "-p <port> -[start/stop]",
                program, default_file_size >> 20);
    console_log("       -n <max files>: keep only the newest files of a log");
    console_log("       -test: as -start, and at+creg? to the AT port /dev/ttyUSB2 beside the capture");
    console_log("       -stop [-d <log path>] [-p <port>]: with -c, stop the capture of that log path (or "
                "of that port) and wait for its end");
    console_log("       -status [-d <log path>] [-p <port>]: how the capture of that log path (or "
                "of that port) is doing: state, files, bytes, rate, losses, configuration");
    console_log("       -l <socket name>: serve the capture live on that abstract local socket");
    console_log("       -h, --help: this text");
    console_finish(console_finish_ms);
    exit(status);
}

// "-s": a count of MiB. Anything that does not give 1 to 2047 MiB (the most a
// signed 32-bit byte count holds) falls back to the default.
static void cmdline_file_size(const char *text)
{
    errno = 0;
    long long mib = strtoll(text, nullptr, 10);
    if (errno == ERANGE || mib <= 0 || mib > (INT32_MAX >> 20)) {
        console_log("file size out of range, reset to default %d", default_file_size);
        log_file_size = default_file_size;
    } else {
        log_file_size = (int32_t)(mib << 20);
    }
    console_log("Log file size %d", log_file_size);
}

// "-n": how many capture files a log keeps. Anything but a whole number from
// 1 to 100000 means no limit, the way a bad "-s" means the default size.
static void cmdline_file_count(const char *text)
{
    errno = 0;
    char *end = nullptr;
    long long count = strtoll(text, &end, 10);
    if (errno == ERANGE || end == text || *end != 0 || count < 1 || count > 100000) {
        console_log("max file count out of range, no limit");
        log_file_count = 0;
        return;
    }
    log_file_count = (int32_t)count;
    console_log("Log file count %d", log_file_count);
}

// "-d": refused when "%s/qxdmlog" does not fit, rather than writing the logs
// into a cut-off directory nobody asked for.
static int cmdline_base_dir(const char *dir, struct control_settings *s)
{
    memset(s->log_base_dir, 0, sizeof s->log_base_dir);
    int len = snprintf(s->log_base_dir, sizeof s->log_base_dir, "%s/qxdmlog", dir);
    if (len < (int)sizeof s->log_base_dir)
        return 0;
    console_log("log path too long: at most %d characters", (int)sizeof s->log_base_dir - 9);
    return -1;
}

static void cmdline_port(const char *port)
{
    free(serial_port_name.exchange(strdup(port)));
}

// The options that take a value, in the order of their places below.
static const char *const cmdline_value_options[] = {"-c", "-d", "-s", "-p", "-n", "-l"};
enum { cmdline_opt_config, cmdline_opt_dir, cmdline_opt_size, cmdline_opt_port, cmdline_opt_count, cmdline_opt_live };

// `opt`'s place among them, or -1 when it is none of them.
static int cmdline_value_option(const char *opt)
{
    for (size_t i = 0; i < sizeof cmdline_value_options / sizeof cmdline_value_options[0]; i++)
        if (strcmp(opt, cmdline_value_options[i]) == 0)
            return (int)i;
    return -1;
}

// An option with a value: 1 when taken, 0 when `opt` is no such option,
// -1 when its value is refused.
static int cmdline_option(const char *opt, const char *value, struct control_settings *s)
{
    switch (cmdline_value_option(opt)) {
    case cmdline_opt_config:
        s->config_path = value;
        return 1;
    case cmdline_opt_dir:
        return cmdline_base_dir(value, s) < 0 ? -1 : 1;
    case cmdline_opt_size:
        cmdline_file_size(value);
        return 1;
    case cmdline_opt_port:
        cmdline_port(value);
        return 1;
    case cmdline_opt_count:
        cmdline_file_count(value);
        return 1;
    case cmdline_opt_live:
        s->live_name = value;
        return 1;
    default:
        return 0;
    }
}

static int cmdline_run_mode(const char *word)
{
    if (strcmp(word, "-start") == 0)
        return RUN_MODE_START;
    if (strcmp(word, "-stop") == 0)
        return RUN_MODE_STOP;
    if (strcmp(word, "-test") == 0)
        return RUN_MODE_TEST;
    if (strcmp(word, "-status") == 0)
        return RUN_MODE_STATUS;
    return -1;
}

int cmdline_parse(int argc, char **argv, struct control_settings *s)
{
    memset(s->log_base_dir, 0, sizeof s->log_base_dir);
    strcpy(s->log_base_dir, "./qxdmlog");
    s->config_path = nullptr;
    s->live_name = nullptr;
    s->run_mode = RUN_MODE_START;
    if (argc < 2)
        return -1;
    for (int i = 1; i < argc;) {
        if (argc - i >= 2) {
            int taken = cmdline_option(argv[i], argv[i + 1], s);
            if (taken < 0)
                return -1;
            if (taken > 0) {
                i += 2;
                continue;
            }
        }
        // Asked for, the usage is an answer rather than a mistake.
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0)
            return 1;
        int mode = cmdline_run_mode(argv[i]);
        if (mode < 0)
            return -1;
        s->run_mode = (unsigned)mode;
        i++;
    }
    // Asking how a capture is needs no configuration.
    return s->config_path || s->run_mode == RUN_MODE_STATUS ? 0 : -1;
}

const char *cmdline_capture_port(int argc, char *const *argv)
{
    const char *port = nullptr;
    bool config = false;
    int mode = RUN_MODE_START;
    for (int i = 1; i < argc;) {
        if (argc - i >= 2 && cmdline_value_option(argv[i]) >= 0) {
            if (strcmp(argv[i], "-p") == 0)
                port = argv[i + 1];
            config = config || strcmp(argv[i], "-c") == 0;
            i += 2;
            continue;
        }
        mode = cmdline_run_mode(argv[i]);
        if (mode < 0)
            return nullptr;
        i++;
    }
    bool capture = mode == RUN_MODE_START || mode == RUN_MODE_TEST;
    return argc >= 2 && capture && config && port && port[0] ? port : nullptr;
}
