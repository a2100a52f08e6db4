/*
 * Builds the timeline while a capture is being checked, then prints it as JSON or text.
 * timeline_attach hooks on_frame into a check_state, and each call updates one timeline in place:
 * it reads the frame's time stamp, opens a segment or notes a gap or reset, and adds the bytes to
 * a one-second bin. The printing functions only read that result, so they belong after the last
 * frame. File numbers in the timeline are indexes into check_inputs::files, so both must describe
 * the same inputs.
 */
#include "diagcheck/timeline.h"

#include <inttypes.h>

#include <algorithm>

#include "diagcheck/report.h"

// Log record: cmd, pending, length (2), then the log header: length (2),
// log code (2), time stamp (8); all little-endian.
enum { LOG_STAMP_AT = 8, LOG_STAMP_END = 16 };

bool timeline_stamp(const uint8_t *payload, size_t size, double &seconds)
{
    if (size < LOG_STAMP_END || payload[0] != 0x10)
        return false;
    // Starting at the highest byte reads the little-endian stamp correctly on any host. After the
    // shift by 16, a count of 800 becomes 1.0 s.
    uint64_t raw = 0;
    for (int i = 7; i >= 0; i--)
        raw = raw << 8 | payload[LOG_STAMP_AT + i];
    seconds = static_cast<double>(raw >> 16) * 0.00125;
    return true;
}

static void add_bytes(tl_segment &seg, double at_s, uint64_t bytes)
{
    uint64_t second = static_cast<uint64_t>(std::max(at_s, 0.0));
    // Bins are added only at the end, which keeps them rising, and a second without frames gets
    // none. With 12 as the last bin, time 11.6 adds to 12, while 15.2 opens 15 and skips 13 and
    // 14.
    if (seg.bins.empty() || seg.bins.back().second < second)
        seg.bins.push_back({second, 0});
    // A record a little out of order counts in the current second.
    seg.bins.back().bytes += bytes;
    seg.bytes += bytes;
}

// Needs at least one segment, since the index comes from the last one. A file's first timed record
// fixes its first place; every timed record moves its last place on.
static void note_file(timeline &t, size_t file, double at_s)
{
    if (t.files.size() <= file)
        t.files.resize(file + 1);
    tl_file &f = t.files[file];
    size_t seg = t.segments.size() - 1;
    if (!f.timed) {
        f.timed = true;
        f.first_segment = seg;
        f.first_s = at_s;
    }
    f.last_segment = seg;
    f.last_s = at_s;
}

static void on_frame(void *context, const check_frame &f)
{
    timeline &t = *static_cast<timeline *>(context);
    double at_s = 0;
    bool timed = f.good && timeline_stamp(f.payload, f.size, at_s);
    if (t.files.size() <= f.at.file)
        t.files.resize(f.at.file + 1);
    // An untimed frame has no place of its own: it counts at the latest time of the current
    // segment, or waits in the untimed totals until the first time stamp.
    if (!timed) {
        if (t.segments.empty()) {
            t.untimed_bytes += f.wire;
            t.untimed_frames++;
        } else {
            tl_segment &seg = t.segments.back();
            add_bytes(seg, seg.end_s, f.wire);
            seg.frames++;
        }
        return;
    }
    t.timed_records++;
    if (t.segments.empty()) {
        t.segments.push_back({});
        t.segments.back().start_s = t.segments.back().end_s = at_s;
        // The frames before the first time stamp count in its second, and
        // stay counted apart as well.
        t.segments.back().frames = t.untimed_frames;
        add_bytes(t.segments.back(), at_s, t.untimed_bytes);
    } else {
        tl_segment &seg = t.segments.back();
        // Once the list is full, a step back no longer opens a segment. Its time is replaced by
        // end_s, so its bytes go to the current second.
        if (at_s < seg.end_s - TIMELINE_BACK_S && t.resets.size() >= TIMELINE_KEPT) {
            t.more_resets++;
            at_s = seg.end_s;  // counted in the current second
        } else if (at_s < seg.end_s - TIMELINE_BACK_S) {
            // Must come before the push: the size is then the new segment's index, and seg still
            // refers to the old one. With end_s at 100, a record at 99.2 stays in the segment and
            // one at 98.5 starts the next.
            t.resets.push_back({t.segments.size(), seg.end_s, at_s, f.at});
            t.segments.push_back({});
            t.segments.back().start_s = t.segments.back().end_s = at_s;
        } else if (at_s > seg.end_s + t.gap_s) {
            // A gap stays inside its segment. With a threshold of 5 s and end_s at 10, a record at
            // 15.0 makes no gap and one at 17.0 makes a gap of 7 s.
            if (t.gaps.size() < TIMELINE_KEPT)
                t.gaps.push_back({t.segments.size() - 1, seg.end_s, at_s - seg.end_s, f.at});
            else
                t.more_gaps++;
        }
    }
    // Fetched again because a push may have moved the segments. The maximum keeps end_s from
    // falling when a record is a little out of order.
    tl_segment &seg = t.segments.back();
    seg.end_s = std::max(seg.end_s, at_s);
    seg.frames++;
    add_bytes(seg, at_s, f.wire);
    note_file(t, f.at.file, seg.end_s);
}

// The state keeps a plain pointer to `t`, so `t` must stay alive and in place until the last frame
// is fed.
void timeline_attach(timeline &t, check_state &s)
{
    s.on_frame = on_frame;
    s.on_frame_context = &t;
}

// Gives two members without braces, for the caller to put inside its own object. A file number
// outside the list gives an empty name.
static std::string place_json(const check_inputs &in, check_place at)
{
    std::string file = at.file < in.files.size() ? in.files[at.file] : "";
    return "\"file\": " + json_string(file) + ", \"offset\": " + std::to_string(at.offset);
}

static void json_lines(FILE *out, const char *key, const std::vector<std::string> &lines, bool last)
{
    fprintf(out, "  \"%s\": [", key);
    for (size_t i = 0; i < lines.size(); i++)
        fprintf(out, "%s\n    %s", i ? "," : "", json_string(lines[i]).c_str());
    fprintf(out, "%s]%s\n", lines.empty() ? "" : "\n  ", last ? "" : ",");
}

static uint64_t peak(const tl_segment &seg)
{
    uint64_t most = 0;
    for (const tl_bin &b : seg.bins)
        most = std::max(most, b.bytes);
    return most;
}

void timeline_json(FILE *out, const timeline &t, const check_inputs &in, const std::string &verdict)
{
    fprintf(out, "{\n  \"check\": %s,\n  \"gap_threshold_s\": %.3f,\n", json_string(verdict).c_str(), t.gap_s);
    fprintf(out, "  \"timed_records\": %" PRIu64 ",\n  \"untimed_bytes\": %" PRIu64 ",\n", t.timed_records,
            t.untimed_bytes);
    fprintf(out, "  \"segments\": [");
    for (size_t i = 0; i < t.segments.size(); i++) {
        const tl_segment &s = t.segments[i];
        fprintf(out, "%s\n    {\"start_s\": %.3f, \"end_s\": %.3f, \"length_s\": %.3f, \"bytes\": %" PRIu64
                ", \"frames\": %" PRIu64 ", \"peak_bytes_per_s\": %" PRIu64 ",\n     \"bytes_per_second\": [",
                i ? "," : "", s.start_s, s.end_s, s.end_s - s.start_s, s.bytes, s.frames, peak(s));
        for (size_t b = 0; b < s.bins.size(); b++)
            fprintf(out, "%s[%" PRIu64 ", %" PRIu64 "]", b ? ", " : "", s.bins[b].second, s.bins[b].bytes);
        fprintf(out, "]}");
    }
    fprintf(out, "%s],\n  \"gaps\": [", t.segments.empty() ? "" : "\n  ");
    for (size_t i = 0; i < t.gaps.size(); i++) {
        const tl_gap &g = t.gaps[i];
        fprintf(out, "%s\n    {\"segment\": %zu, \"start_s\": %.3f, \"length_s\": %.3f, \"end_s\": %.3f, %s}",
                i ? "," : "", g.segment, g.start_s, g.length_s, g.start_s + g.length_s,
                place_json(in, g.at).c_str());
    }
    fprintf(out, "%s],\n  \"more_gaps\": %" PRIu64 ",\n  \"resets\": [", t.gaps.empty() ? "" : "\n  ", t.more_gaps);
    for (size_t i = 0; i < t.resets.size(); i++) {
        const tl_reset &r = t.resets[i];
        fprintf(out, "%s\n    {\"segment\": %zu, \"before_s\": %.3f, \"after_s\": %.3f, %s}", i ? "," : "",
                r.segment, r.before_s, r.after_s, place_json(in, r.at).c_str());
    }
    fprintf(out, "%s],\n  \"more_resets\": %" PRIu64 ",\n  \"files\": [", t.resets.empty() ? "" : "\n  ",
            t.more_resets);
    // Goes by the input list, not t.files, so an input that gave no frame is still listed, with a
    // null first_segment.
    for (size_t i = 0; i < in.files.size(); i++) {
        tl_file f = i < t.files.size() ? t.files[i] : tl_file();
        fprintf(out, "%s\n    {\"file\": %s", i ? "," : "", json_string(in.files[i]).c_str());
        if (f.timed)
            fprintf(out, ", \"first_segment\": %zu, \"first_s\": %.3f, \"last_segment\": %zu, \"last_s\": %.3f}",
                    f.first_segment, f.first_s, f.last_segment, f.last_s);
        else
            fprintf(out, ", \"first_segment\": null}");
    }
    fprintf(out, "%s],\n", in.files.empty() ? "" : "\n  ");
    json_lines(out, "recorded_port_events", in.port_events, false);
    json_lines(out, "recorded_losses", in.losses, false);
    // loss_count must not be below the number of lines kept, or the unsigned difference wraps.
    fprintf(out, "  \"more_recorded_losses\": %" PRIu64 "\n}\n", in.loss_count - in.losses.size());
}

void timeline_text(FILE *out, const timeline &t, const check_inputs &in)
{
    uint64_t gaps = t.gaps.size() + t.more_gaps, resets = t.resets.size() + t.more_resets;
    fprintf(out, "modem time: %zu %s, %" PRIu64 " %s of more than %.0f s, %" PRIu64 " %s\n", t.segments.size(),
            t.segments.size() == 1 ? "segment" : "segments", gaps, gaps == 1 ? "gap" : "gaps", t.gap_s, resets,
            resets == 1 ? "reset (time restarts)" : "resets (time restarts)");
    if (t.more_gaps || t.more_resets)
        fprintf(out, "  (the first %zu of each listed and drawn: so many look like time stamps that are no modem's)\n",
                TIMELINE_KEPT);
    // Segments are numbered from 1 in this text and from 0 in the JSON.
    for (size_t i = 0; i < t.segments.size(); i++) {
        const tl_segment &s = t.segments[i];
        fprintf(out, "  segment %zu: %.3f s to %.3f s, %" PRIu64 " bytes, %" PRIu64 " frames\n", i + 1, s.start_s,
                s.end_s, s.bytes, s.frames);
    }
    for (const tl_gap &g : t.gaps)
        fprintf(out, "  gap of %.3f s at %.3f s (segment %zu), before %s offset %" PRIu64 "\n", g.length_s,
                g.start_s, g.segment + 1, in.files[g.at.file].c_str(), g.at.offset);
    for (const tl_reset &r : t.resets)
        fprintf(out, "  reset: time goes from %.3f s back to %.3f s, at %s offset %" PRIu64 "\n", r.before_s,
                r.after_s, in.files[r.at.file].c_str(), r.at.offset);
    if (!in.port_events.empty())
        fprintf(out, "  the log's record: %zu port lost or reconnected lines\n", in.port_events.size());
}
