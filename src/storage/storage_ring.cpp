#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture/capture_stats.h"
#include "control/control.h"
#include "storage/storage.h"
#include "storage/storage_dir.h"
#include "storage/storage_record.h"

// A file this capture made: its name, the identity it had when made, how
// many files' worth of the ring it holds (1 but for a file that grew on
// while no next one could be made), and its size once closed (-1 before, and
// for a file whose removal was counted as it was written).
struct storage_ring_entry {
    char *name;
    dev_t dev;
    ino_t ino;
    int64_t weight;
    int64_t size;
};

// The files this capture made, oldest first, in a circle of count + 1
// entries; only kept with "-n", and only these are ever deleted.
static struct storage_ring_entry *ring_files;
static size_t ring_room, ring_first, ring_count;

// True while the name still leads to the very file the capture made; a name
// taken again by another file (or a file gone) is not ours any more.
static bool storage_ring_owned(struct storage_state *st, const struct storage_ring_entry *e)
{
    struct stat now;
    if (st->dir_fd < 0 ||
        fstatat(st->dir_fd, storage_path_leaf(e->name, nullptr), &now, AT_SYMLINK_NOFOLLOW) < 0)
        return false;
    return S_ISREG(now.st_mode) && now.st_dev == e->dev && now.st_ino == e->ino;
}

// A closed file of the ring that someone else removed: its bytes are no
// longer in files.
static void storage_ring_lost(struct storage_state *st, const struct storage_ring_entry *e)
{
    if (e->size < 0)
        return;
    storage_removed_file(e->name, e->size, e->size);
    storage_dir_forget(st, e->size);
}

// Forgets the entries whose file is gone or replaced (counting a closed
// one's bytes as removed), the current (newest) one excepted unless
// `newest_too` (it is closed), so that the count is of real files. An older
// entry with the newest one's identity lost its file: the file system gave
// its inode number to the new file.
static void storage_ring_prune(struct storage_state *st, bool newest_too)
{
    size_t kept = 0;
    const struct storage_ring_entry newest = ring_files[(ring_first + ring_count - 1) % ring_room];
    for (size_t i = 0; i < ring_count; i++) {
        struct storage_ring_entry e = ring_files[(ring_first + i) % ring_room];
        bool last = i + 1 == ring_count;
        bool reused = !last && e.dev == newest.dev && e.ino == newest.ino;
        if ((!last || newest_too) && (reused || !storage_ring_owned(st, &e))) {
            storage_ring_lost(st, &e);
            free(e.name);
            continue;
        }
        ring_files[(ring_first + kept++) % ring_room] = e;
    }
    ring_count = kept;
}

// The files' worth the ring holds, from its `from`-th entry on.
static int64_t storage_ring_weight(size_t from)
{
    int64_t sum = 0;
    for (size_t i = from; i < ring_count; i++)
        sum += ring_files[(ring_first + i) % ring_room].weight;
    return sum;
}

// Deletes a file of the ring, only when its name still leads to the very
// file the capture made, and then empties it through a descriptor opened
// before: a deleted file still open elsewhere (the flusher's copy of its
// descriptor, which a slow flush holds for seconds) keeps its blocks, so a
// deletion alone may give back no room on a full disk. A file the deletion
// was refused keeps its bytes, and so does one that has another name still
// (a hard link someone made to keep it). Opened without following a symlink
// or waiting on a FIFO. Its size when it went, -1 when it is not ours (or
// cannot be opened), -2 when it is ours but the deletion failed (errno set).
static int64_t storage_ring_unlink(struct storage_state *st, const struct storage_ring_entry *e)
{
    const char *leaf = storage_path_leaf(e->name, nullptr);
    int fd = openat(st->dir_fd, leaf, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat id;
    int64_t size = -1;
    if (fstat(fd, &id) == 0 && S_ISREG(id.st_mode) && id.st_dev == e->dev && id.st_ino == e->ino &&
        storage_ring_owned(st, e)) {
        // Between the look and the unlink the name could still change
        // hands; there is no unlink by identity, so the window is kept small.
        if (unlinkat(st->dir_fd, leaf, 0) < 0) {
            int err = errno;
            close(fd);
            errno = err;
            return -2;
        }
        size = id.st_size;
        if (id.st_nlink == 1 && ftruncate(fd, 0) < 0)
            console_log("truncate log file <%s> failed, errno(%d)", e->name, errno);
    }
    close(fd);
    return size;
}

// 1 when the oldest file went (or was no longer ours), 0 when only the
// current one is left. Its room is back once this returns.
static int storage_ring_remove(struct storage_state *st)
{
    if (ring_count <= 1)
        return 0;
    struct storage_ring_entry e = ring_files[ring_first];
    ring_files[ring_first].name = nullptr;
    ring_first = (ring_first + 1) % ring_room;
    ring_count--;
    int64_t size = storage_ring_unlink(st, &e);
    if (size >= 0) {
        capture_stats_ring_removed(1, (uint64_t)size);
        storage_dir_forget(st, e.size);
        console_log("removed oldest log file(%s)", e.name);
        storage_note("log file removed: %s", e.name);
    } else if (size == -2) {
        console_log("remove log file <%s> failed, errno(%d)", e.name, errno);
    } else if (!storage_ring_owned(st, &e)) {
        storage_ring_lost(st, &e);
    }
    free(e.name);
    return 1;
}

void storage_ring_add(struct storage_state *st, const char *name, const struct stat *id)
{
    if (log_file_count <= 0)
        return;
    if (!ring_files) {
        ring_room = (size_t)log_file_count + 1;
        ring_files = static_cast<struct storage_ring_entry *>(calloc(ring_room, sizeof *ring_files));
    }
    char *copy = ring_files ? strdup(name) : nullptr;
    if (!copy) {
        // Untracked, the file is never deleted: the ring holds one more.
        console_log("malloc for the list of log files failed, errno(%d)", errno);
        return;
    }
    ring_files[(ring_first + ring_count) % ring_room] = {copy, id->st_dev, id->st_ino, 1, -1};
    ring_count++;
    storage_ring_prune(st, false);
    while (storage_ring_weight(0) > log_file_count && storage_ring_remove(st))
        ;
}

size_t storage_ring_take(struct storage_state *st, size_t len)
{
    if (log_file_count <= 0 || !ring_count)
        return len;
    int64_t older = storage_ring_weight(0) - ring_files[(ring_first + ring_count - 1) % ring_room].weight;
    int64_t slots = (int64_t)log_file_count - (older > 0 ? older : 1);
    if (slots < 1)
        slots = 1;
    ring_files[(ring_first + ring_count - 1) % ring_room].weight = slots;
    int64_t room = slots * (int64_t)log_file_size - st->size;
    if ((int64_t)len <= room)
        return len;
    size_t kept = room > 0 ? (size_t)room : 0;
    storage_failed_write(st, st->create_errno, len - kept);
    return kept;
}

void storage_ring_look(struct storage_state *st)
{
    if (ring_count)
        storage_ring_prune(st, st->fd < 0);
}

void storage_ring_closed(int64_t size)
{
    if (!ring_count)
        return;
    struct storage_ring_entry *e = &ring_files[(ring_first + ring_count - 1) % ring_room];
    e->size = size;
    // A file that grew while no next one could be made counts as the
    // files' worth it took, not the share it was allowed.
    int64_t worth = size > 0 && log_file_size > 0 ? (size - 1) / (int64_t)log_file_size + 1 : 1;
    if (worth < e->weight)
        e->weight = worth;
}

int storage_ring_drop_oldest(struct storage_state *st)
{
    return log_file_count > 0 && storage_ring_remove(st);
}

void storage_ring_clear(void)
{
    for (size_t i = 0; i < ring_count; i++)
        free(ring_files[(ring_first + i) % ring_room].name);
    free(ring_files);
    ring_files = nullptr;
    ring_room = ring_first = ring_count = 0;
}
