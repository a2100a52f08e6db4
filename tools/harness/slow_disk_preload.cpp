// For the tests alone, never installed: preloaded (LD_PRELOAD) into a program
// under test, it makes storage slow the way a phone's FUSE storage or an SD
// card can be: with DIAGLOG_TEST_SLOW_MS set, every close of a regular file,
// every unlink and every tenth write to a regular file sleeps that many
// milliseconds first; with DIAGLOG_TEST_SLOW_SYNC_MS, every fdatasync and
// fsync sleeps that long; while the file named by DIAGLOG_TEST_STALL_FILE
// exists, every write to a regular file waits for it to go (a disk that
// stalls), and while the file named by DIAGLOG_TEST_SYNC_STALL_FILE exists,
// every fdatasync and fsync waits for it to go; with
// DIAGLOG_TEST_UNLINK_ERRNO, every unlink of a capture file (a name ending
// in ".qmdl") fails with that errno, as a FUSE daemon may refuse one; with DIAGLOG_TEST_SYNC_ERRNO, every fdatasync of a regular
// file fails with that errno after its sleep (a card that cannot write);
// with DIAGLOG_TEST_SLOW_BIND_MS, every bind of a socket sleeps that long
// first (a machine so busy that a start's steps lie far apart).
// The port, pipes and sockets' reads and writes are left alone.
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

using close_fn = int (*)(int);
using write_fn = ssize_t (*)(int, const void *, size_t);
using unlinkat_fn = int (*)(int, const char *, int);
using unlink_fn = int (*)(const char *);
using sync_fn = int (*)(int);
using bind_fn = int (*)(int, const struct sockaddr *, socklen_t);

close_fn real_close;
write_fn real_write;
unlinkat_fn real_unlinkat;
unlink_fn real_unlink;
sync_fn real_fdatasync, real_fsync;
bind_fn real_bind;
long slow_ms, slow_sync_ms, slow_bind_ms;
int unlink_errno, sync_errno;
const char *stall_file, *sync_stall_file;
std::atomic<unsigned> writes{0};

template <typename F> F real(F &fn, const char *name)
{
    if (!fn)
        fn = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    return fn;
}

__attribute__((constructor)) void slow_disk_init()
{
    const char *ms = getenv("DIAGLOG_TEST_SLOW_MS"), *sync = getenv("DIAGLOG_TEST_SLOW_SYNC_MS");
    slow_ms = ms ? atol(ms) : 0;
    slow_sync_ms = sync ? atol(sync) : 0;
    const char *bind_ms = getenv("DIAGLOG_TEST_SLOW_BIND_MS");
    slow_bind_ms = bind_ms ? atol(bind_ms) : 0;
    stall_file = getenv("DIAGLOG_TEST_STALL_FILE");
    const char *refuse = getenv("DIAGLOG_TEST_UNLINK_ERRNO");
    unlink_errno = refuse ? atoi(refuse) : 0;
    const char *sync_fails = getenv("DIAGLOG_TEST_SYNC_ERRNO");
    sync_errno = sync_fails ? atoi(sync_fails) : 0;
    if (stall_file && !*stall_file)
        stall_file = nullptr;
    sync_stall_file = getenv("DIAGLOG_TEST_SYNC_STALL_FILE");
    if (sync_stall_file && !*sync_stall_file)
        sync_stall_file = nullptr;
}

void pause_ms(long ms)
{
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
    while (ms > 0 && nanosleep(&t, &t) != 0) {
    }
}

void sync_pause()
{
    pause_ms(slow_sync_ms);
    while (sync_stall_file && access(sync_stall_file, F_OK) == 0)
        pause_ms(10);
}

bool refused(const char *path)
{
    size_t n = strlen(path);
    if (!unlink_errno || n < 5 || strcmp(path + n - 5, ".qmdl") != 0)
        return false;
    errno = unlink_errno;
    return true;
}

bool regular(int fd)
{
    struct stat st;
    return (slow_ms > 0 || stall_file) && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

extern "C" int close(int fd)
{
    if (slow_ms > 0 && regular(fd))
        pause_ms(slow_ms);
    return real(real_close, "close")(fd);
}

extern "C" ssize_t write(int fd, const void *buf, size_t len)
{
    if (regular(fd)) {
        if (++writes % 10 == 0)
            pause_ms(slow_ms);
        while (stall_file && access(stall_file, F_OK) == 0)
            pause_ms(10);
    }
    return real(real_write, "write")(fd, buf, len);
}

extern "C" int unlinkat(int dir, const char *path, int flags)
{
    pause_ms(slow_ms);
    if (refused(path))
        return -1;
    return real(real_unlinkat, "unlinkat")(dir, path, flags);
}

extern "C" int unlink(const char *path)
{
    pause_ms(slow_ms);
    if (refused(path))
        return -1;
    return real(real_unlink, "unlink")(path);
}

extern "C" int fdatasync(int fd)
{
    sync_pause();
    struct stat st;
    if (sync_errno && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        errno = sync_errno;
        return -1;
    }
    return real(real_fdatasync, "fdatasync")(fd);
}

extern "C" int fsync(int fd)
{
    sync_pause();
    return real(real_fsync, "fsync")(fd);
}

extern "C" int bind(int fd, const struct sockaddr *addr, socklen_t len)
{
    pause_ms(slow_bind_ms);
    return real(real_bind, "bind")(fd, addr, len);
}
