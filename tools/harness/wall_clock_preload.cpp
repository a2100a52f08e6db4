// For the tests alone, never installed: preloaded (LD_PRELOAD) into a program
// under test, it moves the wall clock that program reads while it runs. The
// file named by DIAGLOG_TEST_WALL_CLOCK holds two int64 in host order, which
// the test may change at any time (see wall_clock.h): seconds added to the
// real time, and a second to hold the clock at (0: the clock runs). Only the
// wall clock moves; the monotonic and boot clocks are left as they are.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace {

using time_fn = time_t (*)(time_t *);
using gettimeofday_fn = int (*)(struct timeval *, void *);
using clock_gettime_fn = int (*)(clockid_t, struct timespec *);

time_fn real_time;
gettimeofday_fn real_gettimeofday;
clock_gettime_fn real_clock_gettime;
const int64_t *wall_clock;  // {offset, held}; null without a file

template <typename F> F real(F &fn, const char *name)
{
    if (!fn)
        fn = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    return fn;
}

// Before the program's own code runs; a library's constructor that reads the
// clock earlier gets the real functions (found on first use) and the real time.
__attribute__((constructor)) void wall_clock_init()
{
    const char *path = getenv("DIAGLOG_TEST_WALL_CLOCK");
    int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0)
        return;
    void *map = mmap(nullptr, 2 * sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map != MAP_FAILED)
        wall_clock = static_cast<const int64_t *>(map);
}

// The second the program is shown for the real second `now`.
int64_t wall_second(int64_t now)
{
    if (!wall_clock)
        return now;
    int64_t held = __atomic_load_n(&wall_clock[1], __ATOMIC_RELAXED);
    return held ? held : now + __atomic_load_n(&wall_clock[0], __ATOMIC_RELAXED);
}

bool wall_clock_id(clockid_t id)
{
    return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_REALTIME_ALARM ||
           id == CLOCK_TAI;
}

}  // namespace

extern "C" time_t time(time_t *out) noexcept
{
    time_t now = (time_t)wall_second(real(real_time, "time")(nullptr));
    if (out)
        *out = now;
    return now;
}

extern "C" int gettimeofday(struct timeval *tv, void *tz) noexcept
{
    int r = real(real_gettimeofday, "gettimeofday")(tv, tz);
    if (r == 0)
        tv->tv_sec = (time_t)wall_second(tv->tv_sec);
    return r;
}

extern "C" int clock_gettime(clockid_t id, struct timespec *ts) noexcept
{
    int r = real(real_clock_gettime, "clock_gettime")(id, ts);
    if (r == 0 && wall_clock_id(id))
        ts->tv_sec = (time_t)wall_second(ts->tv_sec);
    return r;
}
