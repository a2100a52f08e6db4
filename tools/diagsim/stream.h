// The modem's log stream: HDLC-framed log records (command 0x10), event
// reports (0x60) and extended messages (0x79) from a seeded generator.
#pragma once

#include <stdint.h>

#include <vector>

struct stream_gen {
    uint64_t state;      // splitmix64
    uint64_t timestamp;  // of the next frame, always rising unless `clock`
    // --clock: the caller sets the modem's time (ms since its start) before
    // each frame, and the frame's time stamp is that time in steps of
    // 1.25 ms in its upper 48 bits, as a modem's are.
    bool clock = false;
    uint64_t clock_ms = 0;
};

void stream_init(stream_gen &g, uint64_t seed);

// Appends the next frame, at most `room` bytes long. The stream can end
// exactly on `room`: a frame that would leave less than a log record's worth
// is replaced by one sized to fill the room. A room below that is filled
// with flag bytes (only left over when the stream was cut mid-frame).
void stream_next(stream_gen &g, uint64_t room, std::vector<uint8_t> &out);
