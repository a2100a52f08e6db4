#include "logctl/answers.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "control/control.h"
#include "serial/frame.h"
#include "serial/serial.h"
#include "storage/storage_record.h"

int logctl_answer_wait_ms = 1000;

enum { ANSWER_OPEN = 0, ANSWER_OK = 1 }; // else the error code of a rejection

// The head of a request, enough to tell its answer and its echo.
struct answer_request {
    int32_t where;
    uint8_t head[16];
    uint8_t head_len;
    uint8_t outcome;
};

static struct answer_request *answers;
static int32_t answers_count, answers_room, answers_sent;
static bool answers_script;
// The frame being read, unescaped as it comes, so that an answer of any
// length counts (a modem echoes a long request whole): its first bytes, all
// that a match looks at; the CRC of all but its last two bytes, which are
// its check sequence once the flag comes.
struct answer_reading {
    uint8_t head[32];
    size_t len;
    uint16_t crc;
    uint8_t last[2];
    bool escaped; // a 0x7D came: the next byte is escaped
    bool bad;     // an escape that cannot be
};
static struct answer_reading answer_frame;
static char answers_summary[128];

void logctl_answers_begin(bool script)
{
    free(answers);
    answers = nullptr;
    answers_count = answers_room = answers_sent = 0;
    answers_script = script;
    memset(&answer_frame, 0, sizeof answer_frame);
}

// The first payload bytes of a request as it goes over the wire: leading
// flags skipped, escapes undone, and the check sequence left out when the
// frame ends within the bytes looked at.
static void answers_head(const char *hex, struct answer_request *r)
{
    uint8_t raw[64], payload[sizeof raw];
    size_t n = serial_hex_to_bytes(hex, raw, sizeof raw), i = 0, len = 0;
    while (i < n && raw[i] == 0x7E)
        i++;
    bool ended = false;
    for (; i < n && !ended; i++) {
        if (raw[i] == 0x7E)
            ended = true;
        else if (raw[i] == 0x7D && i + 1 < n)
            payload[len++] = raw[++i] ^ 0x20;
        else
            payload[len++] = raw[i];
    }
    if (ended)
        len = len >= 2 ? len - 2 : 0;
    r->head_len = (uint8_t)(len < sizeof r->head ? len : sizeof r->head);
    memcpy(r->head, payload, r->head_len);
}

void logctl_answers_sent(int32_t where, const char *hex)
{
    answers_sent++;
    if (answers_count == answers_room) {
        int32_t room = answers_room ? answers_room * 2 : 64;
        void *grown = realloc(answers, (size_t)room * sizeof *answers);
        if (!grown)
            return; // counted, never matched: it shows as unanswered
        answers = static_cast<struct answer_request *>(grown);
        answers_room = room;
    }
    struct answer_request *r = &answers[answers_count++];
    memset(r, 0, sizeof *r);
    r->where = where;
    answers_head(hex, r);
}

// How much of a request its answer must repeat. Subsystem commands share
// their first byte: their id and code count too. Log records, event reports
// and messages come unasked in the stream as well, under the same codes as
// the requests that set them up: such an answer must repeat all of the
// request's head, or any frame of the stream would pass.
static size_t answers_code_len(const struct answer_request *r)
{
    uint8_t code = r->head[0];
    if (code == 0x10 || code == 0x60 || code == 0x79)
        return r->head_len;
    return code == 0x4B || code == 0x80 ? 4 : 1;
}

static bool answers_is_error(uint8_t code)
{
    return code == 0x13 || code == 0x14 || code == 0x15;
}

// Does `payload` answer (or reject) the request `r`?
static bool answers_match(const struct answer_request *r, const uint8_t *payload, size_t len)
{
    if (r->head_len == 0)
        return false;
    if (answers_is_error(payload[0]) && !answers_is_error(r->head[0])) {
        size_t n = len - 1 < r->head_len ? len - 1 : r->head_len;
        return n > 0 && memcmp(payload + 1, r->head, n) == 0;
    }
    size_t n = answers_code_len(r);
    return n <= r->head_len && n <= len && memcmp(payload, r->head, n) == 0;
}

// A good frame goes to the oldest open request it answers.
static void answers_frame(const uint8_t *payload, size_t len)
{
    if (len == 0)
        return;
    for (int32_t i = 0; i < answers_count; i++) {
        struct answer_request *r = &answers[i];
        if (r->outcome == ANSWER_OPEN && answers_match(r, payload, len)) {
            bool error = answers_is_error(payload[0]) && !answers_is_error(r->head[0]);
            r->outcome = error ? payload[0] : (uint8_t)ANSWER_OK;
            return;
        }
    }
}

static void answers_frame_end(void)
{
    struct answer_reading *f = &answer_frame;
    uint16_t fcs = (uint16_t)(f->last[0] | f->last[1] << 8);
    if (!f->bad && !f->escaped && f->len >= 3 && fcs == f->crc)
        answers_frame(f->head, f->len - 2 < sizeof f->head ? f->len - 2 : sizeof f->head);
    memset(f, 0, sizeof *f);
}

static void answers_frame_byte(uint8_t b)
{
    struct answer_reading *f = &answer_frame;
    if (f->len < sizeof f->head)
        f->head[f->len] = b;
    if (f->len >= 2)
        f->crc = serial_frame_crc_more(f->crc, f->last, 1);
    f->last[0] = f->last[1];
    f->last[1] = b;
    f->len++;
}

void logctl_answers_read(const unsigned char *bytes, size_t len)
{
    struct answer_reading *f = &answer_frame;
    for (size_t i = 0; i < len; i++) {
        uint8_t b = bytes[i];
        if (b == 0x7E) {
            answers_frame_end();
        } else if (f->escaped) {
            // Only an escaped flag or escape byte may follow.
            f->bad |= b != 0x5D && b != 0x5E;
            f->escaped = false;
            answers_frame_byte(b ^ 0x20);
        } else if (b == 0x7D) {
            f->escaped = true;
        } else {
            answers_frame_byte(b);
        }
    }
}

int32_t logctl_answers_open(void)
{
    int32_t open = answers_sent - answers_count;
    for (int32_t i = 0; i < answers_count; i++)
        open += answers[i].outcome == ANSWER_OPEN;
    return open;
}

static const char *answers_kind(uint8_t code)
{
    switch (code) {
    case 0x13: return "bad command";
    case 0x14: return "bad parameters";
    default: return "bad length";
    }
}

// The report's lines, said on the console at once and kept for the activity
// log and the log's own record: log control writes them there only once the
// reader has the port, since a disk that holds up a write would leave the
// port unread meanwhile. The record may not be open yet (a start whose log
// directory could not have it): its lines wait until it is.
static char answers_kept[12][128];
static int answers_kept_count;
static bool answers_unlogged;   // the kept lines still go into the activity log
static bool answers_unrecorded; // and into the record

void logctl_answers_to_logs(void)
{
    if (answers_unlogged)
        for (int i = 0; i < answers_kept_count; i++)
            activity_log(activity_log_path, "%s", answers_kept[i]);
    answers_unlogged = false;
    if (!answers_unrecorded || !storage_record_is_open())
        return;
    for (int i = 0; i < answers_kept_count; i++)
        storage_record("%s", answers_kept[i]);
    answers_unrecorded = false;
}

// A line of the report: on the console, and kept for the logs.
static void answers_say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void answers_say(const char *fmt, ...)
{
    char text[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    console_log("%s", text);
    if (answers_kept_count < (int)(sizeof answers_kept / sizeof answers_kept[0]))
        snprintf(answers_kept[answers_kept_count++], sizeof answers_kept[0], "%s", text);
}

void logctl_answers_report(void)
{
    int32_t rejected = 0, answered = 0;
    answers_kept_count = 0;
    // Into the activity log only when a base directory is held (a start or
    // a return), never into a stray file beside us.
    answers_unlogged = log_base_fd >= 0;
    answers_unrecorded = true;
    for (int32_t i = 0; i < answers_count; i++) {
        rejected += answers[i].outcome > ANSWER_OK;
        answered += answers[i].outcome == ANSWER_OK;
    }
    snprintf(answers_summary, sizeof answers_summary,
             "configuration: %d requests, %d answered, %d rejected, %d unanswered", answers_sent,
             answered, rejected, answers_sent - answered - rejected);
    answers_say("%s", answers_summary);
    const char *unit = answers_script ? "line" : "byte";
    int32_t shown = 0;
    for (int32_t i = 0; i < answers_count && shown < 10; i++) {
        const struct answer_request *r = &answers[i];
        if (r->outcome <= ANSWER_OK)
            continue;
        answers_say("request at %s %d rejected: %s (0x%02x)", unit, r->where,
                    answers_kind(r->outcome), r->outcome);
        shown++;
    }
    if (rejected > shown)
        answers_say("%d more requests rejected", rejected - shown);
    logctl_answers_begin(answers_script);
}

const char *logctl_answers_line(void)
{
    return answers_summary;
}
