#pragma once
// Random numbers from the system's cryptographically secure generator. Every draw is fresh from
// the generator, so a K_rand_t holds no state that threads could share badly: it is safe to draw
// from one source on several threads at once.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kbase/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct K_rand_s K_rand_t;

// A random source; NULL when the system generator cannot be used. The caller owns it.
K_EXPORT K_rand_t* K_rand_create(void) K_NOEXCEPT;
K_EXPORT void K_rand_destroy(K_rand_t* r) K_NOEXCEPT;  // NULL does nothing

// A uniform draw from [lo, hi): lo inclusive, hi exclusive, without modulo bias. Returns lo when
// hi <= lo.
K_EXPORT int64_t K_rand_range(K_rand_t* r, int64_t lo, int64_t hi) K_NOEXCEPT;
// A uniform unsigned 64-bit draw.
K_EXPORT uint64_t K_rand_uint64(K_rand_t* r) K_NOEXCEPT;

// Fills `buf` with `n` random bytes; false (and `buf` zeroed) when the generator fails.
K_EXPORT bool K_rand_bytes(void* buf, size_t n) K_NOEXCEPT;

#ifdef __cplusplus
}
#endif
