// The timeline as an SVG picture, written here without a library: plain
// elements (rect, line, polygon, text) that browsers and rsvg-convert render.
#include <errno.h>
#include <math.h>
#include <string.h>

#include <algorithm>

#include "diagcheck/timeline.h"

namespace {

// The margins leave a plot of 900 by 220 pixels: 1000 - 80 - 20 across and 380 - 70 - 90 down. The
// title, verdict and reset labels use the space above it, the time labels and two legend rows the
// space below.
const double WIDTH = 1000, HEIGHT = 380;
const double LEFT = 80, RIGHT = 20, TOP = 70, BOTTOM = 90;
const double SEPARATOR = 24;      // between two segments: a modem reset
const double MIN_SEGMENT = 40;    // pixels, however short the segment
const size_t FILE_LABELS_MAX = 12;

// The length of the UTF-8 character at `at` that XML allows, 0 for a byte
// that begins none: a file name is bytes, whatever the picture's encoding.
size_t xml_char(const std::string &text, size_t at)
{
    unsigned char c = static_cast<unsigned char>(text[at]);
    // C0 and C1 could only begin an overlong form, and F5 and up would pass U+10FFFF, so they
    // begin nothing here.
    size_t n = c < 0x80 ? 1 : c >= 0xC2 && c < 0xE0 ? 2 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xF0 && c < 0xF5 ? 4 : 0;
    if (n == 0 || at + n > text.size())
        return 0;
    uint32_t code = n == 1 ? c : c & (0x7F >> n);
    for (size_t i = 1; i < n; i++) {
        unsigned char more = static_cast<unsigned char>(text[at + i]);
        if ((more & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (more & 0x3F);
    }
    // The smallest code each length may carry, indexed by n. It turns down overlong forms: E0 80
    // 80 decodes to 0, below 0x800.
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    bool allowed = code >= least[n] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF) &&
                   code != 0xFFFE && code != 0xFFFF && (code >= 0x20 || code == '\t');
    return allowed ? n : 0;
}

// Makes text that can stand in an element or a quoted attribute. Valid characters are copied
// whole, a stray byte from 0x80 up becomes a visible \xNN, and characters below 0x20 other than
// tab are dropped, newline included. A lone E9 before a dot is no UTF-8 character, so it comes out
// as \xE9.
std::string xml(const std::string &text)
{
    std::string out;
    for (size_t at = 0; at < text.size();) {
        char c = text[at];
        size_t n = xml_char(text, at);
        if (c == '&' || c == '<' || c == '>' || c == '"') {
            out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : "&quot;";
        } else if (n) {
            out.append(text, at, n);
        } else if (static_cast<unsigned char>(c) >= 0x80) {
            // Shown as the name's byte, as ls -b would.
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
            out += hex;
        }
        at += n ? n : 1;
    }
    return out;
}

std::string num(double v)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// Modem time as H:MM:SS, or M:SS.s under an hour.
std::string clock_text(double s)
{
    char buf[32];
    // From an hour up the fraction is dropped: 3725.8 gives 1:02:05. Below that, whole / 60 * 60
    // is integer arithmetic that leaves the full minutes, so 75.5 gives 1:15.5.
    long whole = static_cast<long>(s);
    if (whole >= 3600)
        snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    else
        snprintf(buf, sizeof buf, "%ld:%04.1f", whole / 60, s - whole / 60 * 60);
    return buf;
}

std::string length_text(double s)
{
    char buf[32];
    if (s < 120)
        snprintf(buf, sizeof buf, "%.1f s", s);
    else if (s < 7200)
        snprintf(buf, sizeof buf, "%.1f min", s / 60);
    else
        snprintf(buf, sizeof buf, "%.1f h", s / 3600);
    return buf;
}

std::string rate_text(double bytes)
{
    char buf[32];
    if (bytes >= 1e6)
        snprintf(buf, sizeof buf, "%.1f MB/s", bytes / 1e6);
    else if (bytes >= 1e3)
        snprintf(buf, sizeof buf, "%.0f kB/s", bytes / 1e3);
    else
        snprintf(buf, sizeof buf, "%.0f B/s", bytes);
    return buf;
}

// A round step for about `count` ticks up to `top`.
double nice_step(double top, int count)
{
    // Needs `top` above 0 for the logarithm. For 1050 and 4 ticks, raw is 262.5 and power 100; 1
    // and 2 times power are too small, so the step is 500.
    double raw = top / count, power = pow(10, floor(log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (raw <= m * power)
            return m * power;
    return 10 * power;
}

// Filled once by make_layout and then read by the functions that draw in the plot, so bars, ticks
// and marks line up. The vectors run parallel, one entry for each segment in timeline order.
struct layout {
    std::vector<double> x0, w, length;  // per segment: left edge, width, seconds shown
    double plot_w, plot_h, y0;
    double top_rate;
    double separator;

    double x(size_t seg, double t) const
    {
        // Times outside the segment are held to its edges instead of running into its neighbour.
        // With x0 at 80, 900 pixels for 100 s and a left edge at 50 s, time 75 gives 0.25 and x
        // 305.
        double f = (t - x0_time[seg]) / length[seg];
        return x0[seg] + std::min(std::max(f, 0.0), 1.0) * w[seg];
    }
    // SVG's y grows downwards: rate 0 is at y0 (290) and top_rate at the plot's top (70).
    double y(double rate) const { return y0 - rate / top_rate * plot_h; }
    std::vector<double> x0_time;
};

layout make_layout(const timeline &t)
{
    layout l;
    l.plot_w = WIDTH - LEFT - RIGHT;
    l.plot_h = HEIGHT - TOP - BOTTOM;
    l.y0 = TOP + l.plot_h;
    size_t n = t.segments.size();
    // Many segments share the width: separators and the least width shrink.
    l.separator = n > 1 ? std::min(SEPARATOR, l.plot_w / n * 0.3) : SEPARATOR;
    // With 100 segments the separator is 2.7 pixels and the least width 4.5, so both still fit
    // into the 900.
    double least = n ? std::min(MIN_SEGMENT, l.plot_w / n * 0.5) : MIN_SEGMENT;
    double room = l.plot_w - l.separator * (n ? n - 1 : 0), total = 0;
    for (const tl_segment &s : t.segments) {
        // A segment shows its seconds whole, from its first to its last.
        double len = floor(s.end_s) - floor(s.start_s) + 1;
        // A segment from 10.7 s to 12.1 s gives 3, for the seconds 10, 11 and 12. The added 1
        // keeps the length above 0, and layout::x divides by it.
        l.length.push_back(len);
        l.x0_time.push_back(floor(s.start_s));
        total += len;
    }
    // Each segment its share of the time, none below `least` pixels.
    double fixed = 0, rest = total;
    // Sets aside the pixels and seconds of the segments that need the least width; the others
    // share what remains. For 990 s and 10 s in 876 pixels, the second would get 8.76, so it takes
    // 40 and the first 836. The test must match the one in the next loop, or the widths no longer
    // add up to the room.
    for (size_t i = 0; i < n; i++)
        if (l.length[i] / total * room < least) {
            fixed += least;
            rest -= l.length[i];
        }
    double x = LEFT;
    for (size_t i = 0; i < n; i++) {
        double w = l.length[i] / total * room < least ? least
                                                            : l.length[i] / std::max(rest, 1e-9) * (room - fixed);
        l.x0.push_back(x);
        l.w.push_back(w);
        x += w + l.separator;
    }
    // Starts at 1 so that a timeline without bytes still gives nice_step and layout::y a top above
    // 0.
    uint64_t most = 1;
    for (const tl_segment &s : t.segments)
        for (const tl_bin &b : s.bins)
            most = std::max(most, b.bytes);
    // Adds 5 percent of headroom, then rounds up to a whole step: a peak of 1000 bytes gives 1050,
    // a step of 500 and a top of 1500.
    double step = nice_step(most * 1.05, 4);
    l.top_rate = ceil(most * 1.05 / step) * step;
    return l;
}

void bars(FILE *out, const timeline &t, const layout &l)
{
    fprintf(out, "<g fill=\"#3b75af\">\n");
    for (size_t i = 0; i < t.segments.size(); i++) {
        // One column per pixel at most; a column shows its busiest second.
        size_t columns = static_cast<size_t>(std::max(1.0, std::min(floor(l.w[i]), l.length[i])));
        // (as many columns as seconds when there is room: a second each)
        double col_w = l.w[i] / columns;
        std::vector<uint64_t> top(columns, 0);
        for (const tl_bin &b : t.segments[i].bins) {
            // An hour on 900 pixels has 900 columns, so the second 7 s from the left edge falls
            // into column 1 (7 / 3600 * 900 = 1.75). The column takes the largest of its seconds,
            // not their sum, which keeps its height a rate per second.
            double f = (b.second - l.x0_time[i]) / l.length[i];
            size_t c = std::min(columns - 1, static_cast<size_t>(std::max(0.0, f * columns)));
            top[c] = std::max(top[c], b.bytes);
        }
        for (size_t c = 0; c < columns; c++) {
            if (!top[c])
                continue;
            double y = l.y(top[c]);
            // Columns wider than 3 pixels leave a pixel between them; very thin ones are drawn at
            // least 0.6 wide so that they stay visible.
            fprintf(out, "<rect x=\"%s\" y=\"%s\" width=\"%s\" height=\"%s\"/>\n", num(l.x0[i] + c * col_w).c_str(),
                    num(y).c_str(), num(std::max(col_w - (col_w > 3 ? 1 : 0), 0.6)).c_str(),
                    num(l.y0 - y).c_str());
        }
    }
    fprintf(out, "</g>\n");
}

void axes(FILE *out, const timeline &t, const layout &l)
{
    double step = nice_step(l.top_rate, 4);
    fprintf(out, "<g font-size=\"11\" fill=\"#444\">\n");
    // The half step of slack keeps rounding in the sum from losing the top line.
    for (double r = 0; r <= l.top_rate + step / 2; r += step) {
        double y = l.y(r);
        fprintf(out, "<line x1=\"%s\" y1=\"%s\" x2=\"%s\" y2=\"%s\" stroke=\"#ddd\"/>\n", num(LEFT).c_str(),
                num(y).c_str(), num(WIDTH - RIGHT).c_str(), num(y).c_str());
        fprintf(out, "<text x=\"%s\" y=\"%s\" text-anchor=\"end\">%s</text>\n", num(LEFT - 6).c_str(),
                num(y + 4).c_str(), xml(rate_text(r)).c_str());
    }
    // Ticks of every segment; each segment's first one is always labelled
    // (where the time restarts), the others where they leave room.
    struct tick_at {
        double x, s;
        bool first;
    };
    std::vector<tick_at> ticks;
    for (size_t i = 0; i < t.segments.size(); i++) {
        double len = l.length[i], tick = nice_step(len, std::max(1, static_cast<int>(l.w[i] / 110)));
        bool first = l.w[i] >= MIN_SEGMENT;  // too narrow a segment gets no label of its own
        // Starts at the first multiple of the tick at or after the left edge, so the labels are
        // round times: an edge at 130 s with a tick of 50 s begins at 150 s.
        for (double s = ceil(l.x0_time[i] / tick) * tick; s <= l.x0_time[i] + len + 1e-9; s += tick) {
            ticks.push_back({l.x(i, s), s, first});
            first = false;
        }
        fprintf(out, "<line x1=\"%s\" y1=\"%s\" x2=\"%s\" y2=\"%s\" stroke=\"#444\"/>\n", num(l.x0[i]).c_str(),
                num(l.y0).c_str(), num(l.x0[i] + l.w[i]).c_str(), num(l.y0).c_str());
    }
    const double room = 60;  // labels closer than this would run together
    double last_label = -1e9;
    for (size_t k = 0; k < ticks.size(); k++) {
        const tick_at &a = ticks[k];
        // Ticks run from left to right over all segments, so looking ahead up to 60 pixels finds a
        // following segment's first tick, and this one gives way to it. A tick passed over loses
        // its mark along with its label.
        bool crowds_next = false;
        for (size_t n = k + 1; n < ticks.size() && ticks[n].x - a.x < room; n++)
            crowds_next = crowds_next || ticks[n].first;
        if (!a.first && (a.x - last_label < room || crowds_next))
            continue;
        last_label = a.x;
        fprintf(out, "<line x1=\"%s\" y1=\"%s\" x2=\"%s\" y2=\"%s\" stroke=\"#444\"/>\n", num(a.x).c_str(),
                num(l.y0).c_str(), num(a.x).c_str(), num(l.y0 + 4).c_str());
        fprintf(out, "<text x=\"%s\" y=\"%s\" text-anchor=\"middle\">%s</text>\n", num(a.x).c_str(),
                num(l.y0 + 16).c_str(), xml(clock_text(a.s)).c_str());
    }
    fprintf(out, "<text x=\"%s\" y=\"%s\" text-anchor=\"middle\">modem time (h:mm:ss or m:ss since the modem's "
                 "start, from the frames' own time stamps)</text>\n",
            num(LEFT + l.plot_w / 2).c_str(), num(l.y0 + 34).c_str());
    fprintf(out, "<text transform=\"translate(14 %s) rotate(-90)\" text-anchor=\"middle\">bytes a second</text>\n",
            num(TOP + l.plot_h / 2).c_str());
    fprintf(out, "</g>\n");
}

void gaps(FILE *out, const timeline &t, const layout &l)
{
    double last_label = -1e9;  // a label only where it does not cover the last
    for (const tl_gap &g : t.gaps) {
        // Both ends lie in the same segment, as a gap never crosses a reset. The rectangle below
        // gets at least 2 pixels, so a gap shows even in a long capture.
        double a = l.x(g.segment, g.start_s), b = l.x(g.segment, g.start_s + g.length_s);
        fprintf(out, "<rect x=\"%s\" y=\"%s\" width=\"%s\" height=\"%s\" fill=\"#f2b8b5\" fill-opacity=\"0.6\"/>\n",
                num(a).c_str(), num(TOP).c_str(), num(std::max(b - a, 2.0)).c_str(), num(l.plot_h).c_str());
        if ((a + b) / 2 - last_label < 80)
            continue;
        last_label = (a + b) / 2;
        fprintf(out, "<text x=\"%s\" y=\"%s\" font-size=\"12\" fill=\"#a0201b\" text-anchor=\"middle\">gap %s</text>\n",
                num((a + b) / 2).c_str(), num(TOP + 14).c_str(), xml(length_text(g.length_s)).c_str());
    }
}

// `recorded` is the number of port events; above 0 it adds the note to each label, with no match
// between a reset and one event.
void resets(FILE *out, const timeline &t, const layout &l, size_t recorded)
{
    double last_label = -1e9;
    for (const tl_reset &r : t.resets) {
        // r.segment is the segment after the reset, so half a separator left of its edge is the
        // middle of the space between the two.
        double x = l.x0[r.segment] - l.separator / 2;
        fprintf(out, "<line x1=\"%s\" y1=\"%s\" x2=\"%s\" y2=\"%s\" stroke=\"#c0392b\" stroke-width=\"2\"/>\n",
                num(x).c_str(), num(TOP - 6).c_str(), num(x).c_str(), num(l.y0 + 4).c_str());
        if (x - last_label < 240)
            continue;
        last_label = x;
        // Near an edge the label runs inwards.
        const char *anchor = x > WIDTH - 140 ? "end" : x < 140 ? "start" : "middle";
        fprintf(out, "<text x=\"%s\" y=\"%s\" font-size=\"12\" fill=\"#c0392b\" text-anchor=\"%s\">"
                     "modem reset%s</text>\n",
                num(x).c_str(), num(TOP - 10).c_str(), anchor, recorded ? " (port lost in the record)" : "");
    }
}

void files(FILE *out, const timeline &t, const check_inputs &in, const layout &l)
{
    // t.files grows only as frames come in and can be shorter than the input list. The loop starts
    // at 1 because the first file has no boundary before it.
    size_t n = std::min(t.files.size(), in.files.size());
    for (size_t i = 1; i < n; i++) {
        const tl_file &f = t.files[i];
        if (!f.timed)
            continue;
        double x = l.x(f.first_segment, f.first_s);
        fprintf(out, "<line x1=\"%s\" y1=\"%s\" x2=\"%s\" y2=\"%s\" stroke=\"#777\" stroke-dasharray=\"4 3\"/>\n",
                num(x).c_str(), num(TOP).c_str(), num(x).c_str(), num(l.y0).c_str());
        if (n <= FILE_LABELS_MAX)
            fprintf(out, "<text x=\"%s\" y=\"%s\" font-size=\"10\" fill=\"#555\">file %zu</text>\n",
                    num(x + 3).c_str(), num(TOP + 28).c_str(), i + 1);
    }
}

// A loss line names the file it happened in: its mark goes at that file's
// last record; one naming no file of the log goes at the end.
void losses(FILE *out, const timeline &t, const check_inputs &in, const layout &l)
{
    for (const std::string &line : in.losses) {
        double x = l.x0.empty() ? LEFT : l.x0.back() + l.w.back();
        // Each timed file whose name the line contains sets x again, so the last match wins.
        for (size_t i = 0; i < in.files.size() && i < t.files.size(); i++) {
            // Without a slash rfind gives npos, and npos + 1 is 0, so the whole name is kept.
            std::string name = in.files[i].substr(in.files[i].rfind('/') + 1);
            if (t.files[i].timed && line.find(name) != std::string::npos)
                x = l.x(t.files[i].last_segment, t.files[i].last_s);
        }
        fprintf(out, "<polygon points=\"%s,%s %s,%s %s,%s\" fill=\"#e67e22\"/>\n", num(x).c_str(), num(TOP + 10).c_str(),
                num(x - 6).c_str(), num(TOP).c_str(), num(x + 6).c_str(), num(TOP).c_str());
        fprintf(out, "<text x=\"%s\" y=\"%s\" font-size=\"11\" fill=\"#b35900\">loss</text>\n", num(x + 7).c_str(),
                num(TOP + 10).c_str());
    }
}

// `y` is the baseline of the first row; the second is 16 lower. The counts of gaps, resets and
// losses are full totals, so they can exceed what is drawn.
void legend(FILE *out, const timeline &t, const check_inputs &in, double y)
{
    fprintf(out, "<g font-size=\"11\" fill=\"#333\">\n");
    fprintf(out, "<rect x=\"%s\" y=\"%s\" width=\"12\" height=\"10\" fill=\"#3b75af\"/>", num(LEFT).c_str(), num(y - 9).c_str());
    fprintf(out, "<text x=\"%s\" y=\"%s\">bytes in a second of modem time (a column: its busiest second)</text>\n",
            num(LEFT + 16).c_str(), num(y).c_str());
    fprintf(out, "<rect x=\"%s\" y=\"%s\" width=\"12\" height=\"10\" fill=\"#f2b8b5\"/>", num(LEFT + 400).c_str(),
            num(y - 9).c_str());
    fprintf(out, "<text x=\"%s\" y=\"%s\">gap: no frame for more than %.0f s (%llu)</text>\n", num(LEFT + 416).c_str(),
            num(y).c_str(), t.gap_s, static_cast<unsigned long long>(t.gaps.size() + t.more_gaps));
    fprintf(out, "<line x1=\"%s\" y1=\"%s\" x2=\"%s\" y2=\"%s\" stroke=\"#c0392b\" stroke-width=\"2\"/>",
            num(LEFT + 660).c_str(), num(y - 10).c_str(), num(LEFT + 660).c_str(), num(y + 1).c_str());
    fprintf(out, "<text x=\"%s\" y=\"%s\">reset: time restarts (%llu)</text>\n", num(LEFT + 666).c_str(),
            num(y).c_str(), static_cast<unsigned long long>(t.resets.size() + t.more_resets));
    y += 16;
    fprintf(out, "<line x1=\"%s\" y1=\"%s\" x2=\"%s\" y2=\"%s\" stroke=\"#777\" stroke-dasharray=\"4 3\"/>",
            num(LEFT + 6).c_str(), num(y - 10).c_str(), num(LEFT + 6).c_str(), num(y + 1).c_str());
    fprintf(out, "<text x=\"%s\" y=\"%s\">file boundary (%zu files)</text>\n", num(LEFT + 16).c_str(), num(y).c_str(),
            in.files.size());
    fprintf(out, "<polygon points=\"%s,%s %s,%s %s,%s\" fill=\"#e67e22\"/>", num(LEFT + 406).c_str(), num(y).c_str(),
            num(LEFT + 400).c_str(), num(y - 10).c_str(), num(LEFT + 412).c_str(), num(y - 10).c_str());
    fprintf(out, "<text x=\"%s\" y=\"%s\">loss the capture recorded (%llu)</text>\n", num(LEFT + 416).c_str(),
            num(y).c_str(), static_cast<unsigned long long>(in.loss_count));
    fprintf(out, "<text x=\"%s\" y=\"%s\">port lost or back in the record: %zu</text>\n", num(LEFT + 660).c_str(),
            num(y).c_str(), in.port_events.size());
    fprintf(out, "</g>\n");
}

}  // namespace

bool timeline_svg(const std::string &path, const timeline &t, const check_inputs &in, const std::string &title,
                  const std::string &verdict, std::string &error)
{
    FILE *out = fopen(path.c_str(), "we");
    if (!out) {
        error = "cannot write " + path + ": " + strerror(errno) + " (errno " + std::to_string(errno) + ")";
        return false;
    }
    layout l = make_layout(t);
    fprintf(out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    fprintf(out, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                 "font-family=\"DejaVu Sans, Arial, Helvetica, sans-serif\">\n",
            WIDTH, HEIGHT, WIDTH, HEIGHT);
    fprintf(out, "<title>%s</title>\n", xml(title).c_str());
    fprintf(out, "<rect x=\"0\" y=\"0\" width=\"%.0f\" height=\"%.0f\" fill=\"#ffffff\"/>\n", WIDTH, HEIGHT);
    fprintf(out, "<text x=\"%s\" y=\"20\" font-size=\"15\" font-weight=\"bold\" fill=\"#222\">%s</text>\n",
            num(LEFT).c_str(), xml(title).c_str());
    // Cut before escaping, so no entity is split. The limit counts bytes: a UTF-8 character cut in
    // half shows as \xNN.
    fprintf(out, "<text x=\"%s\" y=\"38\" font-size=\"11\" fill=\"#444\">%s</text>\n", num(LEFT).c_str(),
            xml(verdict.size() > 150 ? verdict.substr(0, 147) + "..." : verdict).c_str());
    // An empty timeline still gets its axes and legend; the loops over segments, gaps and resets
    // have nothing to draw.
    if (t.segments.empty())
        fprintf(out, "<text x=\"%s\" y=\"%s\" font-size=\"14\" fill=\"#a0201b\">no log record with a time stamp</text>\n",
                num(LEFT + 20).c_str(), num(TOP + 40).c_str());
    // SVG paints in document order: gaps lie under the bars, and the file, reset and loss marks on
    // top.
    axes(out, t, l);
    gaps(out, t, l);
    bars(out, t, l);
    files(out, t, in, l);
    resets(out, t, l, in.port_events.size());
    losses(out, t, in, l);
    legend(out, t, in, HEIGHT - 28);
    fprintf(out, "</svg>\n");
    // The first failure's errno: a close after a failed flush says nothing new.
    bool ok = fflush(out) == 0 && !ferror(out);
    int err = ok ? 0 : errno;
    // fclose runs in either case to release the stream, and its own error counts only if none came
    // before. errno was read above because this call may change it. After a failure the partial
    // file stays at `path`.
    if (fclose(out) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok)
        error = "cannot write " + path + ": " + strerror(err) + " (errno " + std::to_string(err) + ")";
    return ok;
}
