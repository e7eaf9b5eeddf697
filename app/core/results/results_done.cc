// The final message a device shows when a request ends.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/config/settings.h"
#include "core/results/results.h"
#include "core/txn/language.h"
#include "core/txn/merch_access.h"
#include "kbase/money.h"

namespace {

// Picks the one text a device shows at the end of a request by a chain of tests in which the first
// match wins: the action, then a data or approved outcome, then the Interac rules, then the result
// code. Reordering the tests changes what the customer reads. All texts are looked up as display
// messages except an approved balance inquiry's, which is formatted here. Each path returns a
// fresh malloc'd copy that the caller frees.
constexpr h_action_t kDoneMessageActions = H_ACTION_TXNREQUEST | H_ACTION_TXNQUICK |
                                           H_ACTION_TXNSTART | H_ACTION_TXNFINISH |
                                           H_ACTION_CARDREQUEST | H_ACTION_TAB;
constexpr uint32_t kCardClassInterac = 0x80;

char* dup_text(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

char* message(const h_txn_t* txn, KD_msg_t id) {
  // A message without text becomes an empty string, so NULL from here means only that memory ran
  // out.
  const char* text = h_get_display_message(txn, id);
  return dup_text(text ? text : "");
}

// Absent or unreadable money counts as 0, which callers treat as no partial approval or show as
// "$0.00".
int64_t money_or_zero(const char* text) {
  int64_t cents = 0;
  if (!text || !K_money_to_cents(text, &cents)) return 0;
  return cents;
}

// "$12.34"; a negative balance keeps its sign, cents included ("$-0.50").
std::string balance_text(int64_t cents) {
  // Negated as unsigned because the lowest int64_t has no positive counterpart. For -1234 the
  // magnitude is 1234, split into 12 and 34: "$-12.34".
  uint64_t magnitude = cents < 0 ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
  char buf[48];
  std::snprintf(buf, sizeof buf, "$%s%llu.%02llu", cents < 0 ? "-" : "",
                static_cast<unsigned long long>(magnitude / 100),
                static_cast<unsigned long long>(magnitude % 100));
  return buf;
}

}  // namespace

char* h_txn_gen_done_message(const h_txn_t* txn) {
  // Refuses only bits outside the mask; it does not require a single action.
  if (!txn || txn->action == 0 || (txn->action & ~kDoneMessageActions) != 0)
    return message(txn, KD_MSG_UNKNOWN);
  if (txn->outcome == H_OUTCOME_DATA) return message(txn, KD_MSG_DATA_SENT_TO_POS);
  const int cls = h::kelvara_action_class(txn);
  if (txn->outcome == H_OUTCOME_APPROVED) {
    if ((txn->action == H_ACTION_TAB && (txn->tab_action & H_TAB_OPEN)) || cls == 7)
      return message(txn, KD_MSG_THANK_YOU);
    // Comes before the balance: an "authamount" of "5.00" reads as 500 and shows a partial
    // approval, while a missing or zero one falls through.
    if (money_or_zero(h::dict_value(txn->response, "authamount")) > 0)
      return message(txn, KD_MSG_PARTIALLY_APPROVED);
    if (cls == 3) return dup_text(balance_text(money_or_zero(h::dict_value(txn->response, "balance"))));
    return message(txn, KD_MSG_APPROVED);
  }
  // For Interac the switch below is never reached, so a bad read shows "not completed". "Not
  // approved" needs a true "issuer_decline".
  if (h::merch::card_classes(txn) & kCardClassInterac) {
    if (txn->result == H_ERRCODE_CANCELED) return message(txn, KD_MSG_CANCELED);
    const char* issuer = h::dict_value(txn->response, "issuer_decline");
    if (issuer && h_settings_truth(issuer)) return message(txn, KD_MSG_TRANSACTION_NOT_APPROVED);
    return message(txn, KD_MSG_TRANSACTION_NOT_COMPLETED);
  }
  switch (txn->result) {
    case H_ERRCODE_BAD_READ:
      return message(txn, KD_MSG_BAD_READ);
    case H_ERRCODE_EMV_CARD_DENY:
      return message(txn, KD_MSG_DECLINED_BY_CARD);
    case H_ERRCODE_CARD_NOT_SUPPORTED:
      return message(txn, KD_MSG_CARD_NOT_SUPPORTED);
    case H_ERRCODE_DEVICE_NOT_LOADED:
      return message(txn, KD_MSG_NOT_LOADED);
    case H_ERRCODE_FALLBACK_NOTALLOWED:
      return message(txn, KD_MSG_FALLBACK_NOT_SUPPORTED);
    case H_ERRCODE_CANCELED:
      return message(txn, KD_MSG_CANCELED);
    default:
      // Other failures, such as a timeout, read as declined only when the outcome says so.
      return message(txn, txn->outcome == H_OUTCOME_DECLINED ? KD_MSG_DECLINED
                                                             : KD_MSG_TRANSACTION_NOT_COMPLETED);
  }
}
