// Reading the command line into the settings of one run.
#pragma once

enum { RUN_MODE_START = 0, RUN_MODE_STOP = 1, RUN_MODE_TEST = 2, RUN_MODE_STATUS = 3 };

struct control_settings {
    char log_base_dir[128];  // "-d" value followed by "/qxdmlog"
    const char *config_path; // the "-c" argument itself, or null
    unsigned run_mode;
    const char *live_name;   // the "-l" argument itself, or null
};

// Walks the arguments; sets log_file_size and serial_port_name on the way.
// 0 when the command line is usable, -1 when the usage must be printed for
// a mistake, 1 when "-h" or "--help" asked for it (where a run-mode word
// could stand; the walk stops there).
int cmdline_parse(int argc, char **argv, struct control_settings *s);

// The command line `argv` of another process read as cmdline_parse reads
// one, changing nothing: the "-p" value (the last one) when it starts a
// capture ("-start", "-test", or no run-mode word), else null (another run
// mode, no "-p" or an empty one, a command line that only gets the usage).
// Text alone: no proof of what that process runs.
const char *cmdline_capture_port(int argc, char *const *argv);

// Prints the version and usage lines and ends the process with `status`
// (-1 after a mistake, 0 when asked for).
[[noreturn]] void print_usage(const char *program, int status);

// "-status" and "-stop" of the run `s`; their exit statuses.
int control_status(const struct control_settings *s);
int control_stop(const struct control_settings *s);
