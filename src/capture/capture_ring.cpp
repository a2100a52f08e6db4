#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "capture/capture_dir.h"
#include "capture/capture_record.h"
#include "capture/capture_state.h"
#include "capture/capture_stats.h"
#include "control/control.h"

// The files this capture made, oldest first, in a circle of count + 1 names;
// only kept with "-n", and only these are ever deleted.
static char **ring_names;
static size_t ring_room, ring_first, ring_count;

// 1 when the oldest file went (or was gone already), 0 when only the current
// one is left.
static int capture_ring_remove(struct capture_state *st)
{
    if (ring_count <= 1)
        return 0;
    char *name = ring_names[ring_first];
    ring_names[ring_first] = nullptr;
    ring_first = (ring_first + 1) % ring_room;
    ring_count--;
    if (unlinkat(st->dir_fd, capture_path_leaf(name, nullptr), 0) == 0) {
        capture_files_removed++;
        console_log("removed oldest log file(%s)", name);
        capture_note("log file removed: %s", name);
    } else if (errno != ENOENT) {
        console_log("remove log file <%s> failed, errno(%d)", name, errno);
    }
    free(name);
    return 1;
}

void capture_ring_add(struct capture_state *st, const char *name)
{
    if (log_file_count <= 0)
        return;
    if (!ring_names) {
        ring_room = (size_t)log_file_count + 1;
        ring_names = static_cast<char **>(calloc(ring_room, sizeof *ring_names));
    }
    char *copy = ring_names ? strdup(name) : nullptr;
    if (!copy) {
        // Untracked, the file is never deleted: the ring holds one more.
        console_log("malloc for the list of log files failed, errno(%d)", errno);
        return;
    }
    ring_names[(ring_first + ring_count) % ring_room] = copy;
    ring_count++;
    while (ring_count > (size_t)log_file_count && capture_ring_remove(st))
        ;
}

int capture_ring_drop_oldest(struct capture_state *st)
{
    return log_file_count > 0 && capture_ring_remove(st);
}

void capture_ring_clear(void)
{
    for (size_t i = 0; i < ring_count; i++)
        free(ring_names[(ring_first + i) % ring_room]);
    free(ring_names);
    ring_names = nullptr;
    ring_room = ring_first = ring_count = 0;
}
