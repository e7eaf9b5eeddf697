#pragma once
// Lists of strings, unsigned 64-bit numbers and pointers, and a doubly linked list of pointers.
// A list made with K_LIST_SORTED keeps its items in ascending order: an append puts the item at
// its place, after the items equal to it. Not thread-safe.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kbase/export.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { K_LIST_SORTED = 0x1 };
// What a find answers when nothing matches.
#define K_LIST_NPOS ((size_t)-1)

// --- strings (copied in; ascending byte order when sorted) ---
typedef struct K_str_list_s K_str_list_t;
K_EXPORT K_str_list_t* K_str_list_create(unsigned flags);
K_EXPORT void K_str_list_destroy(K_str_list_t* l);  // NULL does nothing
// False on NULL args or when out of memory.
K_EXPORT bool K_str_list_append(K_str_list_t* l, const char* s);
// Inserts before item `n` (`n` = count appends); false past the end and on sorted lists.
K_EXPORT bool K_str_list_insert_at(K_str_list_t* l, size_t n, const char* s);
// The n-th item, or NULL past the end; valid until that item is removed.
K_EXPORT const char* K_str_list_get_nth(const K_str_list_t* l, size_t n);
K_EXPORT bool K_str_list_remove_nth(K_str_list_t* l, size_t n);
K_EXPORT size_t K_str_list_count(const K_str_list_t* l);
// Index of the first item equal to `s`, or K_LIST_NPOS.
K_EXPORT size_t K_str_list_find(const K_str_list_t* l, const char* s);

// --- unsigned 64-bit numbers ---
typedef struct K_u64_list_s K_u64_list_t;
K_EXPORT K_u64_list_t* K_u64_list_create(unsigned flags);
K_EXPORT void K_u64_list_destroy(K_u64_list_t* l);
K_EXPORT bool K_u64_list_append(K_u64_list_t* l, uint64_t v);
K_EXPORT bool K_u64_list_insert_at(K_u64_list_t* l, size_t n, uint64_t v);
// False past the end (then `*out` is left as it was).
K_EXPORT bool K_u64_list_get_nth(const K_u64_list_t* l, size_t n, uint64_t* out);
K_EXPORT bool K_u64_list_remove_nth(K_u64_list_t* l, size_t n);
K_EXPORT size_t K_u64_list_count(const K_u64_list_t* l);
K_EXPORT size_t K_u64_list_find(const K_u64_list_t* l, uint64_t v);

// --- pointers (never NULL) ---
// Orders two items: negative, zero or positive as with strcmp.
typedef int (*K_ptr_list_cmp_cb)(const void* a, const void* b, void* arg);
typedef void (*K_ptr_list_free_cb)(void* item);
typedef struct K_ptr_list_s K_ptr_list_t;
// `cmp` (needed when sorted, else NULL allowed) orders the items and decides what find matches;
// without it find matches the pointer itself. With `destroy` the list owns its items and frees
// them on remove and destroy.
K_EXPORT K_ptr_list_t* K_ptr_list_create(unsigned flags, K_ptr_list_cmp_cb cmp,
                                         K_ptr_list_free_cb destroy, void* arg);
K_EXPORT void K_ptr_list_destroy(K_ptr_list_t* l);
K_EXPORT bool K_ptr_list_append(K_ptr_list_t* l, void* item);
K_EXPORT bool K_ptr_list_insert_at(K_ptr_list_t* l, size_t n, void* item);
K_EXPORT void* K_ptr_list_get_nth(const K_ptr_list_t* l, size_t n);
K_EXPORT bool K_ptr_list_remove_nth(K_ptr_list_t* l, size_t n);
// Removes the n-th item without freeing it and hands it to the caller; NULL past the end.
K_EXPORT void* K_ptr_list_take_nth(K_ptr_list_t* l, size_t n);
K_EXPORT size_t K_ptr_list_count(const K_ptr_list_t* l);
K_EXPORT size_t K_ptr_list_find(const K_ptr_list_t* l, const void* item);

// --- doubly linked list of pointers; the values stay the caller's ---
typedef struct K_linked_list_s K_linked_list_t;
typedef struct K_linked_list_node_s K_linked_list_node_t;
K_EXPORT K_linked_list_t* K_linked_list_create(void);
K_EXPORT void K_linked_list_destroy(K_linked_list_t* l);  // frees the nodes only
// The new node, or NULL on NULL list or out of memory. A node stays valid until it is removed.
K_EXPORT K_linked_list_node_t* K_linked_list_push_front(K_linked_list_t* l, void* value);
K_EXPORT K_linked_list_node_t* K_linked_list_push_back(K_linked_list_t* l, void* value);
// Unlinks and frees `node`; false when it is not a node of `l`.
K_EXPORT bool K_linked_list_remove(K_linked_list_t* l, K_linked_list_node_t* node);
// The first node and the one after `node`; NULL at the end.
K_EXPORT K_linked_list_node_t* K_linked_list_first(const K_linked_list_t* l);
K_EXPORT K_linked_list_node_t* K_linked_list_next(const K_linked_list_node_t* node);
K_EXPORT void* K_linked_list_value(const K_linked_list_node_t* node);
K_EXPORT size_t K_linked_list_count(const K_linked_list_t* l);

#ifdef __cplusplus
}
#endif
