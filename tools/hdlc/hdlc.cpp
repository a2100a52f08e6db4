#include "hdlc/hdlc.h"

uint16_t hdlc_crc16(const uint8_t *data, size_t len)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; i++) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
    }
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
    for (size_t i = 0; i < len; i++) {
        uint8_t byte = raw[i];
        if (byte == 0x7D) {
            // Only an escaped flag or escape byte may follow.
            if (i + 1 == len || (raw[i + 1] != 0x5D && raw[i + 1] != 0x5E))
                return HDLC_BAD_ESCAPE;
            byte = raw[++i] ^ 0x20;
        }
        payload.push_back(byte);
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
