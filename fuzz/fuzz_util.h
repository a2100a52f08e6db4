// What the fuzz targets share: a silenced console, a pseudo-terminal opened
// once as the diagnostic port, and the check of the writes made. The hex
// text's bytes are the harness's hex_bytes, written from the notation's
// rules alone, to hold the product's against.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/inproc.h"

// Console lines go to standard output; a fuzz run prints millions of them.
// libFuzzer reports on standard error, which stays.
static inline void fuzz_silence_console()
{
    fflush(stdout);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
}

// Opens the port once for the whole run; aborts when it cannot, since every
// input would then test nothing but "please open port first!".
static inline void fuzz_open_port()
{
    static pty_pair *modem;
    if (modem)
        return;
    modem = new pty_pair;
    if (serial_open_port(modem->slave_path.c_str()) != 0) {
        fprintf(stderr, "fuzz: cannot open %s as the port\n", modem->slave_path.c_str());
        abort();
    }
}

typedef std::vector<std::vector<unsigned char>> fuzz_frames;

static inline void fuzz_print_bytes(const char *what, const std::vector<unsigned char> &bytes)
{
    fprintf(stderr, "%s (%zu bytes):", what, bytes.size());
    for (size_t i = 0; i < bytes.size() && i < 64; i++)
        fprintf(stderr, " %02x", bytes[i]);
    fprintf(stderr, bytes.size() > 64 ? " ...\n" : "\n");
}

// Aborts, so that libFuzzer keeps the input, when `got` differs from `want`.
static inline void fuzz_expect_frames(const fuzz_frames &want, const fuzz_frames &got)
{
    if (want == got)
        return;
    fprintf(stderr, "fuzz: %zu writes expected, %zu made\n", want.size(), got.size());
    for (size_t i = 0; i < want.size() || i < got.size(); i++) {
        if (i < want.size() && i < got.size() && want[i] == got[i])
            continue;
        fprintf(stderr, "first difference at write %zu\n", i);
        if (i < want.size())
            fuzz_print_bytes("expected", want[i]);
        if (i < got.size())
            fuzz_print_bytes("written", got[i]);
        break;
    }
    abort();
}
