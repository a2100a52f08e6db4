// The directories the capture writes into, made and opened so that a symlink
// planted by someone else is never followed.
#pragma once

#include <stddef.h>

// Makes every missing directory along `path` (mode 0700; the last component
// included) and opens `path` itself as a directory, component by component
// relative to the one before. A symlink is refused as the last component and
// wherever we made the directory; on the way it is followed only when root or
// we own it. The descriptor (close-on-exec), or -1 with errno set (ELOOP for a
// symlink of someone else's). Prints nothing. With `parent`, the directory
// that holds the last component is kept open there (-1 when it is not).
int storage_dir_open_path(const char *path, int *parent = nullptr);

// The owner of the file or directory open as `fd` when that is another user
// than ours on a file system with real owners; -1 when it is ours, or the
// owners there are made up by the driver (FUSE, sdcardfs, FAT, exFAT), or it
// cannot tell.
int storage_dir_foreign_owner(int fd);

// Makes the directory `name` inside `base_fd` and opens it; an existing one,
// whoever made it, is refused (EEXIST). The descriptor, or -1 with errno set.
int storage_dir_make_new(int base_fd, const char *name);

// 1 when the file or directory open as `fd` has been removed (no link left).
int storage_dir_removed(int fd);

// The last component of `path`, split at "/" only (a backslash is an ordinary
// character of a name); "/"s at the end are passed over. Its first character
// in `path`, and in `*len` (unless null) its length: 0 for "" or "/".
const char *storage_path_leaf(const char *path, size_t *len);

// The log directory, opened in the base directory the capture holds and
// never by its path: a symlink put in place of the base directory, or of one
// along the way, leads nowhere. (A capture that log start did not make, a
// test's, holds no base directory: its path is opened then.) The
// descriptor, or -1 with errno set.
int storage_open_log_dir(void);
