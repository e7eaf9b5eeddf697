#pragma once
// Request validation: before dispatch, a request is checked against the schema of its API id:
// keys that must be present, keys that need others, and the form of values (a pattern, a length,
// a set of words). Validation only refuses; it never changes the request. Keys match without
// regard to case whatever the dictionary's flags; messages name keys as the schemas spell them.
//
// The patterns are compiled once, by ac_validate_init or by the first validation, and are then
// read-only: any number of threads may validate at once, each with its own request and buffer.

#include <stddef.h>

#include "core/vocab/api_id.h"
#include "kbase/hash_dict.h"

// Compiles the patterns. 1, or 0 with "Failed to compile pattern for ('<API id>') key '<key>'"
// in `errbuf`. Calling it again while compiled does nothing.
int ac_validate_init(char* errbuf, size_t errlen);
// Frees the compiled patterns; no validation may run meanwhile. The next validation compiles
// them again.
void ac_validate_deinit();

// 1 when `request` passes the schema of its API id or has none (unknown actions and actions
// without an API id pass: the dispatcher decides); 0 with the refusal in `errbuf` (NULL or 0
// length drops it). Only the first failing check is reported.
int ac_validate(const K_hash_dict_t* request, char* errbuf, size_t errlen);
// The same against the schema of one API id, whatever the request's action.
int ac_validate_action(h_api_id_t api, const K_hash_dict_t* request, char* errbuf, size_t errlen);
