// The AT interface: answers each command ended by "\r", in one of the
// --at-mode manners.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "diagsim/options.h"
#include "diagsim/pty.h"

struct timed_text {
    uint64_t due_ms;
    std::string text;
};

struct at_side {
    at_mode mode = AT_NOW;
    sim_pty pty;
    std::string line;               // the command being received
    std::string out;                // reply bytes the master has not taken
    std::vector<timed_text> later;  // reply parts waiting for their time
    uint64_t commands = 0;
};

bool at_init(at_side &a, const sim_options &opt);
void at_read(at_side &a, uint64_t now);
void at_tick(at_side &a, uint64_t now);
uint64_t at_wait_ms(const at_side &a, uint64_t now, uint64_t limit);
void at_finish(at_side &a);
