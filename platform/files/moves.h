// What received files need of the file system beyond the service folder's rules: exclusive
// creation of a private partial file, a rename that never replaces what is at the target,
// a copy flushed to disk for moves across file systems, the free space of a file system and
// the exclude-from-backup mark of a folder. Plain functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "platform/files/files.h"

namespace qm::files {

// Creates `path` read-write with O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC and `mode` (set again with
// fchmod so the umask cannot change it). An existing file or link at `path` is an error (EEXIST).
Result<File> create_exclusive(const std::string& path, mode_t mode);

// The same inside the open folder `folder`; `name` is one path component.
Result<File> create_exclusive(const File& folder, const std::string& name, mode_t mode);

// A folder for private files, made (0700) when missing and opened without following a link at
// `path`: a real folder that this user owns and no one else may write to, or a shared one with
// the sticky bit owned by root or this user (the temporary folder), where no one else may remove
// or replace this user's files.
// Anything else, a link among it, is an error (ENOTDIR, ELOOP or EPERM).
Result<File> open_private_folder(const std::string& path);

// Moves `from` to `to` only when nothing is at `to` (renameat2 with RENAME_NOREPLACE): an
// existing target gives EEXIST and stays as it is; another file system gives EXDEV.
Status rename_no_replace(const std::string& from, const std::string& to);

// Copies the regular file `from` into a new file `to` (created as `create_exclusive` does,
// with `mode`) and flushes it to disk. A half-written `to` is removed on failure.
Status copy_synced(const std::string& from, const std::string& to, mode_t mode);

// The bytes an unprivileged user may still write on the file system holding `path`.
Result<std::uint64_t> free_bytes(const std::string& path);
// That file system's size in bytes.
Result<std::uint64_t> total_bytes(const std::string& path);

// Marks a folder as not to be backed up: the extended attribute "user.xdg.robots.backup" =
// "false". A file system without user attributes (ENOTSUP) counts as success.
Status exclude_from_backup(const std::string& path);

}  // namespace qm::files
