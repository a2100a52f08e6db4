/*
 * Builds the "NAME=value" entries that preload the slow disk library into a program and hand it
 * its settings.
 */
#include "harness/slow_disk.h"

#include "harness/wall_clock.h"

std::vector<std::string> slow_disk_env(long ms, long sync_ms, const std::string &stall, const std::string &sync_stall)
{
    std::vector<std::string> env;
#ifdef DIAGLOG_SLOW_DISK_LIB
    env.push_back("DIAGLOG_TEST_SLOW_MS=" + std::to_string(ms));
    env.push_back("DIAGLOG_TEST_SLOW_SYNC_MS=" + std::to_string(sync_ms));
    // An empty name is passed on as it is; the library takes it as no stall file.
    env.push_back("DIAGLOG_TEST_STALL_FILE=" + stall);
    env.push_back("DIAGLOG_TEST_SYNC_STALL_FILE=" + sync_stall);
    env.push_back(std::string("LD_PRELOAD=") + DIAGLOG_SLOW_DISK_LIB);
    env.push_back(preload_asan_options());
#else
    (void)ms;
    (void)sync_ms;
    (void)stall;
    (void)sync_stall;
#endif
    return env;
}
