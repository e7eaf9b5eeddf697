// Languages and display texts of a transaction.
#include "core/txn/language.h"

#include <cstdlib>
#include <cstring>

#include "core/txn/merch_access.h"
#include "kdevices/kd_msg.h"

namespace {

constexpr uint32_t kCountryCanada = 124;

// In Canada only English and French are offered.
h_language_t country_rule(const h_txn_t* txn, h_language_t lang) {
  // Relies on the order of the enum: a value at or after H_LANGUAGE_ES becomes English, and the
  // ones before it pass unchanged.
  if (h::merch::country_code(txn) == kCountryCanada && lang >= H_LANGUAGE_ES) return H_LANGUAGE_EN;
  return lang;
}

h_language_t display_limit(h_language_t lang) {
  // A value outside the range on either side becomes English, not the nearest bound.
  return lang >= H_LANGUAGE_EN && lang <= H_LANGUAGE_IT ? lang : H_LANGUAGE_EN;
}

const char* plain_value(const h::Dict& d, const char* key) {
  const char* v = d ? K_hash_dict_get(d.get(), key) : nullptr;
  // An empty text counts as missing, so the search goes on to the next source.
  return v && *v ? v : nullptr;
}

}  // namespace

h_language_t h_get_customer_language(const h_txn_t* txn) {
  if (!txn) return H_LANGUAGE_EN;
  h_language_t lang = H_LANGUAGE_EN;
  char* entry = txn->card_entry ? h_enc_dict_get_direct(txn->card_entry.get(), "language") : nullptr;
  // The first non-empty text decides, whatever h_language_from_str makes of it; later sources are
  // not tried after that.
  if (entry && *entry) {
    lang = h_language_from_str(entry);
  } else if (const char* v = plain_value(txn->response, "language")) {
    lang = h_language_from_str(v);
  } else if (const char* v2 = plain_value(txn->request, h::key::kLanguage)) {
    lang = h_language_from_str(v2);
  }
  // The card entry's text is owned here, unlike the two dictionary values, so every branch must
  // reach this line. Freeing NULL is harmless.
  std::free(entry);
  return country_rule(txn, lang);
}

h_language_t h_get_merchant_language(const h_txn_t* txn) {
  if (!txn) return H_LANGUAGE_EN;
  return country_rule(txn, h_language_from_str(h::merch::language(txn)));
}

h_language_t h_get_display_language(const h_txn_t* txn) {
  return display_limit(h_get_customer_language(txn));
}

h_language_t h_get_display_language_merch(const h_txn_t* txn) {
  return display_limit(h_get_merchant_language(txn));
}

const char* h_get_display_message_int(const h_txn_t* txn, KD_msg_t message_id, bool customer) {
  h_language_t lang = customer ? h_get_display_language(txn) : h_get_display_language_merch(txn);
  // The number is carried over as it is, so h_language_t and KD_lang_t must agree on the values
  // display_limit lets through.
  return KD_msg_to_string(static_cast<KD_lang_t>(lang), message_id);
}

const char* h_get_display_message(const h_txn_t* txn, KD_msg_t message_id) {
  return h_get_display_message_int(txn, message_id, true);
}

const char* h_get_display_message_merch(const h_txn_t* txn, KD_msg_t message_id) {
  return h_get_display_message_int(txn, message_id, false);
}
