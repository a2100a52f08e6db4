#include "harness/wall_clock.h"

#include <elf.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// A program with a PT_INTERP header is started by the dynamic loader, which
// is what takes LD_PRELOAD; a static one never looks at it.
bool dynamically_linked(const std::string &bin)
{
    int fd = open(bin.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    Elf64_Ehdr eh;
    bool found = false;
    if (pread(fd, &eh, sizeof eh, 0) == (ssize_t)sizeof eh && eh.e_ident[EI_CLASS] == ELFCLASS64) {
        for (int i = 0; i < eh.e_phnum && !found; i++) {
            Elf64_Phdr ph;
            if (pread(fd, &ph, sizeof ph, (off_t)(eh.e_phoff + (uint64_t)i * eh.e_phentsize)) !=
                (ssize_t)sizeof ph)
                break;
            found = ph.p_type == PT_INTERP;
        }
    }
    close(fd);
    return found;
}

// {seconds added, second held (0: none)}, as the library reads them.
bool wall_clock_set(const std::string &path, int64_t offset, int64_t held)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    void *map = mmap(nullptr, 2 * sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        return false;
    int64_t *clock = static_cast<int64_t *>(map);
    // In this order a read between the two stores gets the old clock or the
    // new one, never a third.
    if (held) {
        __atomic_store_n(&clock[1], held, __ATOMIC_RELAXED);
        __atomic_store_n(&clock[0], offset, __ATOMIC_RELAXED);
    } else {
        __atomic_store_n(&clock[0], offset, __ATOMIC_RELAXED);
        __atomic_store_n(&clock[1], held, __ATOMIC_RELAXED);
    }
    munmap(map, 2 * sizeof(int64_t));
    return true;
}

}  // namespace

bool wall_clock_usable(const std::string &bin, std::string *why)
{
#ifdef DIAGLOG_WALL_CLOCK_LIB
    if (dynamically_linked(bin))
        return true;
    if (why)
        *why = bin + " is linked statically: no preload library can move its clock";
#else
    (void)dynamically_linked;
    (void)bin;
    if (why)
        *why = "this build has no wall-clock preload library (its programs are linked statically)";
#endif
    return false;
}

bool wall_clock_make(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = ftruncate(fd, 2 * sizeof(int64_t)) == 0;
    close(fd);
    return ok;
}

bool wall_clock_move(const std::string &path, int64_t seconds)
{
    return wall_clock_set(path, seconds, 0);
}

bool wall_clock_hold(const std::string &path, int64_t second)
{
    return wall_clock_set(path, 0, second);
}

std::vector<std::string> wall_clock_env(const std::string &path)
{
    std::vector<std::string> env = {"DIAGLOG_TEST_WALL_CLOCK=" + path};
#ifdef DIAGLOG_WALL_CLOCK_LIB
    env.push_back(std::string("LD_PRELOAD=") + DIAGLOG_WALL_CLOCK_LIB);
#endif
    env.push_back(preload_asan_options());
    return env;
}

// A sanitized program wants its runtime first among the libraries; the
// preload libraries only interpose a few calls and hand them on, so that
// order does not matter here.
std::string preload_asan_options(void)
{
    const char *asan = getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
           "verify_asan_link_order=0";
}
