#pragma once
// Amounts of a transaction (money texts read as hundredths), card-not-present, the food amount
// check, the card helpers that rebuild the card from the card entry, and the merchant's own BIN
// ranges. Under the transaction's lock, on the thread that runs its machine. Texts returned as
// char* are malloc'd; free them with free().

#include <stddef.h>
#include <stdint.h>

#include "core/txn/txn.h"
#include "kbase/hash_dict.h"
#include "kcard/binranges.h"

// The transaction is card-not-present: the key flag, an e-commerce or mail order industry
// (0x2, 0x4), or a request "cardpresent" that is not true.
bool h_txn_iscnp(const h_txn_t* txn);

// Whether the transaction may carry an amount, and whether it needs one.
bool h_txn_amount_allowed(const h_txn_t* txn);
bool h_txn_amount_required(const h_txn_t* txn);

// The request's "amount" plus `tip` plus `cashback`, in cents; 0 when "amount" is absent or
// empty, or when the sum does not fit in 64 bits.
int64_t h_txn_calc_amount_num(const h_txn_t* txn);
// That total as a money text with its sign and two decimals ("-0.50"); false with an empty
// text when there is no amount or the buffer is too small.
bool h_txn_calc_amount(const h_txn_t* txn, char* buf, size_t size);

// Checks the request's "h_foodamount" against "amount" and rewrites it in the normal money form.
// True without "h_foodamount"; "maybe" (any case) only when `allow_maybe`. False with the reason
// in `errbuf`.
bool h_txn_verify_food_amount(K_hash_dict_t* request, bool allow_maybe, char* errbuf,
                              size_t errlen);

// The card entry's account, its last four digits, or the account masked with 'X' but for the
// last four: new texts, NULL when no card can be built from the card entry.
char* h_txn_get_account(const h_txn_t* txn);
char* h_txn_get_account_last4(const h_txn_t* txn);
char* h_txn_get_account_masked(const h_txn_t* txn);

// A new BIN range set of the merchant (gift ranges and the RID/AID list of db_result, debit,
// Interac and EBT from the merchant's card classes) into *out: 1. Ranges that do not load are
// logged and left out. 0 with the reason in `errbuf` (and *out NULL) when no set can be made.
int h_txn_get_merchant_bins(const h_txn_t* txn, KC_binranges_t** out, char* errbuf,
                            size_t errlen);
