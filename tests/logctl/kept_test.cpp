// The bytes read while the configuration plays: past the memory bound they
// go into an unnamed file of the log directory; wherever that file cannot be
// made or stops taking bytes, memory keeps the rest. Either way every byte is
// handed over once, in order, and the directory shows no name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness/inproc.h"
#include "logctl/logctl.h"

// The file's bytes from its start, then the memory's.
static std::string take_all(bool *had_file, size_t *in_memory)
{
    int fd;
    unsigned char *data;
    size_t len;
    uint64_t lost;
    logctl_kept_take(&fd, &data, &len, &lost);
    EXPECT_EQ(0u, lost);
    std::string all;
    *had_file = fd >= 0;
    char piece[4096];
    for (off_t at = 0; fd >= 0;) {
        ssize_t n = pread(fd, piece, sizeof piece, at);
        if (n <= 0)
            break;
        all.append(piece, (size_t)n);
        at += n;
    }
    if (fd >= 0)
        close(fd);
    all.append(reinterpret_cast<const char *>(data), len);
    *in_memory = len;
    free(data);
    return all;
}

TEST(Kept, EveryByteOnceInOrder)
{
    enum where { DIR, NO_DIR, DIR_GONE, FILE_FULL };
    struct row {
        const char *name;
        where dir;
        size_t piece, pieces;
        bool file; // the bytes past the bound went into a file
    } rows[] = {
        {"below the bound", DIR, 300, 3, false},
        {"past the bound", DIR, 700, 9, true},
        {"one piece larger than the bound", DIR, 5000, 2, true},
        {"no directory", NO_DIR, 700, 9, false},
        {"directory removed", DIR_GONE, 700, 9, false},
        {"file stops taking bytes", FILE_FULL, 700, 9, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset_process_state();
        logctl_kept_memory = 1024;
        temp_dir dir;
        std::string sub = dir.file("log");
        ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
        int fd = open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_LE(0, fd);
        if (r.dir == DIR_GONE) {
            ASSERT_EQ(0, rmdir(sub.c_str()));
        }
        // Past 2500 bytes a write fails with EFBIG.
        struct rlimit was;
        getrlimit(RLIMIT_FSIZE, &was);
        struct rlimit small = {2500, was.rlim_max};
        void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
        if (r.dir == FILE_FULL) {
            ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
        }
        logctl_keep_in(r.dir == NO_DIR ? -1 : fd);
        std::string sent;
        for (size_t i = 0; i < r.pieces; i++) {
            std::string piece(r.piece, 0);
            for (size_t j = 0; j < piece.size(); j++)
                piece[j] = (char)(sent.size() + j + (sent.size() + j) / 251);
            logctl_keep(reinterpret_cast<const unsigned char *>(piece.data()), piece.size());
            sent += piece;
        }
        setrlimit(RLIMIT_FSIZE, &was);
        signal(SIGXFSZ, old_handler);
        bool had_file;
        size_t in_memory;
        std::string got = take_all(&had_file, &in_memory);
        close(fd);
        EXPECT_EQ(r.file, had_file);
        EXPECT_TRUE(got == sent) << got.size() << " bytes of " << sent.size();
        if (r.file && r.dir == DIR) {
            EXPECT_LE(in_memory, (size_t)1024);
        }
        if (r.dir != DIR_GONE) {
            EXPECT_TRUE(list_dir(sub).empty());
        }
        // Keeping starts anew, in memory: the directory is forgotten.
        const std::string again(2000, 'x');
        logctl_keep(reinterpret_cast<const unsigned char *>(again.data()), again.size());
        EXPECT_TRUE(again == take_all(&had_file, &in_memory));
        EXPECT_FALSE(had_file);
    }
    reset_process_state();
}

static void *no_more_memory(void *, size_t) { return nullptr; }

// Bytes memory cannot take are said at once and handed over as a count, so
// that the capture counts them; those kept before still come in order.
TEST(Kept, WhatMemoryCannotTakeIsCounted)
{
    reset_process_state();
    const std::string first(300, 'a'), second(900, 'b');
    logctl_keep(reinterpret_cast<const unsigned char *>(first.data()), first.size());
    logctl_sys_realloc = no_more_memory;
    console_capture console;
    logctl_keep(reinterpret_cast<const unsigned char *>(second.data()), second.size());
    int fd;
    unsigned char *data;
    size_t len;
    uint64_t lost;
    logctl_kept_take(&fd, &data, &len, &lost);
    EXPECT_EQ(-1, fd);
    EXPECT_EQ(first, std::string(reinterpret_cast<char *>(data), len));
    EXPECT_EQ(second.size(), lost);
    free(data);
    EXPECT_NE(std::string::npos, console.text().find(", 900 bytes lost! errno[")) << console.text();
    // The count goes with the take.
    logctl_sys_realloc = realloc;
    logctl_kept_take(&fd, &data, &len, &lost);
    EXPECT_EQ(0u, lost);
    reset_process_state();
}
