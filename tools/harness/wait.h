// Waiting for what a test or the benchmark looks for.
#pragma once

#include <functional>

// Asks `done` every 10 ms until it holds or `ms` have passed; its last answer.
bool wait_for(const std::function<bool()> &done, int ms = 60000);
