// What the modem answered to the requests of a configuration playback: each
// request is matched with a later frame that carries its command code (an
// answer) or an error answer that echoes it (a rejection).
#pragma once

#include <stddef.h>
#include <stdint.h>

// How long, in milliseconds, a playback waits at its end for the answers
// still missing (1000; tests that answer nothing make it 0).
extern int logctl_answer_wait_ms;

// Begins the count of one playback. `script`: requests are placed by the line
// of their "pkt req", else by the offset of their first byte in the file.
void logctl_answers_begin(bool script);

// A request went out: `where` places it (see above), `hex` is its text.
void logctl_answers_sent(int32_t where, const char *hex);

// Bytes the port delivered during the playback, in the order read.
void logctl_answers_read(const unsigned char *bytes, size_t len);

// Requests sent that have neither been answered nor rejected yet.
int32_t logctl_answers_open(void);

// Prints the configuration line and one line per rejected request (the first
// ten, then a count of the rest) on the console, keeps them for
// logctl_answers_to_logs, and forgets the requests. It touches no storage: it
// runs while the modem streams and nothing else reads the port.
void logctl_answers_report(void);

// Writes the last report's lines into the activity log (when a base directory
// was held at the report) and into the log's own record (once it is open);
// later calls do nothing. Log control's, once the reader has the port.
void logctl_answers_to_logs(void);

// The configuration line of the last playback ("configuration: N requests,
// A answered, R rejected, U unanswered"); empty before the first. Main thread.
const char *logctl_answers_line(void);
