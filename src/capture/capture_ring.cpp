#include <errno.h>
#include <unistd.h>

#include <deque>
#include <string>

#include "capture/capture_file.h"
#include "capture/capture_state.h"
#include "control/control.h"

// The files this capture made, oldest first; only kept with "-n", and only
// these are ever deleted.
static std::deque<std::string> ring_files;

// 1 when the oldest file went (or was gone already), 0 when only the current
// one is left.
static int capture_ring_remove(struct capture_state *st)
{
    if (ring_files.size() <= 1)
        return 0;
    std::string name = ring_files.front();
    ring_files.pop_front();
    if (unlinkat(st->dir_fd, capture_file_base(name.c_str()), 0) == 0) {
        console_log("removed oldest log file(%s)", name.c_str());
        activity_log(activity_log_path, "log file removed: %s", name.c_str());
    } else if (errno != ENOENT) {
        console_log("remove log file <%s> failed, errno(%d)", name.c_str(), errno);
    }
    return 1;
}

void capture_ring_add(struct capture_state *st, const char *name)
{
    if (log_file_count <= 0)
        return;
    ring_files.push_back(name);
    while (ring_files.size() > (size_t)log_file_count && capture_ring_remove(st))
        ;
}

int capture_ring_drop_oldest(struct capture_state *st)
{
    return log_file_count > 0 && capture_ring_remove(st);
}

void capture_ring_clear(void) { ring_files.clear(); }
