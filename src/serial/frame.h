// The modem's HDLC framing of DIAG packets: payload, CRC-16/X.25 low byte
// first, 0x7D escapes for 0x7D and 0x7E, closing flag 0x7E. The tool sends
// requests as they stand in the configuration and reads answers through this.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum {
    SERIAL_FRAME_OK = 0,
    SERIAL_FRAME_SHORT = 1,      // fewer than 3 unescaped bytes: no room for the FCS
    SERIAL_FRAME_BAD_FCS = 2,    // check sequence does not match
    SERIAL_FRAME_BAD_ESCAPE = 3, // 0x7D followed by a byte that cannot follow it, or last
    SERIAL_FRAME_TOO_LONG = 4,   // the unescaped bytes do not fit `room`
};

// CRC-16/X.25 (reflected 0x1021, init 0xFFFF, xorout 0xFFFF); "123456789" -> 0x906E.
uint16_t serial_frame_crc(const uint8_t *data, size_t len);
// The same over bytes that follow those whose CRC is `crc` (0 before the
// first), for a frame taken in pieces.
uint16_t serial_frame_crc_more(uint16_t crc, const uint8_t *data, size_t len);

// Unescapes one frame `raw` (without its closing 0x7E) into `out` (room
// `room`; may not overlap `raw`). SERIAL_FRAME_OK: the payload without its
// check sequence, `*len` bytes, is in `out`. Otherwise one of the codes
// above, and `*len` bytes of what was unescaped are in `out`.
int serial_frame_decode(const uint8_t *raw, size_t raw_len, uint8_t *out, size_t room, size_t *len);
