#pragma once
// The languages of a transaction and the device texts in them. Under the transaction's lock on
// the thread that runs its machine.

#include "core/txn/txn.h"
#include "core/vocab/vocab.h"
#include "kdevices/kd_msg.h"

// The first language text found in the card entry's "language", the response's "language" or
// the request's "h_language" (English when none); in country 124 only English and French.
h_language_t h_get_customer_language(const h_txn_t* txn);
// The merchant's language text, with the same country rule.
h_language_t h_get_merchant_language(const h_txn_t* txn);
// The same limited to 0 to 4.
h_language_t h_get_display_language(const h_txn_t* txn);
h_language_t h_get_display_language_merch(const h_txn_t* txn);
// The device library's message `message_id` in the customer's (customer true) or merchant's
// display language; static text, NULL for an id that is not a message.
const char* h_get_display_message_int(const h_txn_t* txn, KD_msg_t message_id, bool customer);
const char* h_get_display_message(const h_txn_t* txn, KD_msg_t message_id);
const char* h_get_display_message_merch(const h_txn_t* txn, KD_msg_t message_id);
