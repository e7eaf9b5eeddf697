#pragma once
// JSON trees: parse text or a file into nodes, query them, build them, write them out.
//
// A node is an object, an array or a scalar. Objects keep their members in the order they were
// read or inserted; a key given twice keeps its first position and its last value. A node made by
// a create, parse or read call is a root that the caller owns and frees with K_json_node_destroy;
// inserting or appending it into another node hands it to that parent. Nodes reached through a
// parent are borrowed: valid until the parent changes or is destroyed. Texts returned as
// `const char*` belong to their node; `char*` results are malloc'ed and freed by the caller.
// Not thread-safe; a tree that nobody changes may be read from several threads.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kbase/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct K_json_node_s K_json_node_t;

typedef enum {
  K_JSON_NULL = 0,
  K_JSON_OBJECT = 1,
  K_JSON_ARRAY = 2,
  K_JSON_STRING = 3,
  K_JSON_INT = 4,   // a whole number that fits a signed 64-bit integer
  K_JSON_REAL = 5,  // any other number
  K_JSON_BOOL = 6,
} K_json_type_t;

// Nesting deeper than this is refused by the parser and by inserts.
#define K_JSON_MAX_DEPTH 128

// Write flags.
enum { K_JSON_WRITE_PRETTY = 0x1 };  // indented, one member or item per line

// --- making and freeing ---------------------------------------------------------------------

// An empty object or array, or null, for K_JSON_OBJECT, K_JSON_ARRAY and K_JSON_NULL; NULL for
// the other types (they have their own calls below).
K_EXPORT K_json_node_t* K_json_node_create(int type) K_NOEXCEPT;
K_EXPORT K_json_node_t* K_json_node_create_string(const char* text) K_NOEXCEPT;  // NULL text: NULL
K_EXPORT K_json_node_t* K_json_node_create_string_len(const char* text, size_t len) K_NOEXCEPT;
K_EXPORT K_json_node_t* K_json_node_create_int(int64_t value) K_NOEXCEPT;
K_EXPORT K_json_node_t* K_json_node_create_real(double value) K_NOEXCEPT;
K_EXPORT K_json_node_t* K_json_node_create_bool(bool value) K_NOEXCEPT;
// A deep copy (a new root); NULL for NULL.
K_EXPORT K_json_node_t* K_json_node_duplicate(const K_json_node_t* node) K_NOEXCEPT;
// Frees a node and everything under it; a node inside a tree is first taken out of its parent.
// NULL does nothing.
K_EXPORT void K_json_node_destroy(K_json_node_t* node) K_NOEXCEPT;

// --- reading ----------------------------------------------------------------------------------

// Parses `len` bytes of JSON text (one value, white space around it allowed). On failure: NULL,
// the reason into `errbuf`, and the 1-based line and column of the failure into `line` and
// `column` (each may be NULL).
K_EXPORT K_json_node_t* K_json_parse(const char* text, size_t len, char* errbuf, size_t errlen,
                                     size_t* line, size_t* column) K_NOEXCEPT;
// Reads and parses a whole file; NULL when it is missing, unreadable or not valid JSON.
K_EXPORT K_json_node_t* K_json_read_file(const char* path, char* errbuf, size_t errlen) K_NOEXCEPT;

// --- querying ---------------------------------------------------------------------------------

// The node's K_json_type_t; K_JSON_NULL for NULL.
K_EXPORT int K_json_node_type(const K_json_node_t* node) K_NOEXCEPT;
// Members of an object or items of an array; 0 for anything else.
K_EXPORT size_t K_json_node_size(const K_json_node_t* node) K_NOEXCEPT;
// The index-th member or item (NULL past the end); for an object member its key into `key`
// (may be NULL), for an array item `*key` is set to NULL.
K_EXPORT K_json_node_t* K_json_node_child(const K_json_node_t* node, size_t index,
                                          const char** key) K_NOEXCEPT;
// The node above, or NULL for a root.
K_EXPORT K_json_node_t* K_json_node_parent(const K_json_node_t* node) K_NOEXCEPT;

// Scalar values. Each answers false (and leaves `*out` alone) when the node is not of that type.
// A string may hold NUL bytes: `len` (may be NULL) gives its full length.
K_EXPORT const char* K_json_node_string(const K_json_node_t* node, size_t* len) K_NOEXCEPT;
K_EXPORT bool K_json_node_int(const K_json_node_t* node, int64_t* out) K_NOEXCEPT;
K_EXPORT bool K_json_node_real(const K_json_node_t* node,
                               double* out) K_NOEXCEPT;  // also for integers
K_EXPORT bool K_json_node_bool(const K_json_node_t* node, bool* out) K_NOEXCEPT;
// Any scalar as text: strings as they are, numbers as written in the parsed text (or in shortest
// form when built), "true" or "false"; NULL for null, objects and arrays. Caller frees.
K_EXPORT char* K_json_node_as_text(const K_json_node_t* node, size_t* len) K_NOEXCEPT;

// The member `key` of an object (NULL when absent or `obj` is no object).
K_EXPORT K_json_node_t* K_json_object_value(const K_json_node_t* obj, const char* key) K_NOEXCEPT;
// The member's string, NULL when absent or not a string.
K_EXPORT const char* K_json_object_value_string(const K_json_node_t* obj,
                                                const char* key) K_NOEXCEPT;
// True (with the value in `*out`) when the member is present and of that type.
K_EXPORT bool K_json_object_value_int(const K_json_node_t* obj, const char* key,
                                      int64_t* out) K_NOEXCEPT;
K_EXPORT bool K_json_object_value_bool(const K_json_node_t* obj, const char* key,
                                       bool* out) K_NOEXCEPT;

// Follows a path of '/'-separated steps from `node`: a step names an object member, or indexes
// an array with decimal digits ("items/0/name"). An empty path is the node itself. NULL when a
// step does not exist.
K_EXPORT K_json_node_t* K_json_path(const K_json_node_t* node, const char* path) K_NOEXCEPT;

// --- building ---------------------------------------------------------------------------------

// Sets the member `key` of `obj` to `value`, which must be a root; `obj` takes it over. An
// existing member of that key keeps its position and gets the new value (the old one is freed).
// False, with `value` still the caller's, when `obj` is no object, `value` is not a root or is
// `obj` or one of its ancestors, or the tree would nest deeper than K_JSON_MAX_DEPTH.
K_EXPORT bool K_json_object_insert(K_json_node_t* obj, const char* key,
                                   K_json_node_t* value) K_NOEXCEPT;
K_EXPORT bool K_json_object_insert_string(K_json_node_t* obj, const char* key,
                                          const char* text) K_NOEXCEPT;
K_EXPORT bool K_json_object_insert_int(K_json_node_t* obj, const char* key,
                                       int64_t value) K_NOEXCEPT;
K_EXPORT bool K_json_object_insert_real(K_json_node_t* obj, const char* key,
                                        double value) K_NOEXCEPT;
K_EXPORT bool K_json_object_insert_bool(K_json_node_t* obj, const char* key, bool value) K_NOEXCEPT;
// Removes and frees a member; false when it was absent.
K_EXPORT bool K_json_object_remove(K_json_node_t* obj, const char* key) K_NOEXCEPT;
// Appends `value` (a root) to an array, which takes it over; false as for inserting.
K_EXPORT bool K_json_array_append(K_json_node_t* array, K_json_node_t* value) K_NOEXCEPT;

// --- writing ----------------------------------------------------------------------------------

// The node as JSON text (K_JSON_WRITE_* flags). Text that is not valid UTF-8 is written with
// U+FFFD in place of each bad sequence. Caller frees; NULL for NULL.
K_EXPORT char* K_json_write(const K_json_node_t* node, unsigned flags, size_t* len) K_NOEXCEPT;
// Writes the text, followed by a line feed, to `path`, replacing the file only once all of it
// has been written.
K_EXPORT bool K_json_write_file(const K_json_node_t* node, const char* path, unsigned flags,
                                char* errbuf, size_t errlen) K_NOEXCEPT;

#ifdef __cplusplus
}
#endif
