#pragma once
// "Map TTID" (ten states): reads the identifiers a request carries (the server's "ttid", or
// "h_ttid", "H" and a stored transaction's number) and rewrites the request into what must be
// done. Ends done in every case; a stored number unknown for the user leaves INVALID_PARAM "ttid
// not found for user" set while later steps run.

#include "core/txn/txn.h"
#include "kbase/state_machine.h"

K_state_machine_t* h_create_state_machine_map_ttid();

namespace h::ttid {
// A "ttid" beginning with "H" or "h" moves to "h_ttid"; an "h_ttid" without it moves to "ttid".
void normalise_ids(K_hash_dict_t* request);
// The rewrites of the machine's states; each answers whether it applied.
// Stored sub-action update: a passthrough field edit on the server's ttid.
bool rewrite_update(h_txn_t* txn);
// Stored sub-action void: a passthrough reversal.
bool rewrite_reversal(h_txn_t* txn);
// A field edit, adjust, force or completion of a stored transaction not yet uploaded: standin
// update.
bool rewrite_stored_field_edit(h_txn_t* txn);
// A reversal or void of one: standin void.
bool rewrite_stored_reversal(h_txn_t* txn);
}  // namespace h::ttid
