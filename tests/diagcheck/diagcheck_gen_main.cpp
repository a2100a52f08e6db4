// diagcheck_gen SEED BYTES FILE: writes a capture of whole frames, at least
// BYTES long, for the checker's benchmark.
#include <stdio.h>
#include <stdlib.h>

#include "diagcheck_gen.h"

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: diagcheck_gen SEED BYTES FILE\n");
        return 2;
    }
    gen_state g;
    gen_seed(g, strtoull(argv[1], nullptr, 0));
    unsigned long long want = strtoull(argv[2], nullptr, 0), written = 0;
    FILE *out = fopen(argv[3], "wb");
    if (!out) {
        perror(argv[3]);
        return 2;
    }
    std::vector<uint8_t> block;
    gen_frame frame;
    while (written < want) {
        block.clear();
        while (block.size() < (1u << 20))
            gen_append(g, block, frame);
        written += fwrite(block.data(), 1, block.size(), out);
    }
    return fclose(out) == 0 ? 0 : 2;
}
