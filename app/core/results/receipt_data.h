#pragma once
// Receipt data of a reply and the receipt blocks the receipt library renders from it. The reply
// writer calls h_txn_add_receipt_data and then h_txn_update_rcpt_output just before it writes.
// Under the transaction's lock, on the thread that runs its machine.

#include "core/txn/txn.h"

// Gathers the reply's receipt pairs (extra reply pairs, the server's "rcpt_" pairs, tip and
// cashback, card type and class, cardholder name, language, masked account, the chip data of a
// chip decline) for the payment actions.
void h_txn_update_rcpt_data(h_txn_t* txn);
// h_txn_update_rcpt_data for the actions whose replies carry receipts, then the merchant's
// receipt fields and "merch_id"/"merch_proc" of the reply's card type.
void h_txn_add_receipt_data(h_txn_t* txn);
// Renders the receipt types the request's "h_rcpt" (or the rcpt settings) ask for into the reply
// as "h_rcpt_<block>", or "h_rcpt_<type>_<block>" when several types were asked for.
void h_txn_update_rcpt_output(h_txn_t* txn);
// The merchant and customer receipt texts printed on the device by a standalone sale.
void h_txn_standalone_gen_receipt_data(h_txn_t* txn);
