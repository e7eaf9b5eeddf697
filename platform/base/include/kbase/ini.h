#pragma once
// INI files: sections of key=value lines, read and written back with their comments, blank
// lines and order; a three-way merge for saving over a file that changed on disk.
//
// Keys are addressed by path, "section/key" (split at the first '/'); a path without '/' names a
// key above the first section heading. Section and key names match without regard to ASCII case
// and are written as first spelled. Comment lines start with ';' or '#' (after blanks); a comment
// may follow a quoted value, never an unquoted one (';' and '#' are part of it). A value may be
// quoted to keep blanks at its ends, line breaks or quote characters; the quotes are not part of
// the value. Lines that were not changed are
// written back exactly as read. Not thread-safe; an INI that nobody changes may be read from
// several threads.

#include <stdbool.h>
#include <stddef.h>

#include "kbase/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct K_ini_s K_ini_t;

// What reading does with a key that a section holds more than once (and with a repeated section
// heading, whose keys join the first one's).
typedef enum {
  K_INI_DUP_REFUSE = 0,  // the text fails to parse
  K_INI_DUP_FIRST = 1,   // the first value holds; later lines of the key are dropped
  K_INI_DUP_LAST = 2,    // the last value holds, at the first line's place
} K_ini_dup_t;

typedef struct {
  char quote;      // opens and closes a quoted value; 0: values are never quoted
  char escape;     // inside quotes, makes the next quote or escape character literal; equal to
                   // `quote`, a doubled quote stands for one; 0: no escapes
  int duplicates;  // K_ini_dup_t
} K_ini_options_t;

// The options used when none are given: double quotes, doubled to escape, the last value wins.
#define K_INI_OPTIONS_DEFAULT \
  { '"', '"', K_INI_DUP_LAST }

// An empty INI; NULL for invalid options. NULL options: K_INI_OPTIONS_DEFAULT.
K_EXPORT K_ini_t* K_ini_create(const K_ini_options_t* options) K_NOEXCEPT;
// Reads INI text (LF or CR LF line ends; a UTF-8 byte-order mark is kept for writing). NULL with
// the line number and the reason in `errbuf` when a line is neither a heading, a key=value line,
// a comment nor blank, or a quoted value is not closed.
K_EXPORT K_ini_t* K_ini_parse(const char* text, size_t len, const K_ini_options_t* options,
                              char* errbuf, size_t errlen) K_NOEXCEPT;
K_EXPORT K_ini_t* K_ini_read_file(const char* path, const K_ini_options_t* options, char* errbuf,
                                  size_t errlen) K_NOEXCEPT;
K_EXPORT K_ini_t* K_ini_duplicate(const K_ini_t* ini) K_NOEXCEPT;  // a deep copy; NULL for NULL
K_EXPORT void K_ini_destroy(K_ini_t* ini) K_NOEXCEPT;              // NULL does nothing

// The value at `path`, "" for a key present with an empty value, NULL when absent. Valid until
// that key changes or goes, or the INI is destroyed.
K_EXPORT const char* K_ini_get(const K_ini_t* ini, const char* path) K_NOEXCEPT;
// Sets the key at `path`, adding the section at the end and the key after its section's last
// key when they are missing. A value equal to the current one (compared exactly) changes
// nothing. False for an invalid name, or a value these options cannot write (line breaks or
// blanks at its ends without a quote character).
K_EXPORT bool K_ini_set(K_ini_t* ini, const char* path, const char* value) K_NOEXCEPT;
// Removes the key at `path`; false when it is absent.
K_EXPORT bool K_ini_remove(K_ini_t* ini, const char* path) K_NOEXCEPT;
K_EXPORT bool K_ini_has_section(const K_ini_t* ini, const char* section) K_NOEXCEPT;
// Removes a section with its heading, its keys and its comments; false when absent.
K_EXPORT bool K_ini_remove_section(K_ini_t* ini, const char* section) K_NOEXCEPT;

// Walks every key in file order: start with *pos = 0; each call gives the next key's section
// ("" above the first heading), key and value, and returns false at the end. The INI must not
// change during the walk.
K_EXPORT bool K_ini_next(const K_ini_t* ini, size_t* pos, const char** section, const char** key,
                         const char** value) K_NOEXCEPT;

// The INI as text, every line ended by `eol`, which is "\n" or "\r\n" (NULL: "\n"); NULL for any
// other line end. Caller frees.
K_EXPORT char* K_ini_write(const K_ini_t* ini, const char* eol, size_t* len) K_NOEXCEPT;
// Writes the text to `path`, replacing the file only once all of it has been written.
K_EXPORT bool K_ini_write_file(const K_ini_t* ini, const char* path, const char* eol, char* errbuf,
                               size_t errlen) K_NOEXCEPT;

// Three-way merge: `base` is the file as last read, `ours` that content with the changes to
// save, `theirs` the file as it is on disk now. The result (a new INI, the caller's) is `theirs`
// with every difference between `base` and `ours` applied to it: keys we added or changed take
// our value, keys we removed go, sections we removed go once no key is left in them. Keys,
// sections and comments that only `theirs` changed stay as they are there. Values compare
// exactly. NULL for a NULL argument.
K_EXPORT K_ini_t* K_ini_merge(const K_ini_t* base, const K_ini_t* ours,
                              const K_ini_t* theirs) K_NOEXCEPT;

#ifdef __cplusplus
}
#endif
