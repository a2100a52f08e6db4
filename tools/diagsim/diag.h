// The diagnostic interface: takes request frames, answers them, and sends
// the log stream while logging is on.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <vector>

#include "diagsim/options.h"
#include "diagsim/outq.h"
#include "diagsim/pty.h"
#include "diagsim/stream.h"

enum stream_phase {
    STREAM_OFF,    // no request yet, or switched off
    STREAM_ARMED,  // starts at `phase_ms`
    STREAM_ON,     // running since `phase_ms`
    STREAM_DONE,   // the total has gone out
};

struct timed_bytes {
    uint64_t due_ms;
    std::vector<uint8_t> bytes;
};

struct diag_side {
    const sim_options *opt = nullptr;
    uint64_t start_ms = 0;
    sim_pty pty;
    bool present = false;
    uint64_t appeared_ms = 0, vanished_ms = 0, vanishes = 0;
    uint64_t leaving_ms = 0;             // set: stream held, vanishing once read
    uint64_t quiet_since = 0;            // see pty_drained
    std::vector<uint8_t> frame;          // bytes received since the last flag
    std::vector<timed_bytes> replies;    // responses waiting for their delay
    out_queue out;
    stream_phase phase = STREAM_OFF;
    uint64_t phase_ms = 0;
    uint64_t rate_base = 0;              // `streamed` when the stream (re)started
    stream_gen gen{};
    uint64_t streamed = 0;               // stream bytes the master accepted
    uint64_t stream_dropped = 0;         // stream bytes a full master refused (--nonblock)
    uint64_t appear_streamed = 0;        // stream bytes sent or dropped since the last appearance
    uint64_t dropped = 0;                // all bytes a full master refused (--nonblock)
    uint64_t sent_replies = 0;           // bytes the master accepted since the first request,
    uint64_t sent_stream = 0;            // as replies and as stream: what copy_all holds
    FILE *record = nullptr;
    FILE *copy = nullptr;
    FILE *copy_all = nullptr;
    bool copying = false;                // the stream has begun on this pty: copy every byte
    bool copying_all = false;            // a request came (or the stream began) on this pty
    uint64_t frames = 0, bad = 0;
    uint64_t good = 0;                   // good requests taken, for --reject
    // --clock: where the modem's clock last started (stream bytes generated
    // and the wall clock then), and the gap added since.
    uint64_t clock_bytes = 0, clock_now = 0, clock_gap_ms = 0;
    bool gapped = false, reset = false;
};

// diag.cpp: set-up, received frames and their responses.
bool diag_init(diag_side &d, const sim_options &opt, uint64_t now);
void diag_read(diag_side &d, uint64_t now);
// False once --no-read-after's frames have been taken: the master is left
// unread, so that what the tool writes fills the pty.
bool diag_reads(const diag_side &d);
void diag_finish(diag_side &d);

// feed.cpp: everything written to the master, and the interface's lifecycle.
void diag_tick(diag_side &d, uint64_t now);
void diag_stream_on(diag_side &d, uint64_t now);
void diag_stream_off(diag_side &d);
uint64_t diag_wait_ms(const diag_side &d, uint64_t now, uint64_t limit);
bool diag_wants_output(const diag_side &d);
// Stream bytes generated and gone: taken by the master or dropped.
uint64_t diag_stream_out(const diag_side &d);
