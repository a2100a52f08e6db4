// The lines of a status answer, from counters that the capture's threads
// keep and any thread may read without waiting.
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "capture/capture.h"
#include "capture/capture_stats.h"
#include "control/control.h"
#include "live/live.h"
#include "logctl/answers.h"
#include "logctl/status.h"

// Local time in its ISO form, "2024-03-05T14:07:09+0100".
static void status_time(char *out, size_t size, int64_t when)
{
    time_t t = (time_t)when;
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(out, size, "%Y-%m-%dT%H:%M:%S%z", &tm);
}

// The path of the open diagnostic port, from the kernel; "none" while closed
// or hung up (the capture waits for the modem from the moment it has closed
// its file, before log control lets the dead descriptor go).
static void status_port(char *out, size_t size)
{
    char link[64];
    int fd = capture_port_waiting || capture_waiting_since ? -1 : serial_fd.load();
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = fd < 0 ? -1 : readlink(link, out, size - 1);
    snprintf(out + (n > 0 ? n : 0), size - (n > 0 ? (size_t)n : 0), "%s", n > 0 ? "" : "none");
}

// Appends one "name: value" line to `text` at `*len`.
static void status_line(char *text, size_t size, size_t *len, const char *name, const char *value)
{
    int n = snprintf(text + *len, size - *len, "%s: %s\n", name, value);
    if (n > 0 && (size_t)n < size - *len)
        *len += (size_t)n;
}

static void status_number(char *text, size_t size, size_t *len, const char *name, uint64_t value)
{
    char v[32];
    snprintf(v, sizeof v, "%llu", (unsigned long long)value);
    status_line(text, size, len, name, v);
}

size_t logctl_status_text(char *text, size_t size)
{
    // A path of the capture's under the base directory's real path.
    char v[2100], path[1024], when[40];
    size_t len = 0;
    int64_t waiting = capture_waiting_since;
    status_time(when, sizeof when, waiting);
    snprintf(v, sizeof v, "%s%s",
             logctl_stopping ? "stopping" : waiting ? "waiting for the modem since " : "capturing",
             waiting && !logctl_stopping ? when : "");
    status_line(text, size, &len, "state", v);
    status_number(text, size, &len, "pid", (uint64_t)getpid());
    // Never the epoch: a time not known yet is none.
    int64_t started = capture_started;
    if (started)
        status_time(when, sizeof when, started);
    status_line(text, size, &len, "since", started ? when : "none");
    status_port(v, sizeof v);
    status_line(text, size, &len, "port", v);
    status_line(text, size, &len, "base dir", logctl_status_base());
    // Only what the answer says: the capture's own lines and files keep
    // the paths as "-d" gave them.
    control_log_dir_copy(path, sizeof path);
    logctl_status_path(v, sizeof v, path);
    status_line(text, size, &len, "log dir", v);
    // All of one moment: a file the ring removes between two figures
    // would count twice otherwise.
    struct capture_account a;
    capture_stats_account(&a);
    // A removed file that no directory could follow is nobody's to read.
    if (a.stranded || capture_stats_name(path, sizeof path) < 0 || !path[0])
        snprintf(path, sizeof path, "none");
    logctl_status_path(v, sizeof v, path);
    status_line(text, size, &len, "current file", v);
    int64_t current = a.stranded ? 0 : capture_current_size.load();
    status_number(text, size, &len, "current size", current > 0 ? (uint64_t)current : 0);
    status_number(text, size, &len, "files", a.files);
    // Those still there: neither the ring nor anyone else removed them.
    status_number(text, size, &len, "kept", a.files - a.ring_files - a.removed_files);
    status_number(text, size, &len, "removed by ring", a.ring_files);
    status_number(text, size, &len, "bytes", a.captured);
    status_number(text, size, &len, "bytes read", a.read);
    status_number(text, size, &len, "bytes in files", a.in_files);
    status_number(text, size, &len, "bytes removed by ring", a.ring);
    status_number(text, size, &len, "bytes with removed files", a.with_removed);
    status_number(text, size, &len, "rate", capture_stats_rate(control_ticks()));
    status_number(text, size, &len, "lost", a.lost);
    status_number(text, size, &len, "modem resets", capture_port_returns);
    snprintf(v, sizeof v, "%llu ms", (unsigned long long)capture_longest_unread_ms);
    status_line(text, size, &len, "longest unread", v);
    const char *config = logctl_answers_line();
    status_line(text, size, &len, "configuration", *config ? config + strlen("configuration: ") : "none");
    status_number(text, size, &len, "console lines dropped", console_lines_dropped());
    status_number(text, size, &len, "live clients", (uint64_t)live_client_count());
    status_number(text, size, &len, "live bytes skipped", live_skipped_bytes);
    status_number(text, size, &len, "live bytes dropped", live_dropped_bytes);
    return len;
}

