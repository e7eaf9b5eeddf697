#pragma once
// What the core reads of a transaction's merchant record (h_merchinfo_t, the merchant module's,
// flows/merchant/merchinfo.h). A NULL record reads as the empty record: not loaded, industry 0,
// no flags, no processors or merchant ids, country and currency 840, language "en". Texts and
// dictionaries belong to the record.

#include <stdint.h>

#include "core/txn/txn.h"
#include "kbase/hash_dict.h"

namespace h::merch {
// The fields of `txn`'s record, with the empty record's defaults.
bool loaded(const h_txn_t* txn);
uint32_t industry(const h_txn_t* txn);
uint32_t card_classes(const h_txn_t* txn);
uint32_t standin_types(const h_txn_t* txn);
uint32_t country_code(const h_txn_t* txn);
uint32_t currency_code(const h_txn_t* txn);
const char* language(const h_txn_t* txn);  // never NULL
bool has_flag(const h_txn_t* txn, const char* name);
const K_hash_dict_t* merch_ids(const h_txn_t* txn);
const char* merch_id(const h_txn_t* txn);
const K_hash_dict_t* processors(const h_txn_t* txn);
const char* processor(const h_txn_t* txn);
const K_hash_dict_t* rcpt_fields(const h_txn_t* txn);
// The processor of a card type (KC_cardtype_t), from the processors dictionary; NULL when none.
const char* processor_for(const h_txn_t* txn, uint32_t card_type);
}  // namespace h::merch

// The receipt library's industry of the merchant's industry: 1, 2, 4, 16, 32, 64 and 128 as they
// are, 8 as 1, anything else 0.
uint32_t h_industry_to_rcpt_industry(const h_txn_t* txn);
