#include "harness/wait.h"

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
