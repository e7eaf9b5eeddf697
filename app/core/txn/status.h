#pragma once
// The progress status of a running request and whether it may still be canceled. Under the
// transaction's lock on the thread that runs its machine; the two updates also take its
// dev_res_lock.

#include "core/txn/txn.h"

// Sets dev_status and dev_status_text ("Working..." for a NULL or empty text) under
// dev_res_lock. The text is kept by reference: pass static texts.
void h_status_update(h_txn_t* txn, int status, const char* text);
// A non-empty JSON text becomes the pending external selection and counts in ext_select_rec; an
// empty one clears the pending selection. Under dev_res_lock.
void h_status_update_external_select(h_txn_t* txn, const char* json);
// The request carries the delayresponse flag.
bool h_delayed_response(const h_txn_t* txn);
// Whether a cancel request may still stop this request: not once canceled or finished, and only
// for the actions that run a device or a payment.
bool h_is_cancelable(const h_txn_t* txn);
