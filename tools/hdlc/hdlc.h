// HDLC framing of DIAG packets as the modem speaks it: payload, CRC-16/X.25
// low byte first, 0x7D escapes for 0x7D and 0x7E, closing flag 0x7E.
// Shared by the simulated modem, the capture checker and the tests, on the
// tool's own codec (serial/frame.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

enum hdlc_status {
    HDLC_OK = 0,
    HDLC_SHORT = 1,      // fewer than 3 unescaped bytes: no room for the FCS
    HDLC_BAD_FCS = 2,    // check sequence does not match
    HDLC_BAD_ESCAPE = 3, // 0x7D followed by a byte that cannot follow it, or last
};

// CRC-16/X.25 (reflected 0x1021, init 0xFFFF, xorout 0xFFFF); "123456789" -> 0x906E.
uint16_t hdlc_crc16(const uint8_t *data, size_t len);

// Appends the framed form of `payload` (escaped payload, escaped FCS, 0x7E).
void hdlc_encode(const uint8_t *payload, size_t len, std::vector<uint8_t> &out);

// Decodes the bytes of one frame, without its closing 0x7E. On HDLC_OK the
// payload (without FCS) is in `payload`; otherwise `payload` holds what was
// unescaped.
hdlc_status hdlc_decode(const uint8_t *raw, size_t len, std::vector<uint8_t> &payload);
