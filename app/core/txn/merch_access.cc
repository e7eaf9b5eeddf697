// The merchant record as the core reads it, through the table its module installs.
#include "core/txn/merch_access.h"

#include <mutex>

#include "kcard/cardtype.h"

namespace {

constexpr uint32_t kDefaultCode = 840;

// Written while no transaction runs, read by every transaction: a plain copy is enough, the
// mutex only orders the install against concurrent readers in tests.
std::mutex access_mutex;
h_merch_access_t access_table{};

h_merch_access_t table() {
  std::scoped_lock lock(access_mutex);
  return access_table;
}

const h_merchinfo_t* record(const h_txn_t* txn) { return txn ? txn->merchinfo : nullptr; }

template <typename R, typename F, typename... A>
R call(const h_txn_t* txn, F h_merch_access_t::*member, R dflt, A... args) {
  h_merch_access_t t = table();
  const h_merchinfo_t* m = record(txn);
  if (!m || !(t.*member)) return dflt;
  return (t.*member)(m, args...);
}

}  // namespace

void h_set_merch_access(const h_merch_access_t* access) {
  std::scoped_lock lock(access_mutex);
  access_table = access ? *access : h_merch_access_t{};
}

namespace h::merch {

bool loaded(const h_txn_t* txn) { return call(txn, &h_merch_access_t::loaded, false); }
uint32_t industry(const h_txn_t* txn) { return call(txn, &h_merch_access_t::industry, 0u); }
uint32_t card_classes(const h_txn_t* txn) {
  return call(txn, &h_merch_access_t::card_classes, 0u);
}
uint32_t standin_types(const h_txn_t* txn) {
  return call(txn, &h_merch_access_t::standin_types, 0u);
}
uint32_t country_code(const h_txn_t* txn) {
  uint32_t c = call(txn, &h_merch_access_t::country_code, kDefaultCode);
  return c ? c : kDefaultCode;
}
uint32_t currency_code(const h_txn_t* txn) {
  uint32_t c = call(txn, &h_merch_access_t::currency_code, kDefaultCode);
  return c ? c : kDefaultCode;
}
const char* language(const h_txn_t* txn) {
  const char* l = call(txn, &h_merch_access_t::language, static_cast<const char*>(nullptr));
  return l && *l ? l : "en";
}
bool has_flag(const h_txn_t* txn, const char* name) {
  return call(txn, &h_merch_access_t::has_flag, false, name);
}
const K_hash_dict_t* merch_ids(const h_txn_t* txn) {
  return call(txn, &h_merch_access_t::merch_ids, static_cast<const K_hash_dict_t*>(nullptr));
}
const char* merch_id(const h_txn_t* txn) {
  return call(txn, &h_merch_access_t::merch_id, static_cast<const char*>(nullptr));
}
const K_hash_dict_t* processors(const h_txn_t* txn) {
  return call(txn, &h_merch_access_t::processors, static_cast<const K_hash_dict_t*>(nullptr));
}
const char* processor(const h_txn_t* txn) {
  return call(txn, &h_merch_access_t::processor, static_cast<const char*>(nullptr));
}
const K_hash_dict_t* rcpt_fields(const h_txn_t* txn) {
  return call(txn, &h_merch_access_t::rcpt_fields, static_cast<const K_hash_dict_t*>(nullptr));
}

const char* processor_for(const h_txn_t* txn, uint32_t card_type) {
  const K_hash_dict_t* procs = processors(txn);
  const char* name = KC_cardtype_to_str(card_type);
  if (!procs || !name) return nullptr;
  return K_hash_dict_get(procs, name);
}

}  // namespace h::merch

uint32_t h_industry_to_rcpt_industry(const h_txn_t* txn) {
  uint32_t industry = h::merch::industry(txn);
  switch (industry) {
    case 1: case 2: case 4: case 16: case 32: case 64: case 128:
      return industry;
    case 8:
      return 1;
    default:
      return 0;
  }
}
