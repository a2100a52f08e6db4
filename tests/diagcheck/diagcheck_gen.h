// Seeded captures for the checker's tests and benchmark: framed log records
// (with log codes), events, messages, subsystem commands and error answers,
// with the place of every frame remembered.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

struct gen_frame {
    uint64_t start;     // first byte in the capture
    uint64_t end;       // just past its closing flag
    uint8_t command;
    uint16_t log_code;  // log records only
};

struct gen_state {
    uint64_t state;  // splitmix64: the same sequence on every platform
};

void gen_seed(gen_state &g, uint64_t seed);
uint64_t gen_next(gen_state &g);

// Appends one framed packet to `out`; `frame` tells where it went.
void gen_append(gen_state &g, std::vector<uint8_t> &out, gen_frame &frame);

// A capture of `count` frames.
std::vector<uint8_t> gen_capture(uint64_t seed, size_t count, std::vector<gen_frame> &frames);

// A byte of the frame that is neither a flag nor part of an escape, and stays
// so with its lowest bit flipped: flipping or dropping it damages this frame
// alone. The frame's start when it has none.
uint64_t gen_plain_byte(const std::vector<uint8_t> &capture, const gen_frame &frame);
