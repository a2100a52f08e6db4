#include "harness/wait.h"

#include <stdlib.h>

#include <chrono>
#include <thread>

bool wait_for(const std::function<bool()> &done, int ms)
{
    // By the clock rather than by counting polls: on a loaded machine each
    // `done` may itself take a while.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

int test_slowdown()
{
    const char *text = getenv("DIAGLOG_TEST_SLOWDOWN");
    int factor = text ? atoi(text) : 1;
    return factor >= 1 && factor <= 100 ? factor : 1;
}

int64_t test_rate(int64_t native)
{
    return native / test_slowdown();
}
