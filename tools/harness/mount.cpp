/*
 * Ties one tmpfs mount to an object's lifetime: the constructor mounts it and the destructor takes
 * it down.
 */
#include "harness/mount.h"

#include <sys/mount.h>
#include <sys/stat.h>

tmpfs_mount::tmpfs_mount(const std::string &at, const char *options) : path(at)
{
    mkdir(path.c_str(), 0755);
    mounted = mount("diaglog-test", path.c_str(), "tmpfs", 0, options) == 0;
}

bool tmpfs_mount::read_only()
{
    return mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

void tmpfs_mount::unmount()
{
    if (mounted && umount(path.c_str()) == 0)
        mounted = false;
}

tmpfs_mount::~tmpfs_mount()
{
    unmount();
    // Still mounted here means the plain umount failed, as when a file is open; MNT_DETACH unhooks
    // it now and frees it once unused.
    if (mounted)
        umount2(path.c_str(), MNT_DETACH);
}
