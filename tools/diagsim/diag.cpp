/*
 * Sets up the diagnostic side, then turns received bytes into counted, recorded and answered
 * frames. diag_read gathers bytes in `d.frame` until the flag 0x7E, and take_frame decodes them. A
 * good request that is not rejected may start or stop the stream through `phase`. Answers are only
 * queued in `replies` with a due time, and diag_tick has to run for anything to be sent. diag_init
 * comes first, as the rest relies on the options pointer it stores.
 */
#include "diagsim/diag.h"

#include <errno.h>
#include <string.h>

#include "diagsim/say.h"
#include "hdlc/hdlc.h"

// Null means either no path or a failed open, so the caller has to look at the path as well to
// tell them apart. The "e" in the mode closes the file on exec.
static FILE *open_out(const std::string &path)
{
    if (path.empty())
        return nullptr;
    FILE *f = fopen(path.c_str(), "we");
    if (!f)
        fprintf(stderr, "diagsim: cannot create %s: %s\n", path.c_str(), strerror(errno));
    return f;
}

bool diag_init(diag_side &d, const sim_options &opt, uint64_t now)
{
    // Only the address is kept: the options must outlive `d`.
    d.opt = &opt;
    d.start_ms = now;
    stream_init(d.gen, opt.seed);
    d.gen.clock = opt.clock;
    d.clock_now = now;
    d.record = open_out(opt.record);
    d.copy = open_out(opt.copy);
    d.copy_all = open_out(opt.copy_all);
    // Files already open stay in `d` on failure; main calls diag_finish in that case too.
    if ((!opt.record.empty() && !d.record) || (!opt.copy.empty() && !d.copy) ||
        (!opt.copy_all.empty() && !d.copy_all))
        return false;
    // setvbuf has to come before the first write to the file. The big buffer is flushed by main's
    // wait_for_work before each wait.
    for (FILE *f : {d.copy, d.copy_all})
        if (f)
            setvbuf(f, nullptr, _IOFBF, 1 << 20);
    if (!pty_open(d.pty, opt.link))
        return false;
    d.present = true;
    d.appeared_ms = now;
    say("diag %s", d.pty.path.c_str());
    return true;
}

static uint32_t le32(const std::vector<uint8_t> &p, size_t at)
{
    // The top byte is cast before its shift, as 0x80 << 24 does not fit an int. Bytes 01 00 00 80
    // give 0x80000001. The caller makes sure that at + 4 bytes exist.
    return p[at] | p[at + 1] << 8 | p[at + 2] << 16 | static_cast<uint32_t>(p[at + 3]) << 24;
}

// Event reports off, log records off, all message masks off.
static bool is_off_request(const std::vector<uint8_t> &p)
{
    if (p.size() >= 2 && p[0] == 0x60)
        return p[1] == 0;
    // The four bytes from offset 4 must all be zero: 73 00 00 00 03 00 00 00 reads as 3 and is no
    // off request.
    if (p.size() >= 8 && p[0] == 0x73)
        return le32(p, 4) == 0;
    if (p.size() >= 8 && p[0] == 0x7D && p[1] == 0x05)
        return le32(p, 4) == 0;
    return false;
}

// The subsystem command that closes the stop sequence switches nothing on.
static bool is_stop_dispatch(const std::vector<uint8_t> &p)
{
    static const uint8_t cmd[] = {0x4B, 0x04, 0x0E, 0x00};
    return p.size() == 4 && memcmp(p.data(), cmd, 4) == 0;
}

static void control_stream(diag_side &d, const std::vector<uint8_t> &payload, uint64_t now)
{
    if (is_off_request(payload)) {
        diag_stream_off(d);
    } else if (d.phase == STREAM_OFF && !is_stop_dispatch(payload)) {
        d.phase = STREAM_ARMED;
        d.phase_ms = now + d.opt->stream_delay_ms;
    }
}

static const char *status_word(hdlc_status s)
{
    switch (s) {
    case HDLC_OK: return "ok";
    case HDLC_SHORT: return "short";
    case HDLC_BAD_FCS: return "bad_fcs";
    default: return "bad_escape";
    }
}

static void record_frame(diag_side &d, hdlc_status s, const std::vector<uint8_t> &raw, uint64_t now)
{
    if (!d.record)
        return;
    // Times count from diag_init, and `raw` still has its closing flag: a lone flag after 12 ms is
    // recorded as "12 short 7e".
    fprintf(d.record, "%llu %s", static_cast<unsigned long long>(now - d.start_ms), status_word(s));
    for (uint8_t b : raw)
        fprintf(d.record, " %02x", b);
    fputc('\n', d.record);
    fflush(d.record);
}

// The error answer --reject chose for the good request just counted, or 0.
static uint8_t reject_code(const diag_side &d)
{
    // If the same N was given twice, the first entry wins. 0 can stand for "none" because
    // parse_reject stores only codes from 0x13 to 0x15.
    for (const auto &r : d.opt->rejects)
        if (r.first == d.good)
            return r.second;
    return 0;
}

// A good request is echoed, or rejected with its error code and the request;
// anything else gets "bad packet" (0x13) followed by the bytes as they came.
// A lone flag is idle fill and gets nothing.
static void answer(diag_side &d, hdlc_status s, const std::vector<uint8_t> &payload, uint8_t reject,
                   uint64_t now)
{
    if (d.opt->no_reply || (s != HDLC_OK && d.frame.size() == 1))
        return;
    std::vector<uint8_t> body;
    if (s == HDLC_OK && reject) {
        body.push_back(reject);
        body.insert(body.end(), payload.begin(), payload.end());
    } else if (s == HDLC_OK) {
        body = payload;
    } else {
        body.push_back(0x13);
        body.insert(body.end(), d.frame.begin(), d.frame.end() - 1);
    }
    timed_bytes r{now + d.opt->reply_delay_ms, {}};
    hdlc_encode(body.data(), body.size(), r.bytes);
    d.replies.push_back(std::move(r));
}

static void take_frame(diag_side &d, uint64_t now)
{
    std::vector<uint8_t> payload;
    hdlc_status s = HDLC_SHORT;
    // A lone flag skips the decoder and stays HDLC_SHORT, which counts as bad.
    if (d.frame.size() > 1)
        s = hdlc_decode(d.frame.data(), d.frame.size() - 1, payload);
    d.frames++;
    d.copying_all = true;
    if (s != HDLC_OK)
        d.bad++;
    record_frame(d, s, d.frame, now);
    uint8_t reject = 0;
    if (s == HDLC_OK) {
        // Counted before the lookup, so that the first good request is number 1 as in --reject.
        d.good++;
        reject = reject_code(d);
    }
    if (s == HDLC_OK && !reject)
        control_stream(d, payload, now);
    answer(d, s, payload, reject, now);
    d.frame.clear();
}

bool diag_reads(const diag_side &d)
{
    // With N = 0 this is false from the start, and not one byte is read.
    return !d.opt->stops_reading || d.frames < d.opt->no_read_after;
}

// With --no-read-after, the bytes that came in the same read as the last
// frame taken are dropped.
void diag_read(diag_side &d, uint64_t now)
{
    if (!diag_reads(d))
        return;
    pty_read_all(d.pty, [&](const char *buf, size_t n) {
        // Checked again for each byte, because take_frame raises `frames` and may reach the limit
        // in the middle of a buffer.
        for (size_t i = 0; i < n && diag_reads(d); i++) {
            d.frame.push_back(static_cast<uint8_t>(buf[i]));
            if (d.frame.back() == 0x7E)
                take_frame(d, now);
        }
        return diag_reads(d);
    });
}

void diag_finish(diag_side &d)
{
    pty_close(d.pty);
    if (d.record)
        fclose(d.record);
    for (FILE *f : {d.copy, d.copy_all})
        if (f)
            fclose(f);
    d.record = d.copy = d.copy_all = nullptr;
}
