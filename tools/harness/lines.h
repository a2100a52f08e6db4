// Counting in a console's text, for tests that judge what the tool said.
#pragma once

#include <stddef.h>

#include <string>

// How often `part` stands in `text` (no overlaps).
size_t count_in(const std::string &text, const std::string &part);

// The live stream's clients said on the console: those with a line of their
// own ("live client N connected, ..." / "... left" or "... ended at the
// stop") and those counted in "live clients: C more connected, E more ended"
// lines, added up.
struct live_clients_said {
    size_t came = 0, went = 0;
};
live_clients_said live_clients_in(const std::string &text);
