#include "hdlc/hdlc.h"

#include <string.h>

#include <array>

// One step of the reflected polynomial per byte instead of per bit.
static std::array<uint16_t, 256> crc_table()
{
    std::array<uint16_t, 256> table{};
    for (unsigned n = 0; n < 256; n++) {
        uint16_t crc = n;
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
        table[n] = crc;
    }
    return table;
}

uint16_t hdlc_crc16(const uint8_t *data, size_t len)
{
    static const std::array<uint16_t, 256> table = crc_table();
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; i++)
        crc = (crc >> 8) ^ table[(crc ^ data[i]) & 0xFF];
    return crc ^ 0xFFFF;
}

static void put_escaped(uint8_t byte, std::vector<uint8_t> &out)
{
    if (byte == 0x7D || byte == 0x7E) {
        out.push_back(0x7D);
        out.push_back(byte ^ 0x20);
    } else {
        out.push_back(byte);
    }
}

void hdlc_encode(const uint8_t *payload, size_t len, std::vector<uint8_t> &out)
{
    for (size_t i = 0; i < len; i++)
        put_escaped(payload[i], out);
    uint16_t fcs = hdlc_crc16(payload, len);
    put_escaped(fcs & 0xFF, out);
    put_escaped(fcs >> 8, out);
    out.push_back(0x7E);
}

hdlc_status hdlc_decode(const uint8_t *raw, size_t len, std::vector<uint8_t> &payload)
{
    payload.clear();
    const uint8_t *end = raw + len;
    while (raw < end) {
        // Runs without an escape are copied whole.
        const uint8_t *esc = static_cast<const uint8_t *>(memchr(raw, 0x7D, end - raw));
        payload.insert(payload.end(), raw, esc ? esc : end);
        if (!esc)
            break;
        // Only an escaped flag or escape byte may follow.
        if (esc + 1 == end || (esc[1] != 0x5D && esc[1] != 0x5E))
            return HDLC_BAD_ESCAPE;
        payload.push_back(esc[1] ^ 0x20);
        raw = esc + 2;
    }
    if (payload.size() < 3)
        return HDLC_SHORT;
    size_t n = payload.size() - 2;
    uint16_t fcs = payload[n] | (payload[n + 1] << 8);
    if (fcs != hdlc_crc16(payload.data(), n))
        return HDLC_BAD_FCS;
    payload.resize(n);
    return HDLC_OK;
}
