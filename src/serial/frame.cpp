#include "serial/frame.h"

#include <string.h>

struct serial_crc_table {
    uint16_t v[256];
};

// One step of the reflected polynomial per byte instead of per bit; made by
// the compiler, so that nothing runs before main and no guard is needed.
static constexpr serial_crc_table serial_crc_make(void)
{
    serial_crc_table t{};
    for (unsigned n = 0; n < 256; n++) {
        uint16_t crc = (uint16_t)n;
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0x8408) : (uint16_t)(crc >> 1);
        t.v[n] = crc;
    }
    return t;
}

static constexpr serial_crc_table serial_crc = serial_crc_make();

uint16_t serial_frame_crc_more(uint16_t crc, const uint8_t *data, size_t len)
{
    crc ^= 0xFFFF;
    for (size_t i = 0; i < len; i++)
        crc = (uint16_t)((crc >> 8) ^ serial_crc.v[(crc ^ data[i]) & 0xFF]);
    return (uint16_t)(crc ^ 0xFFFF);
}

uint16_t serial_frame_crc(const uint8_t *data, size_t len)
{
    return serial_frame_crc_more(0, data, len);
}

// Copies `n` bytes to `out` at `*len` when they fit. False when they do not.
static bool serial_frame_put(uint8_t *out, size_t room, size_t *len, const uint8_t *from, size_t n)
{
    if (n > room - *len)
        return false;
    memcpy(out + *len, from, n);
    *len += n;
    return true;
}

int serial_frame_decode(const uint8_t *raw, size_t raw_len, uint8_t *out, size_t room, size_t *len)
{
    *len = 0;
    const uint8_t *end = raw + raw_len;
    while (raw < end) {
        // Runs without an escape are copied whole.
        const uint8_t *esc = static_cast<const uint8_t *>(memchr(raw, 0x7D, (size_t)(end - raw)));
        if (!serial_frame_put(out, room, len, raw, (size_t)((esc ? esc : end) - raw)))
            return SERIAL_FRAME_TOO_LONG;
        if (!esc)
            break;
        // Only an escaped flag or escape byte may follow.
        if (esc + 1 == end || (esc[1] != 0x5D && esc[1] != 0x5E))
            return SERIAL_FRAME_BAD_ESCAPE;
        uint8_t byte = esc[1] ^ 0x20;
        if (!serial_frame_put(out, room, len, &byte, 1))
            return SERIAL_FRAME_TOO_LONG;
        raw = esc + 2;
    }
    if (*len < 3)
        return SERIAL_FRAME_SHORT;
    size_t n = *len - 2;
    uint16_t fcs = (uint16_t)(out[n] | out[n + 1] << 8);
    if (fcs != serial_frame_crc(out, n))
        return SERIAL_FRAME_BAD_FCS;
    *len = n;
    return SERIAL_FRAME_OK;
}
