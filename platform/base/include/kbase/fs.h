#pragma once
// Paths and whole files. Paths are byte strings; the calls that return one hand the caller a
// malloc'ed text to free(), or NULL on failure.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kbase/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Results of the file calls.
enum {
  K_FS_OK = 0,
  K_FS_ERR_INVALID = 1,     // a NULL or empty argument
  K_FS_ERR_IO = 2,          // any other failure of the system
  K_FS_ERR_ACCESS = 3,      // not permitted
  K_FS_ERR_EXISTS = 4,      // something that is not a directory is in the way
  K_FS_ERR_NOT_FOUND = 9,   // the file or a directory above it does not exist
  K_FS_ERR_TOO_LARGE = 12,  // the file is larger than the limit
};

// The user's configuration directory ($XDG_CONFIG_HOME when absolute, else $HOME/.config, else
// the account's home directory and .config), joined with `subdir` when it is not NULL or empty,
// normalised. NULL when no home directory is known.
K_EXPORT char* K_fs_path_user_confdir(const char* subdir) K_NOEXCEPT;

// The absolute, normal form of `path`: a relative path is taken from the current directory;
// repeated '/', "." and ".." components are resolved by text alone (no symbolic links are
// followed, nothing needs to exist), and ".." at the root stays at the root. No trailing '/'.
K_EXPORT char* K_fs_path_norm(const char* path) K_NOEXCEPT;

// `a`, one '/', and `b` (a '/' ending `a` or starting `b` is not doubled); `b` when `a` is empty.
K_EXPORT char* K_fs_path_join(const char* a, const char* b) K_NOEXCEPT;

// The directory part of `path`: "/a/b" gives "/a", "/a" gives "/", "a" gives ".".
K_EXPORT char* K_fs_path_dirname(const char* path) K_NOEXCEPT;

// True when something exists at `path` (symbolic links followed).
K_EXPORT bool K_fs_exists(const char* path) K_NOEXCEPT;

// Creates the directory `path` and every missing one above it with `mode` (less the umask).
// A directory that exists already is fine.
K_EXPORT int K_fs_mkdirs(const char* path, unsigned mode) K_NOEXCEPT;

// Reads the whole file at `path` if it holds at most `max_len` bytes. On K_FS_OK, *out is a
// malloc'ed copy with a NUL after the last byte (the caller frees it) and *len its length; on
// failure *out is NULL and *len 0.
K_EXPORT int K_fs_file_read_bytes(const char* path, size_t max_len, uint8_t** out,
                                  size_t* len) K_NOEXCEPT;

// Replaces the file at `path` with `len` bytes so that readers see the old or the new content,
// never a part: the bytes go to a temporary file beside it, are flushed, and the temporary file
// is renamed over `path`. The file gets `mode` exactly.
K_EXPORT int K_fs_file_write_atomic(const char* path, const void* data, size_t len,
                                    unsigned mode) K_NOEXCEPT;

#ifdef __cplusplus
}
#endif
