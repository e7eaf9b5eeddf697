#pragma once
// K_hash_dict_t: string-to-string dictionary, the universal record of the system (client requests
// and replies, device results, payment server messages, card and receipt data).
// Entries always enumerate in insertion order. Keys and values are byte strings; the plain calls
// take NUL-terminated text, the _len calls take pointer and length. Not thread-safe.

#include <stdbool.h>
#include <stddef.h>

#include "kbase/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct K_hash_dict_s K_hash_dict_t;

enum {
  K_HASH_DICT_NOCASE = 0x1,   // keys match without regard to ASCII case; the first spelling stays
  K_HASH_DICT_MULTI = 0x2,    // a key may hold several values (K_hash_dict_add appends)
  K_HASH_DICT_ORDERED = 0x4,  // insertion order (always kept; accepted for callers that ask)
};
// Client requests and replies: keys match without regard to case, the later value wins.
#define K_HASH_DICT_REQUEST (K_HASH_DICT_NOCASE | K_HASH_DICT_ORDERED)

// A new empty dictionary; the caller owns it. `size_hint` is the expected number of keys.
K_EXPORT K_hash_dict_t* K_hash_dict_create(size_t size_hint, unsigned flags);
// A request dictionary (K_HASH_DICT_REQUEST).
K_EXPORT K_hash_dict_t* K_hash_dict_create_request(void);
K_EXPORT void K_hash_dict_destroy(K_hash_dict_t* d);  // NULL does nothing
K_EXPORT unsigned K_hash_dict_flags(const K_hash_dict_t* d);
// A deep copy with the same flags and order; NULL for NULL.
K_EXPORT K_hash_dict_t* K_hash_dict_duplicate(const K_hash_dict_t* d);

// Sets `key` to `value`, replacing every value it had (its position stays). False on NULL args.
K_EXPORT bool K_hash_dict_insert(K_hash_dict_t* d, const char* key, const char* value);
K_EXPORT bool K_hash_dict_insert_len(K_hash_dict_t* d, const char* key, size_t key_len,
                                     const char* value, size_t value_len);
// Multi-valued dictionaries: appends another value to `key`. Others: as insert.
K_EXPORT bool K_hash_dict_add(K_hash_dict_t* d, const char* key, const char* value);
K_EXPORT bool K_hash_dict_add_len(K_hash_dict_t* d, const char* key, size_t key_len,
                                  const char* value, size_t value_len);

// The (first) value of `key`, NUL-terminated, or NULL when absent. Valid until the key changes.
K_EXPORT const char* K_hash_dict_get(const K_hash_dict_t* d, const char* key);
K_EXPORT const char* K_hash_dict_get_len(const K_hash_dict_t* d, const char* key, size_t key_len,
                                         size_t* value_len);
K_EXPORT bool K_hash_dict_exists(const K_hash_dict_t* d, const char* key);
// Number of values of `key` (0 when absent), and the n-th of them (NULL past the end).
K_EXPORT size_t K_hash_dict_get_count(const K_hash_dict_t* d, const char* key);
K_EXPORT const char* K_hash_dict_get_nth(const K_hash_dict_t* d, const char* key, size_t n);

// Removes `key` with all its values; false when it was absent.
K_EXPORT bool K_hash_dict_remove(K_hash_dict_t* d, const char* key);
K_EXPORT void K_hash_dict_clear(K_hash_dict_t* d);
// Number of keys.
K_EXPORT size_t K_hash_dict_count(const K_hash_dict_t* d);

// Copies every key of `src` into `dst`; a key of `src` replaces the values it had in `dst`
// (multi-valued `dst`: the values are appended). NULL `src` does nothing.
K_EXPORT void K_hash_dict_merge(K_hash_dict_t* dst, const K_hash_dict_t* src);

// Calls `cb` for every value in insertion order (each value of a multi-valued key); stops when
// `cb` returns false. The dictionary must not change during the walk.
typedef bool (*K_hash_dict_enum_cb)(const char* key, const char* value, void* arg);
K_EXPORT void K_hash_dict_enumerate(const K_hash_dict_t* d, K_hash_dict_enum_cb cb, void* arg);
// Cursor form of the walk: start with *pos = 0; each call yields the next key and value and
// returns false at the end.
K_EXPORT bool K_hash_dict_next(const K_hash_dict_t* d, size_t* pos, const char** key,
                               const char** value);

#ifdef __cplusplus
}
#endif
