/*
 * Gives tests small helpers to read, write, list and measure files, and a temporary directory that
 * deletes itself. Failures are reported through the result: false, an empty value, -1 or 0. Where
 * an absent file must be told from an empty one, use the bool form of read_file or file_size,
 * since the string form and total_size treat both alike.
 */
#include "harness/files.h"

#include <dirent.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

bool read_file(const std::string &path, std::string &out)
{
    std::ifstream in(path, std::ios::binary);
    // When the file cannot be opened, out keeps its old content.
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

std::string read_file(const std::string &path)
{
    std::string out;
    read_file(path, out);
    return out;
}

bool write_file(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    // Flushing before the test brings out write errors that would otherwise occur unseen in the
    // destructor.
    return static_cast<bool>(out.flush());
}

std::string concat_files(const std::vector<std::string> &paths)
{
    std::string all, one;
    for (const std::string &p : paths)
        if (read_file(p, one))
            all += one;
    return all;
}

std::vector<std::string> list_dir(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    closedir(d);
    // readdir promises no order, so sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

int64_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
}

mode_t file_mode(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

uint64_t total_size(const std::vector<std::string> &paths)
{
    uint64_t total = 0;
    // The -1 of a missing file is raised to 0 first; cast to unsigned it would become a huge size.
    for (const std::string &p : paths)
        total += (uint64_t)std::max<int64_t>(0, file_size(p));
    return total;
}

std::vector<std::string> logged_capture_files(const std::string &activity_log)
{
    std::vector<std::string> files;
    std::string log;
    if (!read_file(activity_log, log))
        return files;
    const std::string key = "]: log file: ";
    for (size_t at = 0; (at = log.find(key, at)) != std::string::npos;) {
        at += key.size();
        size_t end = log.find('\n', at);
        if (end == std::string::npos)
            break;  // a line still being written
        std::string name = log.substr(at, end - at);
        // A log's own record adds the file's identity after its name.
        size_t id = name.find(" (device ");
        files.push_back(id == std::string::npos ? name : name.substr(0, id));
    }
    return files;
}

temp_dir::temp_dir()
{
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/diaglog-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer. On failure path
    // stays empty, which the destructor checks.
    if (mkdtemp(&tmpl[0]))
        path = tmpl;
}

static int remove_entry(const char *p, const struct stat *, int, struct FTW *)
{
    return remove(p);
}

temp_dir::~temp_dir()
{
    // FTW_DEPTH visits contents before their directory, since remove needs a directory to be
    // empty. FTW_PHYS removes symlinks themselves and leaves their targets alone.
    if (!path.empty())
        nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}
