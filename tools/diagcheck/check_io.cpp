/*
 * Opens files, turning down what is not a regular file, and reads them either whole into a string
 * or block by block into the checker. check_files passes one state and one buffer through all
 * files and ends the stream only after the last, so a frame may start in one file and close in the
 * next.
 */
#include "diagcheck/check_io.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static std::string failure(const char *what, const std::string &file, int err)
{
    return std::string("cannot ") + what + " " + file + ": " + strerror(err) + " (errno " +
           std::to_string(err) + ")";
}

int check_open_regular(const std::string &path, int flags)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags);
    struct stat st;
    // Tests the descriptor, not the path, so the file judged is the one that was opened.
    if (fd >= 0 && (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        // Set after close, which may change errno itself.
        errno = EINVAL;
        return -1;
    }
    return fd;
}

bool check_read_regular(const std::string &path, std::string &out)
{
    int fd = check_open_regular(path, O_NOFOLLOW);
    if (fd < 0)
        return false;
    char buf[65536];
    ssize_t got;
    // An interrupted read is tried again; only 0, the end of the file, counts as success. After an
    // error `out` keeps what was read so far.
    while ((got = read(fd, buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            out.append(buf, (size_t)got);
    close(fd);
    return got == 0;
}

static bool check_one(const std::string &file, size_t index, std::vector<uint8_t> &block,
                      check_state &s, std::string &error)
{
    int fd = check_open_regular(file);
    if (fd < 0) {
        error = errno == EINVAL ? "cannot open " + file + ": not a regular file"
                                : failure("open", file, errno);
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
    // An empty `error` stands for success here, which is why check_files clears it first.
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
