#pragma once
// Regular expressions (Perl-compatible syntax), compiled once to machine code where the platform
// allows it. A compiled expression is read-only: any number of threads may match it at once.

#include <stdbool.h>
#include <stddef.h>

#include "kbase/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct K_re_s K_re_t;

// Flags of K_re_create; 0 is a plain, case-sensitive, byte-wise expression.
enum {
  K_RE_CASELESS = 0x1,   // letters match either case
  K_RE_MULTILINE = 0x2,  // ^ and $ also match at line breaks
  K_RE_DOTALL = 0x4,     // . also matches line breaks
  K_RE_UTF = 0x8,        // pattern and texts are UTF-8; a text that is not never matches there
  K_RE_FULL = 0x10,      // K_re_match and K_re_exec match the whole text, as K_re_eq does
};

// Length of a NUL-terminated text, for the `len` arguments.
#define K_RE_NUL ((size_t)-1)
// Offsets of a capture group that took no part in the match.
#define K_RE_UNSET ((size_t)-1)

// Byte offsets of a match or of one capture group within the text: [start, end).
typedef struct K_re_span_s {
  size_t start;
  size_t end;
} K_re_span_t;

// Compiles `pattern`; NULL with the reason (and its offset in the pattern) in `errbuf` when it
// does not compile or `flags` holds unknown bits. The caller owns the result.
K_EXPORT K_re_t* K_re_create(const char* pattern, unsigned flags, char* errbuf,
                             size_t errlen) K_NOEXCEPT;
K_EXPORT void K_re_destroy(K_re_t* re) K_NOEXCEPT;  // NULL does nothing

// True when the expression matches somewhere in the text (the whole text with K_RE_FULL).
K_EXPORT bool K_re_match(const K_re_t* re, const char* text, size_t len) K_NOEXCEPT;
// True when the expression matches the whole text, whatever the flags.
K_EXPORT bool K_re_eq(const K_re_t* re, const char* text, size_t len) K_NOEXCEPT;

// Matches as K_re_match does and writes the spans of the whole match (groups[0]) and of the
// capture groups 1, 2, ... into up to `ngroups` (at least 1) entries. Returns the number of
// entries written on a match, 0 when there is none, -1 when matching failed (a resource limit
// was reached) or for a NULL argument.
K_EXPORT int K_re_exec(const K_re_t* re, const char* text, size_t len, K_re_span_t* groups,
                       size_t ngroups) K_NOEXCEPT;

// Number of capture groups in the pattern (group 0, the whole match, not counted).
K_EXPORT size_t K_re_group_count(const K_re_t* re) K_NOEXCEPT;

#ifdef __cplusplus
}
#endif
