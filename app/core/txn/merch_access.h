#pragma once
// What the core reads of a transaction's merchant record (h_merchinfo_t, owned by the merchant
// information module). That module installs the table at start-up; a NULL member, a NULL record
// or no table reads as the empty record: not loaded, industry 0, no flags, no processors or
// merchant ids, country and currency 840, language "en". Texts and dictionaries belong to the
// record.

#include <stdint.h>

#include "core/txn/txn.h"
#include "kbase/hash_dict.h"

typedef struct h_merch_access_s {
  bool (*loaded)(const h_merchinfo_t* m);  // merchant data has been loaded into the record
  uint32_t (*industry)(const h_merchinfo_t* m);
  uint32_t (*card_classes)(const h_merchinfo_t* m);   // 0x04/0x08 debit, 0x30 EBT, 0x80 Interac
  uint32_t (*standin_types)(const h_merchinfo_t* m);  // KC_cardtype_t bits
  uint32_t (*country_code)(const h_merchinfo_t* m);   // ISO 3166 numeric
  uint32_t (*currency_code)(const h_merchinfo_t* m);  // ISO 4217 numeric
  const char* (*language)(const h_merchinfo_t* m);    // merch_lang
  bool (*has_flag)(const h_merchinfo_t* m, const char* name);  // a merch_flags word
  const K_hash_dict_t* (*merch_ids)(const h_merchinfo_t* m);   // card type name -> id
  const char* (*merch_id)(const h_merchinfo_t* m);             // the default merchant id
  const K_hash_dict_t* (*processors)(const h_merchinfo_t* m);  // card type name -> processor
  const char* (*processor)(const h_merchinfo_t* m);            // the default processor
  const K_hash_dict_t* (*rcpt_fields)(const h_merchinfo_t* m);  // merch_name, merch_addr1 ...
} h_merch_access_t;
// Installs the table (copied); NULL removes it. Called while no transaction runs.
void h_set_merch_access(const h_merch_access_t* access);

namespace h::merch {
// The members of the installed table for `txn`'s record, with the empty record's defaults.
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
