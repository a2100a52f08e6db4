/*
 * Generates HDLC-framed log records, event reports and messages that repeat for the same seed.
 * stream_next advances the time stamp, builds and frames a random payload, and either keeps it or
 * takes it back and lets exact_record fill the room. The random choices all draw from g.state, so
 * adding, removing or reordering a draw changes the output that follows. stream_init has to run
 * first, because state and timestamp have no defaults.
 */
#include "diagsim/stream.h"

#include "hdlc/hdlc.h"

// Command, more-flag, outer length; item length, log code, time stamp.
enum { LOG_HEADER = 16, LOG_MIN_FRAMED = LOG_HEADER + 3 };

static const uint16_t log_codes[] = {
    0xB0C0, 0xB0E2, 0xB0E3, 0xB0EC, 0xB0ED, 0xB193, 0xB821, 0x4179, 0x412F, 0x1375,
};

static const char *const msg_formats[][2] = {
    {"rrc: state %d", "rrc.c"},
    {"mac: harq retx %d", "mac.c"},
    {"nas: emm timer %d expired", "nas_emm.c"},
};

static uint64_t next_random(stream_gen &g)
{
    uint64_t z = (g.state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void stream_init(stream_gen &g, uint64_t seed)
{
    g.state = seed;
    g.timestamp = 0x0001000000000000ull;
}

static void put_le(std::vector<uint8_t> &p, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; i++)
        p.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

static void put_random(stream_gen &g, std::vector<uint8_t> &p, size_t n, bool no_escapes)
{
    for (size_t i = 0; i < n; i++) {
        uint8_t b = static_cast<uint8_t>(next_random(g));
        // Flipping the low bit turns 0x7D into 0x7C and 0x7E into 0x7F, neither of which needs an
        // escape, so the body's framed size equals its length.
        if (no_escapes && (b == 0x7D || b == 0x7E))
            b ^= 0x01;
        p.push_back(b);
    }
}

static void log_record(stream_gen &g, uint16_t code, size_t body, bool no_escapes,
                       std::vector<uint8_t> &p)
{
    p.push_back(0x10);
    p.push_back(0x00);
    // Both lengths count the inner length field, the code and the time stamp (2 + 2 + 8 = 12) plus
    // the body: a body of 8 gives 20.
    put_le(p, LOG_HEADER - 4 + body, 2);
    put_le(p, LOG_HEADER - 4 + body, 2);
    put_le(p, code, 2);
    put_le(p, g.timestamp, 8);
    put_random(g, p, body, no_escapes);
}

static void event_report(stream_gen &g, std::vector<uint8_t> &p)
{
    size_t count = 1 + next_random(g) % 4;
    p.push_back(0x60);
    // An event takes 10 bytes, 2 for its id and 8 for its time stamp, so three events give a
    // length of 30.
    put_le(p, count * 10, 2);
    for (size_t i = 0; i < count; i++) {
        put_le(p, next_random(g) & 0x0FFF, 2);
        put_le(p, g.timestamp + i, 8);
    }
}

static void message(stream_gen &g, std::vector<uint8_t> &p)
{
    const char *const *fmt = msg_formats[next_random(g) % 3];
    p.push_back(0x79);
    p.push_back(0x00);  // time stamp type
    p.push_back(0x01);  // one argument
    p.push_back(0x00);  // dropped messages
    put_le(p, g.timestamp, 8);
    put_le(p, 100 + next_random(g) % 900, 2);  // line
    put_le(p, 5000 + next_random(g) % 8, 2);   // subsystem
    put_le(p, 1u << (next_random(g) % 5), 4);  // mask
    put_le(p, next_random(g) % 64, 4);         // the argument
    for (int s = 0; s < 2; s++)
        for (const char *c = fmt[s];; c++) {
            // The byte is pushed before the test for the end, so the terminating zero goes out too
            // and separates the two strings.
            p.push_back(static_cast<uint8_t>(*c));
            if (!*c)
                break;
        }
}

static void normal_payload(stream_gen &g, std::vector<uint8_t> &p)
{
    uint64_t pick = next_random(g) % 100;
    if (pick < 85) {
        // Mostly short records, some long ones.
        size_t body = 8 + next_random(g) % (pick < 40 ? 64 : 1200);
        log_record(g, log_codes[next_random(g) % 10], body, false, p);
    } else if (pick < 95) {
        event_report(g, p);
    } else {
        message(g, p);
    }
}

// A log record whose framed size is exactly `target`: the body holds no
// byte that needs escaping, and the body length and time stamp are nudged
// until the escapes of header and check sequence add up.
static void exact_record(stream_gen &g, uint64_t target, std::vector<uint8_t> &out)
{
    // The target must be at least LOG_MIN_FRAMED or this subtraction wraps; stream_next handles
    // smaller rooms before it gets here.
    size_t body = target - LOG_MIN_FRAMED;
    std::vector<uint8_t> p, framed;
    for (;;) {
        p.clear();
        framed.clear();
        log_record(g, log_codes[0], body, true, p);
        hdlc_encode(p.data(), p.size(), framed);
        if (framed.size() == target)
            break;
        // With a target of 30 the body starts at 11; if two escapes make the frame 32 bytes, the
        // body shrinks to 9. It stops at 0 instead of wrapping.
        if (framed.size() > target)
            body -= framed.size() - target < body ? framed.size() - target : body;
        else
            body += target - framed.size();
        // A new time stamp changes the header and check sequence, so their escapes can differ on
        // the next try even when the body is empty.
        g.timestamp++;
    }
    out.insert(out.end(), framed.begin(), framed.end());
}

void stream_next(stream_gen &g, uint64_t room, std::vector<uint8_t> &out)
{
    if (room == 0)
        return;
    uint64_t step = 1 + next_random(g) % 4096;
    if (g.clock)
        g.timestamp = (g.clock_ms * 4 / 5) << 16;
    else
        g.timestamp += step;
    if (room < LOG_MIN_FRAMED) {
        out.insert(out.end(), room, 0x7E);
        return;
    }
    std::vector<uint8_t> p;
    normal_payload(g, p);
    size_t start = out.size();
    hdlc_encode(p.data(), p.size(), out);
    uint64_t n = out.size() - start;
    // The frame stays if it fills the room or leaves at least 19 bytes for another record. In a
    // room of 100, sizes up to 81 and exactly 100 stay; a frame of 90 or 120 is replaced by one of
    // 100.
    if (n == room || n + LOG_MIN_FRAMED <= room)
        return;
    // Only the frame just added is cut off; whatever the caller already had in out stays.
    out.resize(start);
    exact_record(g, room, out);
}
