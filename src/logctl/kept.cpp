// The bytes the reply waits read while the configuration plays: the stream has
// begun by then, and they belong at the head of the capture. A fast stream
// during a long playback (or a wait for answers that never come) brings tens
// of MB, so past a small amount they go into an unnamed file in the log
// directory instead of memory; where no such file can be made or written,
// memory takes the rest, so that nothing is lost.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "control/control.h"
#include "logctl/logctl.h"
#include "logctl/logctl_sys.h"

const size_t logctl_kept_memory_default = 256 << 10;
size_t logctl_kept_memory = logctl_kept_memory_default;

static unsigned char *kept;
static size_t kept_len, kept_room;
static uint64_t kept_lost;
static int kept_dir = -1;   // the caller's; where the file may be made
static int kept_fd = -1;    // its bytes come before those in memory
static bool kept_file_failed;

void logctl_keep_in(int dir_fd) { kept_dir = dir_fd; }

// File systems without unnamed files get a name of its own, gone at once.
static int kept_file_open(void)
{
    static const char name[] = ".diaglog_playback";
    int fd = openat(kept_dir, ".", O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    fd = openat(kept_dir, name, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 && unlinkat(kept_dir, name, 0) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What of `buf` the file took, from its start; after a failure it takes
// nothing more, so that the bytes in memory always come after its own.
static size_t kept_file_write(const unsigned char *buf, size_t n)
{
    if (!kept_file_failed && kept_fd < 0 && kept_dir >= 0)
        kept_fd = kept_file_open();
    kept_file_failed |= kept_fd < 0;
    size_t done = 0;
    while (!kept_file_failed && done < n) {
        ssize_t w = write(kept_fd, buf + done, n - done);
        if (w > 0)
            done += (size_t)w;
        else if (w == 0 || errno != EINTR)
            kept_file_failed = true;
    }
    return done;
}

void logctl_keep(const unsigned char *buf, size_t n)
{
    if (kept_len + n > logctl_kept_memory && !kept_file_failed) {
        // Nothing kept yet is nothing to move (and no buffer to move it in).
        size_t moved = kept_len ? kept_file_write(kept, kept_len) : 0;
        if (moved)
            memmove(kept, kept + moved, kept_len - moved);
        kept_len -= moved;
        size_t taken = kept_len == 0 ? kept_file_write(buf, n) : 0;
        buf += taken;
        n -= taken;
        if (n == 0)
            return;
    }
    if (kept_len + n > kept_room) {
        size_t room = (kept_len + n) * 2;
        unsigned char *grown = static_cast<unsigned char *>(logctl_sys_realloc(kept, room));
        if (!grown) {
            console_log("malloc (%zu) bytes for the stream failed, %zu bytes lost! errno[%d]", room,
                        n, errno);
            kept_lost += n;
            return;
        }
        kept = grown;
        kept_room = room;
    }
    memcpy(kept + kept_len, buf, n);
    kept_len += n;
}

void logctl_kept_lose(uint64_t n, const char *why)
{
    if (!n)
        return;
    console_log("%llu bytes the modem sent %s, lost", (unsigned long long)n, why);
    kept_lost += n;
}

void logctl_kept_take(int *fd, unsigned char **data, size_t *len, uint64_t *lost)
{
    *fd = kept_fd;
    *data = kept;
    *len = kept_len;
    *lost = kept_lost;
    kept = nullptr;
    kept_len = kept_room = 0;
    kept_lost = 0;
    kept_fd = kept_dir = -1;
    kept_file_failed = false;
}

void logctl_kept_drop(void)
{
    int fd;
    unsigned char *data;
    size_t len;
    uint64_t lost;
    logctl_kept_take(&fd, &data, &len, &lost);
    if (fd >= 0)
        close(fd);
    free(data);
}
