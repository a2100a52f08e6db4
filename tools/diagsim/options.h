// Command line of the simulated modem.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

enum at_mode { AT_NOW, AT_SPLIT, AT_LATE, AT_NEVER, AT_NOOK };

struct sim_options {
    std::string link;         // symlink to the diagnostic slave
    bool at = false;          // open the AT interface too
    std::string at_link;      // symlink to the AT slave
    at_mode at_reply = AT_NOW;
    std::string record;       // one line per received frame
    std::string copy;         // every byte sent once the stream began
    std::string copy_all;     // every byte sent from the first request on
    uint64_t reply_delay_ms = 0;
    bool no_reply = false;
    bool stream_now = false;
    uint64_t stream_delay_ms = 200;
    uint64_t seed = 1;
    uint64_t rate = 0;        // bytes per second, 0: as fast as the pty takes them
    uint64_t total = 0;       // stream bytes in all, 0: no end
    bool exit_when_done = false;
    uint64_t vanish_after_bytes = 0;
    uint64_t vanish_after_ms = 0;
    uint64_t vanish_count = 1; // 0: every appearance
    uint64_t return_after_ms = 0;
    bool returns = false;     // --return-after-ms was given
    uint64_t duration_ms = 0; // 0: until a signal
    uint64_t no_read_after = 0;
    bool stops_reading = false; // --no-read-after was given
    bool nonblock = false;    // a full pty drops what it cannot take
    // --reject N[:CODE]: the N-th good request (from 1) gets the error answer
    // CODE (0x13 bad command, 0x14 bad parameters, 0x15 bad length), echoing it
    std::vector<std::pair<uint64_t, uint8_t>> rejects;
    // --clock: time stamps from the modem's own clock, which starts at
    // CLOCK_BOOT_MS when the interface appears (a reset restarts it) and
    // runs with the stream: at --rate, by the bytes generated; unpaced, by
    // the wall clock. --gap-after-bytes and --reset-after-bytes imply it.
    bool clock = false;
    uint64_t gap_after_bytes = 0;   // the clock jumps by gap_ms once, after N stream bytes
    uint64_t gap_ms = 30000;
    uint64_t reset_after_bytes = 0; // the clock restarts once, after N stream bytes
};

// The modem's time at its start: a modem's clock counts from its boot.
enum { CLOCK_BOOT_MS = 10000 };

// Smallest --total that the stream can end on exactly with a log record.
enum { MIN_TOTAL = 32 };

// Fills `opt` from argv. Returns -1 to go on, else the exit status (0 after
// --help, 2 after an error, with a message on stderr).
int parse_options(int argc, char **argv, sim_options &opt);
