// A tmpfs of the test's own, for tests that run in a private mount namespace
// (tools/devns): a small disk that fills, or a read-only one.
#pragma once

#include <string>

struct tmpfs_mount {
    std::string path;
    bool mounted = false;
    // Makes `at` and mounts a tmpfs there with the mount options given.
    tmpfs_mount(const std::string &at, const char *options);
    ~tmpfs_mount();
    tmpfs_mount(const tmpfs_mount &) = delete;
    tmpfs_mount &operator=(const tmpfs_mount &) = delete;
    bool read_only();
    // Unmounts it now, when nothing holds it busy; the destructor makes sure.
    void unmount();
};
