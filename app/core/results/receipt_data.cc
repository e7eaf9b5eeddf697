// The receipt pairs of a reply.
#include "core/results/receipt_data.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/results/amounts.h"
#include "core/results/results.h"
#include "core/txn/merch_access.h"
#include "kcard/cardtype.h"
#include "ktlv/tlv.h"

namespace {

// Receipt pairs are gathered into the transaction's response, which is created when absent. The
// gathering step takes them from the extra reply pairs, the server's reply, the transaction's own
// fields and the card entry, in that order. The reply step runs it first and then adds the
// merchant's fields, because the merchant id and processor are looked up by the "cardtype" that
// gathering puts in place. Setting a result also runs the gathering step, so it can happen more
// than once for a transaction.
constexpr h_action_t kRcptDataActions = H_ACTION_TXNREQUEST | H_ACTION_TXNQUICK |
                                        H_ACTION_TXNSTART | H_ACTION_TXNFINISH | H_ACTION_TAB;
constexpr uint32_t kEntryChip = 0x1;
constexpr char kDeclineTags[] =
    "5F2A|5F34|82|9A|9C|9F02|9F03|9F07|9F0D|9F0E|9F0F|9F1A|9F27|9F34|9F36|9F37";

// True for exactly one bit that lies in `set`. action & (action - 1) clears the lowest bit: 0x4 &
// 0x3 is 0 and passes, 0x6 & 0x5 is 0x4 and fails. Zero needs its own test because it would pass
// the other two.
bool one_of(h_action_t action, h_action_t set) {
  return action != 0 && (action & ~set) == 0 && (action & (action - 1)) == 0;
}

// An absent or empty value leaves the pair the response already has.
void put_if_set(K_hash_dict_t* resp, const char* key, const char* value) {
  if (value && *value) K_hash_dict_insert(resp, key, value);
}

// Frees its text on every way out of the scope, early returns included.
struct Malloced {
  char* p = nullptr;
  ~Malloced() { std::free(p); }
};

// The chip data tags a receipt shows for a decline by the card, from the card entry's "icc".
void add_card_decline(h_txn_t* txn, K_hash_dict_t* resp) {
  if (!txn->card_entry) return;
  Malloced icc{h_enc_dict_get_direct(txn->card_entry.get(), "icc")};
  if (!icc.p || !*icc.p) return;
  h::Dict tags(K_tlv_parse_tlv(icc.p, nullptr, 0));
  // The chip data is wiped as soon as it is parsed and before the check of `tags`, so a failed
  // parse wipes it too. OPENSSL_cleanse is not optimised away as a memset before a free could be.
  OPENSSL_cleanse(icc.p, std::strlen(icc.p));
  if (!tags) return;
  Malloced out{K_tlv_output_tlv_pattern(0, tags.get(), kDeclineTags, nullptr, 0)};
  put_if_set(resp, "rcpt_emv_card_decline", out.p);
}

}  // namespace

void h_txn_update_rcpt_data(h_txn_t* txn) {
  if (!txn || !one_of(txn->action, kRcptDataActions)) return;
  if (!txn->response) txn->response.reset(K_hash_dict_create_request());
  K_hash_dict_t* resp = txn->response.get();
  K_hash_dict_merge(resp, txn->resp_extra.get());

  size_t pos = 0;
  const char* key = nullptr;
  const char* value = nullptr;
  while (txn->kel_resp && K_hash_dict_next(txn->kel_resp.get(), &pos, &key, &value)) {
    std::string_view k(key);
    // The prefix matches in any case, but the key is stored as the server spelled it. Empty values
    // are dropped.
    if (k.size() >= 5 && h::iequals(k.substr(0, 5), "rcpt_") && *value)
      K_hash_dict_insert(resp, key, value);
  }
  put_if_set(resp, h::key::kTip, txn->tip.c_str());
  put_if_set(resp, h::key::kCashback, txn->cashback.c_str());

  // A tab action that neither opens nor closes the tab gets no card type or class.
  if (txn->action != H_ACTION_TAB || (txn->tab_action & (H_TAB_OPEN | H_TAB_CLOSE))) {
    put_if_set(resp, "cardtype", KC_cardtype_to_str(txn->card_type));
    put_if_set(resp, h::key::kCardClass, h_cardclass_to_str(txn->card_class));
  }
  // A value already in the response wins over the server's.
  for (const char* k : {"cardholdername", "account"}) {
    if (!K_hash_dict_exists(resp, k)) put_if_set(resp, k, h::dict_value(txn->kel_resp, k));
  }
  if (txn->card_entry) {
    Malloced lang{h_enc_dict_get_direct(txn->card_entry.get(), "language")};
    put_if_set(resp, "language", lang.p);
  }
  // Last resort for the account: the card is decrypted and rebuilt only when neither the response
  // nor the server gave one.
  if (!K_hash_dict_exists(resp, "account")) {
    Malloced masked{h_txn_get_account_masked(txn)};
    put_if_set(resp, "account", masked.p);
  }
  if ((txn->entry_flags & kEntryChip) && txn->result == H_ERRCODE_EMV_CARD_DENY)
    add_card_decline(txn, resp);
}

void h_txn_add_receipt_data(h_txn_t* txn) {
  if (!txn) return;
  const h_action_t a = txn->action;
  // Wider than kRcptDataActions: for passthrough, device load and standin the gathering step
  // returns at once, so they get the merchant's fields only.
  const bool wanted =
      one_of(a, H_ACTION_TXNREQUEST | H_ACTION_TXNQUICK | H_ACTION_TXNSTART | H_ACTION_TXNFINISH |
                    H_ACTION_PASSTHROUGH | H_ACTION_PASSTHROUGHMAC | H_ACTION_DEVICELOAD) ||
      (a == H_ACTION_TAB && (txn->tab_action & H_TAB_CLOSE)) ||
      (a == H_ACTION_STANDIN && (txn->stored_action & H_STORED_GETRESP));
  if (!wanted) return;
  h_txn_update_rcpt_data(txn);
  if (!h::merch::loaded(txn)) return;
  // Still needed after the gathering step, which creates no response for the actions it skips.
  if (!txn->response) txn->response.reset(K_hash_dict_create_request());
  K_hash_dict_t* resp = txn->response.get();
  K_hash_dict_merge(resp, h::merch::rcpt_fields(txn));
  // A copy: the inserts below may move the reply's values.
  const char* type = K_hash_dict_get(resp, "cardtype");
  const std::string cardtype = type ? type : "";
  const char* ct = type ? cardtype.c_str() : nullptr;
  put_if_set(resp, "merch_id", h_txn_get_merch_id(txn, ct));
  put_if_set(resp, "merch_proc", h_txn_get_merch_proc(txn, ct));
}
