#pragma once
// Standin and tab prohibit reasons of a transaction's card, and merging chip data into the card
// entry. Under the transaction's lock on the thread that runs its machine.

#include <stdint.h>

#include "core/txn/txn.h"

// Computes standin_prohibit and tab_prohibit from `card`, the card type and the merchant's
// allowances; logs each step at DEBUG.
void h_validate_standin_tab(h_txn_t* txn);
// Merges the tags of BER-TLV hex text `tlv_hex` over the card entry's "icc" (a tag in both takes
// the new value). Empty text changes nothing; without a stored "icc" the text becomes it. A
// stored or new text that does not parse leaves "icc" as it was, with a WARN line.
void h_merge_icc(h_txn_t* txn, const char* tlv_hex);

namespace h {
// The standin allow mask h_validate_standin_tab applies: the KC_store_result_t bits that the
// merchant's allowances excuse for this card.
uint32_t standin_allow_mask(const h_txn_t* txn);
}  // namespace h
