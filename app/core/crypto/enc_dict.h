#pragma once
// h_enc_dict_t: an in-memory dictionary whose values are kept encrypted (AES-256-CBC) under a key
// that only the dictionary knows; credentials, card data and PINs live in one while Halvani holds
// them. Each value is stored as a fresh 16-byte IV followed by the ciphertext of the value's
// bytes *and its terminating NUL* (a value of n characters takes 16 + 16 * ((n + 1) / 16 + 1)
// bytes). Stored standin values follow another rule (no NUL): use h::aes256cbc_encrypt of
// core/crypto/crypto.h for them, never this dictionary's layout.
//
// Keys match without regard to ASCII case, as in request dictionaries. Values are text: they end
// at their first NUL. Every value handed out is a new malloc'd copy that the caller frees with
// free(). No lock: a transaction's dictionaries are used under the transaction's lock.

#include <stdbool.h>
#include <stddef.h>

#include "kbase/hash_dict.h"

typedef struct h_enc_dict_s h_enc_dict_t;
// A snapshot of a dictionary's keys, walked by h_enc_dict_enumerate_next.
typedef struct h_enc_dict_enum_s h_enc_dict_enum_t;

// A new empty dictionary with a fresh random key; the caller destroys it. NULL only when the
// system's random generator fails.
h_enc_dict_t* h_enc_dict_create();
// Wipes the key and frees everything; NULL does nothing.
void h_enc_dict_destroy(h_enc_dict_t* d);

// Stores `value` under `key`, replacing an earlier value of the key. A NULL dictionary, an empty
// key or an empty value does nothing (an earlier value then stays).
void h_enc_dict_insert(h_enc_dict_t* d, const char* key, const char* value);
// True when `key` is present; with `value` not NULL, *value is a new decrypted copy (NULL when
// absent).
bool h_enc_dict_get(const h_enc_dict_t* d, const char* key, char** value);
// A new decrypted copy of the value of `key`, or NULL when absent.
char* h_enc_dict_get_direct(const h_enc_dict_t* d, const char* key);
void h_enc_dict_remove(h_enc_dict_t* d, const char* key);
size_t h_enc_dict_num_keys(const h_enc_dict_t* d);

// A new plain dictionary (K_HASH_DICT_REQUEST) of every key and decrypted value, in insertion
// order; the caller destroys it. NULL for a NULL dictionary.
K_hash_dict_t* h_enc_dict_to_unenc(const h_enc_dict_t* d);
// A new encrypted dictionary holding every pair of `plain` (empty values are skipped); NULL plain
// gives an empty dictionary.
h_enc_dict_t* h_enc_dict_from_unenc(const K_hash_dict_t* plain);
// Inserts every pair of `plain` into *d (created when *d is NULL) and destroys `plain`.
void h_enc_dict_merge_dict(h_enc_dict_t** d, K_hash_dict_t* plain);
// A new dictionary with its own key and the same pairs (each value decrypted and encrypted
// again); NULL for NULL.
h_enc_dict_t* h_enc_dict_duplicate(const h_enc_dict_t* d);

// Starts a walk over a snapshot of the keys; returns their number. *e is freed with
// h_enc_dict_enumerate_free (even when the count is 0).
size_t h_enc_dict_enumerate(const h_enc_dict_t* d, h_enc_dict_enum_t** e);
// The next key of the snapshot that is still present: *key is owned by the enumeration (valid
// until it is freed), *value (when `value` is not NULL) a new decrypted copy. False at the end.
bool h_enc_dict_enumerate_next(const h_enc_dict_t* d, h_enc_dict_enum_t* e, const char** key,
                               char** value);
void h_enc_dict_enumerate_free(h_enc_dict_enum_t* e);  // NULL does nothing
