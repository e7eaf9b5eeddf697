#pragma once
// K_store_t: typed values under unsigned 64-bit keys (a device driver's state). A key holds one
// value of one kind: bool, unsigned, signed, string or an owned object with its destructor. A get
// finds only its own kind and leaves `*out` as it was when the key is absent or of another kind.
// Replacing or removing a value frees it (strings are wiped, objects go to their destructor).
// Not thread-safe.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kbase/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct K_store_s K_store_t;
typedef void (*K_store_free_cb)(void* obj);

// A new empty store; the caller owns it.
K_EXPORT K_store_t* K_store_create(void);
// Frees every value, then the store. NULL does nothing.
K_EXPORT void K_store_destroy(K_store_t* s);

// Each set replaces whatever `key` held. False on NULL args or when out of memory.
K_EXPORT bool K_store_set_bool(K_store_t* s, uint64_t key, bool value);
K_EXPORT bool K_store_set_uint(K_store_t* s, uint64_t key, uint64_t value);
K_EXPORT bool K_store_set_int(K_store_t* s, uint64_t key, int64_t value);
K_EXPORT bool K_store_set_str(K_store_t* s, uint64_t key, const char* value);  // copied
// The store owns `obj` from this call on, also when the call fails: `destroy` (NULL: nothing to
// free) then frees it at once. Setting the object a key already holds only updates `destroy`.
K_EXPORT bool K_store_set_ptr(K_store_t* s, uint64_t key, void* obj, K_store_free_cb destroy);

// True when `key` holds a value of that kind; then `*out` (NULL allowed) gets it. A string stays
// valid until the key changes; an object stays the store's.
K_EXPORT bool K_store_get_bool(const K_store_t* s, uint64_t key, bool* out);
K_EXPORT bool K_store_get_uint(const K_store_t* s, uint64_t key, uint64_t* out);
K_EXPORT bool K_store_get_int(const K_store_t* s, uint64_t key, int64_t* out);
K_EXPORT bool K_store_get_str(const K_store_t* s, uint64_t key, const char** out);
K_EXPORT bool K_store_get_ptr(const K_store_t* s, uint64_t key, void** out);
// Removes an object from the store without freeing it and hands it to the caller; NULL (and
// nothing removed) when `key` holds no object.
K_EXPORT void* K_store_take_ptr(K_store_t* s, uint64_t key);

// Whether `key` holds a value of any kind.
K_EXPORT bool K_store_exists(const K_store_t* s, uint64_t key);
// Frees the value of `key`; false when it was absent.
K_EXPORT bool K_store_remove(K_store_t* s, uint64_t key);
K_EXPORT size_t K_store_count(const K_store_t* s);

#ifdef __cplusplus
}
#endif
