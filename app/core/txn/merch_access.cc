// The merchant record as the core reads it.
#include "core/txn/merch_access.h"

#include "flows/merchant/merchinfo.h"
#include "kcard/cardtype.h"

namespace {

// Serves as both the country and the currency when the record is missing or holds 0 there.
constexpr uint32_t kDefaultCode = 840;

// Folds a NULL transaction and a missing record into one NULL, so the accessors below need a
// single test.
const h_merchinfo_t* record(const h_txn_t* txn) { return txn ? txn->merchinfo : nullptr; }

// The result points into the record's string and is good only while that string is neither changed
// nor destroyed.
const char* text_or_null(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

}  // namespace

namespace h::merch {

bool loaded(const h_txn_t* txn) {
  const h_merchinfo_t* m = record(txn);
  return m && m->loaded;
}
uint32_t industry(const h_txn_t* txn) {
  const h_merchinfo_t* m = record(txn);
  return m ? m->industry : 0u;
}
uint32_t card_classes(const h_txn_t* txn) {
  const h_merchinfo_t* m = record(txn);
  return m ? m->card_classes : 0u;
}
uint32_t standin_types(const h_txn_t* txn) {
  const h_merchinfo_t* m = record(txn);
  return m ? m->standin_types : 0u;
}
uint32_t country_code(const h_txn_t* txn) {
  const h_merchinfo_t* m = record(txn);
  // A stored 0 means not set and gives the default, just as a missing record does.
  return m && m->country_code ? m->country_code : kDefaultCode;
}
uint32_t currency_code(const h_txn_t* txn) {
  const h_merchinfo_t* m = record(txn);
  return m && m->currency_code ? m->currency_code : kDefaultCode;
}
const char* language(const h_txn_t* txn) {
  const h_merchinfo_t* m = record(txn);
  return m && !m->language.empty() ? m->language.c_str() : "en";
}
bool has_flag(const h_txn_t* txn, const char* name) {
  const h_merchinfo_t* m = record(txn);
  return m && h_merchinfo_has_flag(m, name);
}
const K_hash_dict_t* merch_ids(const h_txn_t* txn) {
  const h_merchinfo_t* m = record(txn);
  // Borrowed from the record, which keeps ownership; the same holds for the other dictionaries
  // returned here.
  return m ? m->merch_ids.get() : nullptr;
}
const char* merch_id(const h_txn_t* txn) {
  const h_merchinfo_t* m = record(txn);
  return m ? text_or_null(m->merch_id) : nullptr;
}
const K_hash_dict_t* processors(const h_txn_t* txn) {
  const h_merchinfo_t* m = record(txn);
  return m ? m->processors.get() : nullptr;
}
const char* processor(const h_txn_t* txn) {
  const h_merchinfo_t* m = record(txn);
  return m ? text_or_null(m->processor) : nullptr;
}
const K_hash_dict_t* rcpt_fields(const h_txn_t* txn) {
  const h_merchinfo_t* m = record(txn);
  return m ? m->rcpt_fields.get() : nullptr;
}

// The dictionary is keyed by the card type's name, so the number is turned into text first. A type
// without a name and a record without processors both end in NULL before the lookup.
const char* processor_for(const h_txn_t* txn, uint32_t card_type) {
  const K_hash_dict_t* procs = processors(txn);
  const char* name = KC_cardtype_to_str(card_type);
  if (!procs || !name) return nullptr;
  return K_hash_dict_get(procs, name);
}

}  // namespace h::merch

uint32_t h_industry_to_rcpt_industry(const h_txn_t* txn) {
  uint32_t industry = h::merch::industry(txn);
  // The whole value is compared, not its bits: 3 matches neither 1 nor 2 and gives 0, as does the
  // industry 0 of a missing record.
  switch (industry) {
    case 1: case 2: case 4: case 16: case 32: case 64: case 128:
      return industry;
    case 8:
      return 1;
    default:
      return 0;
  }
}
