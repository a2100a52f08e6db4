/*
 * Puts the codec of serial/frame.h behind vectors; only the escaping on the way out is done here.
 */
#include "hdlc/hdlc.h"

#include "serial/frame.h"

uint16_t hdlc_crc16(const uint8_t *data, size_t len)
{
    return serial_frame_crc(data, len);
}

static void put_escaped(uint8_t byte, std::vector<uint8_t> &out)
{
    // For example, 0x7E goes out as 0x7D 0x5E.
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
    // Taken over the unescaped payload; its own bytes are escaped too, as either may equal a flag.
    uint16_t fcs = hdlc_crc16(payload, len);
    put_escaped(fcs & 0xFF, out);
    put_escaped(fcs >> 8, out);
    out.push_back(0x7E);
}

hdlc_status hdlc_decode(const uint8_t *raw, size_t len, std::vector<uint8_t> &payload)
{
    // Unescaping never makes a frame longer.
    payload.resize(len);
    size_t got = 0;
    int status = serial_frame_decode(raw, len, payload.data(), len, &got);
    payload.resize(got);
    // Relies on the codec's status numbers matching hdlc_status.
    return static_cast<hdlc_status>(status);
}
