// Languages, display texts, progress status and cancelability of a transaction.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/helpers.h"
#include "kdevices/kd_msg.h"

namespace {

// Derives what to show for a transaction, and whether it may be canceled, from its own fields and
// its merchant record. A language goes through stages: a source text is turned into a language,
// the country rule narrows it, and the display getters narrow it again before a message is looked
// up. The two status setters write under dev_res_lock; the other functions take no lock
// themselves.
constexpr uint32_t kCountryCanada = 124;

// In Canada only English and French are offered.
h_language_t country_rule(const h_txn_t* txn, h_language_t lang) {
  // Relies on the order of the enum: values from H_LANGUAGE_ES up become English, so a language
  // numbered below it passes unchanged.
  if (h::merch::country_code(txn) == kCountryCanada && lang >= H_LANGUAGE_ES) return H_LANGUAGE_EN;
  return lang;
}

h_language_t display_limit(h_language_t lang) {
  return lang >= H_LANGUAGE_EN && lang <= H_LANGUAGE_IT ? lang : H_LANGUAGE_EN;
}

// A missing dictionary, a missing key and an empty value all read as null, which lets the caller
// move on to its next source.
const char* plain_value(const h::Dict& d, const char* key) {
  const char* v = d ? K_hash_dict_get(d.get(), key) : nullptr;
  return v && *v ? v : nullptr;
}

constexpr h_action_t kCancelableActions =
    H_ACTION_TXNREQUEST | H_ACTION_TXNQUICK | H_ACTION_TXNSTART | H_ACTION_TXNFINISH |
    H_ACTION_CARDREQUEST | H_ACTION_TAB | H_ACTION_PASSTHROUGH | H_ACTION_PASSTHROUGHMAC |
    H_ACTION_DEVICELOAD | H_ACTION_DEVICEINFO | H_ACTION_DEVICECONDITION | H_ACTION_DEVICEUPLOAD |
    H_ACTION_DEVICEPRINT | H_ACTION_DEVICEREBOOT | H_ACTION_DEVICEUNPERSIST |
    H_ACTION_REQSIGNATURE | H_ACTION_REQCONFIRM | H_ACTION_REQINPUT | H_ACTION_READBARCODE |
    H_ACTION_OPENCASHDRAWER;

}  // namespace

h_language_t h_get_customer_language(const h_txn_t* txn) {
  if (!txn) return H_LANGUAGE_EN;
  h_language_t lang = H_LANGUAGE_EN;
  char* entry = txn->card_entry ? h_enc_dict_get_direct(txn->card_entry.get(), "language") : nullptr;
  // The first non-empty text decides, even if it names no known language; later sources are not
  // tried then.
  if (entry && *entry) {
    lang = h_language_from_str(entry);
  } else if (const char* v = plain_value(txn->response, "language")) {
    lang = h_language_from_str(v);
  } else if (const char* v2 = plain_value(txn->request, h::key::kLanguage)) {
    lang = h_language_from_str(v2);
  }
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
  // The cast needs both enums to number the languages alike over the range display_limit lets
  // through.
  return KD_msg_to_string(static_cast<KD_lang_t>(lang), message_id);
}

const char* h_get_display_message(const h_txn_t* txn, KD_msg_t message_id) {
  return h_get_display_message_int(txn, message_id, true);
}

const char* h_get_display_message_merch(const h_txn_t* txn, KD_msg_t message_id) {
  return h_get_display_message_int(txn, message_id, false);
}

void h_status_update(h_txn_t* txn, int status, const char* text) {
  if (!txn) return;
  std::scoped_lock lock(txn->dev_res_lock);
  txn->dev_status = status;
  txn->dev_status_text = text && *text ? text : "Working...";
}

void h_status_update_external_select(h_txn_t* txn, const char* json) {
  if (!txn) return;
  std::scoped_lock lock(txn->dev_res_lock);
  if (json && *json) {
    // Clearing leaves this count alone, so it tells how many selections were set, not whether one
    // is pending.
    txn->ext_select_rec += 1;
    txn->ext_select_json = json;
  } else {
    txn->ext_select_json.clear();
  }
}

bool h_delayed_response(const h_txn_t* txn) {
  return txn && (txn->flags & H_FLAG_DELAYRESPONSE) != 0;
}

bool h_is_cancelable(const h_txn_t* txn) {
  if (!txn || txn->cancel_state != H_TXN_RUNNING || txn->finished) return false;
  // Exactly one action bit, and a cancelable one. Clearing the lowest bit must leave nothing: 6 &
  // 5 is 4, so two actions together are refused. Zero would pass both masks, hence its own test.
  return txn->action != 0 && (txn->action & ~kCancelableActions) == 0 &&
         (txn->action & (txn->action - 1)) == 0;
}

uint32_t h_industry_to_rcpt_industry(const h_txn_t* txn) {
  uint32_t industry = h::merch::industry(txn);
  // Compares whole values, not bits: 3 gives 0 although 1 and 2 are each accepted.
  switch (industry) {
    case 1: case 2: case 4: case 16: case 32: case 64: case 128:
      return industry;
    case 8:
      return 1;
    default:
      return 0;
  }
}
