#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture/capture.h"
#include "control/control.h"
#include "logctl/answers.h"
#include "logctl/logctl.h"
#include "logctl/logctl_sys.h"
#include "serial/serial.h"

static const int32_t work_size = 524288;
static const int32_t config_limit = 16 << 20;

struct playback {
    const unsigned char *data;
    int32_t len;
    char *package;    // script form: hex text of the current request
    int32_t package_len;
    bool package_too_long;
    char *line;       // script: current line; raw: hex text of the current frame
    unsigned char *response;
    bool in_request;
    int32_t line_no;  // script: the line being handled, from 1
    int32_t where;    // the line of the current request's "pkt req", or the
                      // offset of the current raw frame
    bool stopped;     // a stop signal came: nothing more is sent
};

// What the last playback did, for a start that has to undo it. After a write
// gave up the requests behind it are only counted.
static int32_t playback_requests; // every request the configuration holds
static int32_t playback_sent;
static int32_t playback_unsent;
static int playback_stall_errno;
static bool playback_stalled;
static sigset_t playback_stop_set;

static void playback_send(struct playback *p, const char *hex)
{
    if (p->stopped || (p->stopped = logctl_stop_pending()))
        return;
    playback_requests++;
    if (playback_stalled) {
        playback_unsent++;
        return;
    }
    if (serial_send_hex(hex) != 0) {
        playback_sent++;
        logctl_answers_sent(p->where, hex);
        wait_diag_response(p->response);
        return;
    }
    int err = errno;
    // Only a write that gave up waiting stalls the playback: a modem that did
    // not take this request in time takes no further one either, and each
    // would cost the whole time-out again. A refused write costs nothing.
    if (err != ETIMEDOUT && err != EAGAIN)
        return;
    playback_stall_errno = err;
    playback_stalled = true;
    playback_unsent++;
    p->stopped = logctl_stop_pending();
}

// The end of a playback whose modem stopped taking requests. -1 when none got
// through (the modem was never configured), 0 when the capture may go on.
static int32_t playback_stall_result(void)
{
    if (playback_sent == 0) {
        // After a return the log still runs: the modem is tried again.
        if (capture_port_waiting)
            console_log("modem came back but took no request, errno(%d): tried again in a second",
                        playback_stall_errno);
        else
            console_log("modem took no request, errno(%d): log not started", playback_stall_errno);
        return -1;
    }
    console_log("modem stopped taking requests, errno(%d): %d of %d not sent",
                playback_stall_errno, playback_unsent, playback_sent + playback_unsent);
    return 0;
}

static void playback_append(struct playback *p, const char *text)
{
    int32_t len = (int32_t)strlen(text);
    if (p->package_too_long)
        return;
    if (p->package_len + len >= work_size) {
        // A cut-off request is worse than none: drop the whole block.
        console_log("request longer than %d characters, not sent", work_size - 1);
        p->package_too_long = true;
        p->package_len = 0;
        p->package[0] = 0;
        return;
    }
    memcpy(p->package + p->package_len, text, (size_t)len + 1);
    p->package_len += len;
}

static void playback_line(struct playback *p, const char *line)
{
    if (strstr(line, "pkt req")) {
        p->package_len = 0;
        p->package[0] = 0;
        p->package_too_long = false;
        p->in_request = true;
        p->where = p->line_no;
    } else if (strstr(line, "pkt rsp")) {
        if (p->package_len > 0)
            playback_send(p, p->package);
        p->in_request = false;
    } else if (strstr(line, "pkt end")) {
        p->in_request = false;
    } else if (p->in_request) {
        playback_append(p, line);
    }
}

// Lines end at LF; CR is dropped wherever it stands; the last byte ends the
// last line and belongs to it.
static void playback_script(struct playback *p)
{
    int32_t line_len = 0;
    for (int32_t i = 0; i < p->len; i++) {
        char c = (char)p->data[i];
        if (c == '\r')
            continue;
        bool last = i == p->len - 1;
        if (c != '\n' || last)
            p->line[line_len++] = c;
        if (line_len == work_size) {
            // Said, or the modem would be left half configured unnoticed.
            console_log("line %d longer than %d characters: the configuration is not played from there",
                        p->line_no + 1, work_size - 1);
            return;
        }
        if (c == '\n' || last) {
            p->line[line_len] = 0;
            p->line_no++;
            playback_line(p, p->line);
            line_len = 0;
        }
    }
}

// Frames end with 0x7E; frames of fewer than 4 bytes and bytes behind the
// last flag are not sent.
static void playback_raw(struct playback *p)
{
    static const char digits[] = "0123456789ABCDEF";
    int32_t text_len = 0, count = 0;
    bool too_long = false;
    p->line[0] = 0;
    for (int32_t i = 0; i < p->len; i++) {
        unsigned char b = p->data[i];
        if (text_len + 4 <= work_size) {
            p->line[text_len++] = digits[b >> 4];
            p->line[text_len++] = digits[b & 15];
            p->line[text_len++] = ' ';
            p->line[text_len] = 0;
        } else {
            too_long = true;
        }
        if (b != 0x7E) {
            count++;
            continue;
        }
        if (too_long)
            console_log("frame longer than %d bytes, not sent", (work_size - 1) / 3);
        else if (count >= 3)
            playback_send(p, p->line);
        text_len = count = 0;
        too_long = false;
        p->line[0] = 0;
        p->where = i + 1;
    }
}

void wait_diag_response(unsigned char *buf)
{
    for (int polls = 500; polls >= 0; polls--) {
        int32_t n = serial_read(buf, work_size);
        if (n > 0)
            logctl_keep(buf, (size_t)n);
        if (n > 0)
            logctl_answers_read(buf, (size_t)n);
        if (n > 0 && memchr(buf, 0x7E, (size_t)n))
            return;
    }
}

// The reply waits are short and a modem answers in its own time: what is
// still missing at the end gets one bounded wait, over in 1 s at most.
static void playback_settle(struct playback *p)
{
    int64_t deadline = control_now_ms() + logctl_answer_wait_ms;
    while (!p->stopped && logctl_answers_open() > 0) {
        int64_t left = deadline - control_now_ms();
        if (left <= 0 || serial_wait_input((int)left) <= 0)
            return;
        int32_t n = serial_read(p->response, work_size);
        if (n > 0) {
            logctl_keep(p->response, (size_t)n);
            logctl_answers_read(p->response, (size_t)n);
        }
        p->stopped = logctl_stop_pending();
    }
}

void logctl_watch_signals(const sigset_t *set) { playback_stop_set = *set; }

bool logctl_stop_pending(void)
{
    sigset_t pending;
    if (sigpending(&pending) < 0)
        return false;
    for (int sig = 1; sig < NSIG; sig++)
        if (sigismember(&playback_stop_set, sig) == 1 && sigismember(&pending, sig) == 1)
            return true;
    return false;
}

int32_t logctl_playback_sent(void) { return playback_stalled ? -1 : playback_sent; }

// Opens, sizes and reads the file into `p->data`. 0 or -1 after its line.
static int playback_load(const char *path, FILE **file, unsigned char **data, int32_t *len)
{
    // Without O_NONBLOCK a FIFO would hold the start until someone writes it.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        console_log("read configuration file <%s> failed, errno(%d)!", path, errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        console_log("configuration file <%s> is not a regular file!", path);
        close(fd);
        return -1;
    }
    *file = fdopen(fd, "r");
    if (!*file) {
        console_log("read configuration file <%s> failed, errno(%d)!", path, errno);
        close(fd);
        return -1;
    }
    long end = fseek(*file, 0, SEEK_END) < 0 ? -1 : ftell(*file);
    int32_t size = end > INT32_MAX ? -1 : (int32_t)end;
    fseek(*file, 0, SEEK_SET);
    // Real configurations are well under 1 MiB, and the file is kept in
    // memory for the whole capture.
    if (end > config_limit) {
        console_log("configuration file <%s> is larger than %d MiB (%ld bytes), refused!", path,
                    config_limit >> 20, end);
        return -1;
    }
    if (size <= 0) {
        console_log("get configuration file size failed, size(%d)!", size);
        return -1;
    }
    *data = static_cast<unsigned char *>(logctl_sys_malloc((size_t)size));
    if (!*data) {
        console_log("malloc (%d) bytes buffer for configuration file failed! errno[%d]", size,
                    errno);
        return -1;
    }
    *len = size;
    return 0;
}

static void *playback_alloc(const char *what)
{
    void *buf = logctl_sys_malloc(work_size);
    if (!buf)
        console_log("malloc (%d) bytes buffer for %s failed! errno[%d]", work_size, what, errno);
    return buf;
}

int32_t play_config_data(const char *name, const unsigned char *data, int32_t len)
{
    struct playback p;
    memset(&p, 0, sizeof p);
    p.data = data;
    p.len = len;
    playback_requests = playback_sent = playback_unsent = 0;
    playback_stall_errno = 0;
    playback_stalled = false;
    int32_t result = -1;
    if ((p.package = static_cast<char *>(playback_alloc("requst package"))) &&
        (p.line = static_cast<char *>(playback_alloc("requst package line"))) &&
        (p.response = static_cast<unsigned char *>(playback_alloc("response package line")))) {
        console_log("++++++++++++++++++++++++++++++++++++++++++");
        console_log("config file <%s>, size<%d>", name, len);
        bool script = len >= 2 && data[0] == '-' && data[1] == '-';
        logctl_answers_begin(script);
        if (script)
            playback_script(&p);
        else
            playback_raw(&p);
        playback_settle(&p);
        // Its last read of the port: from here until the reader's first the
        // port goes unread, and that time counts as the reader's own.
        capture_hand_over();
        serial_send_report();
        console_log("------------------------------------------");
        result = p.stopped ? 1 : playback_stalled ? playback_stall_result() : 0;
        // Not an error: a modem that an earlier run configured may still log.
        if (result == 0 && playback_requests == 0)
            console_log("warning: configuration <%s> holds no request, the modem is not configured",
                        name);
        if (!p.stopped)
            logctl_answers_report();
    }
    free(p.package);
    free(p.line);
    free(p.response);
    return result;
}

int32_t logctl_config_load(const char *config_path, unsigned char **data, int32_t *len)
{
    FILE *file = nullptr;
    *data = nullptr;
    int32_t result = -1;
    if (playback_load(config_path, &file, data, len) == 0) {
        *len = (int32_t)fread(*data, 1, (size_t)*len, file);
        if (*len > 0)
            result = 0;
        else
            console_log("read configuration file failed, errno(%d)!", errno);
    }
    if (file)
        fclose(file);
    if (result < 0) {
        free(*data);
        *data = nullptr;
    }
    return result;
}

int32_t play_config_script(const char *config_path)
{
    unsigned char *data = nullptr;
    int32_t len = 0;
    int32_t result = logctl_config_load(config_path, &data, &len);
    if (result == 0)
        result = play_config_data(config_path, data, len);
    free(data);
    return result;
}
