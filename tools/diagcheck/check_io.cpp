#include "diagcheck/check_io.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

static std::string failure(const char *what, const std::string &file, int err)
{
    return std::string("cannot ") + what + " " + file + ": " + strerror(err) + " (errno " +
           std::to_string(err) + ")";
}

static bool check_one(const std::string &file, size_t index, std::vector<uint8_t> &block,
                      check_state &s, std::string &error)
{
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = failure("open", file, errno);
        return false;
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    uint64_t offset = 0;
    for (;;) {
        ssize_t got = read(fd, block.data(), block.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            error = failure("read", file, errno);
        if (got <= 0)
            break;
        check_feed(s, {index, offset}, block.data(), got);
        offset += got;
    }
    close(fd);
    return error.empty();
}

bool check_files(const std::vector<std::string> &files, check_state &s, std::string &error)
{
    std::vector<uint8_t> block(CHECK_BLOCK);
    error.clear();
    for (size_t i = 0; i < files.size(); i++)
        if (!check_one(files[i], i, block, s, error))
            return false;
    check_finish(s);
    return true;
}
