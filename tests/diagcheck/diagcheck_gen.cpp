/*
 * Builds pseudo-random packets, frames them with hdlc_encode and lays them end to end in one byte
 * vector. All draws come from a single gen_state, so the same seed and the same calls give the
 * same bytes, and an added or moved draw changes everything after it. gen_append notes each
 * frame's offsets, which gen_plain_byte later uses to choose a byte to damage.
 */
#include "diagcheck_gen.h"

#include "hdlc/hdlc.h"

// A few log codes, the first ones far more often than the last.
static const uint16_t LOG_CODES[] = {0xB0C0, 0xB0E2, 0xB0E3, 0x1375, 0xB193, 0xB821,
                                     0x1544, 0xB0EC, 0x11EB, 0xB17F, 0x1069, 0xB063};
static const size_t LOG_CODE_COUNT = sizeof LOG_CODES / sizeof LOG_CODES[0];

void gen_seed(gen_state &g, uint64_t seed)
{
    g.state = seed;
}

uint64_t gen_next(gen_state &g)
{
    uint64_t z = (g.state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

static void put16(std::vector<uint8_t> &p, uint64_t v)
{
    p.push_back(v & 0xFF);
    p.push_back((v >> 8) & 0xFF);
}

static void put_random(gen_state &g, std::vector<uint8_t> &p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        p.push_back(gen_next(g) & 0xFF);
}

static uint16_t pick_log_code(gen_state &g)
{
    // The smaller of two even draws favours low indexes: of 144 pairs, 23 give index 0 and only
    // one gives index 11.
    size_t a = gen_next(g) % LOG_CODE_COUNT, b = gen_next(g) % LOG_CODE_COUNT;
    return LOG_CODES[a < b ? a : b];
}

// cmd, pending, length, then the log header (length, code, time stamp).
static void log_record(gen_state &g, std::vector<uint8_t> &p, uint16_t code)
{
    size_t body = gen_next(g) % 200;
    p = {0x10, 0x00};
    // 12 covers the length, code and time stamp, so an empty body still makes a 16 byte payload.
    put16(p, 12 + body);
    put16(p, 12 + body);
    put16(p, code);
    put_random(g, p, 8 + body);
}

static uint8_t pick_command(gen_state &g)
{
    static const uint8_t OTHERS[] = {0x60, 0x60, 0x79, 0x7D, 0x4B, 0x13, 0x14, 0x0C};
    uint64_t r = gen_next(g) % 16;
    return r < 8 ? 0x10 : OTHERS[r - 8];
}

void gen_append(gen_state &g, std::vector<uint8_t> &out, gen_frame &frame)
{
    std::vector<uint8_t> payload;
    frame.command = pick_command(g);
    frame.log_code = 0;
    if (frame.command == 0x10) {
        frame.log_code = pick_log_code(g);
        log_record(g, payload, frame.log_code);
    } else {
        payload = {frame.command};
        put_random(g, payload, 1 + gen_next(g) % 100);
    }
    frame.start = out.size();
    hdlc_encode(payload.data(), payload.size(), out);
    frame.end = out.size();
}

std::vector<uint8_t> gen_capture(uint64_t seed, size_t count, std::vector<gen_frame> &frames)
{
    gen_state g;
    gen_seed(g, seed);
    std::vector<uint8_t> out;
    frames.resize(count);
    for (gen_frame &f : frames)
        gen_append(g, out, f);
    return out;
}

static bool plain(uint8_t byte)
{
    return byte != 0x7D && byte != 0x7E;
}

uint64_t gen_plain_byte(const std::vector<uint8_t> &c, const gen_frame &f)
{
    // The byte before must be plain too, or this one could be the second half of an escape. 0x7C
    // and 0x7F are passed over because flipped they become 0x7D and 0x7E.
    for (uint64_t at = f.start + 2; at + 3 < f.end; at++)
        if (plain(c[at]) && plain(c[at] ^ 1) && plain(c[at - 1]))
            return at;
    return f.start;
}
