// Runs a fuzz target over the files of its corpus, so that the ordinary test
// builds check the seeds, and every case a fuzz run once found, on each run.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv)
{
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        DIR *d = opendir(argv[i]);
        if (!d) {
            files.push_back(argv[i]);
            continue;
        }
        for (struct dirent *e; (e = readdir(d));)
            if (e->d_name[0] != '.')
                files.push_back(std::string(argv[i]) + "/" + e->d_name);
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    for (const std::string &f : files) {
        std::string data = read_file(f);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.data()), data.size());
    }
    fprintf(stderr, "replay: %zu inputs, all passed\n", files.size());
    return files.empty() ? 1 : 0;
}
