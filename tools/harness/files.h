// Files and directories the tests and the benchmark make and look at.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

bool read_file(const std::string &path, std::string &out);
// The whole file; empty when it cannot be read.
std::string read_file(const std::string &path);
bool write_file(const std::string &path, const std::string &data);
std::string concat_files(const std::vector<std::string> &paths);
// Names in `dir`, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string &dir);
// Size in bytes, -1 when there is no such file.
int64_t file_size(const std::string &path);
// The name's own type and mode bits (a symlink is not followed); 0 when there
// is no such name.
mode_t file_mode(const std::string &path);
// The sizes added up; a missing file counts 0.
uint64_t total_size(const std::vector<std::string> &paths);
// The capture files of a log in the order they were made: the "log file: "
// lines of its activity log (trevalon_log.txt) or of its own record.
std::vector<std::string> logged_capture_files(const std::string &activity_log);

// A fresh directory (below $TMPDIR, else /tmp), removed with all it holds
// when this goes.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    std::string file(const std::string &name) const { return path + "/" + name; }
};
