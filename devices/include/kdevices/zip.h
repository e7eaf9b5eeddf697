#pragma once
// KD_zip_t: an in-memory builder of ZIP archives whose files are stored uncompressed.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kdevices/kd_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KD_zip_s KD_zip_t;

KD_EXPORT KD_zip_t* KD_zip_create(void) KD_NOEXCEPT;
// Adds a copy of `len` bytes as file `name`; a name added again replaces the earlier bytes and
// keeps its place. False (nothing changed) for no builder, an empty name, a name holding a path
// separator or "..", no data or a length of 0.
KD_EXPORT bool KD_zip_add(KD_zip_t* zip, const char* name, const void* data,
                          size_t len) KD_NOEXCEPT;
// Frees the builder and returns the archive as new malloc'ed bytes (free()); NULL for no builder,
// no `out_len`, or an archive too large for the format.
KD_EXPORT uint8_t* KD_zip_finish(KD_zip_t* zip, size_t* out_len) KD_NOEXCEPT;
KD_EXPORT void KD_zip_cancel(KD_zip_t* zip) KD_NOEXCEPT;  // NULL does nothing

#ifdef __cplusplus
}
#endif
