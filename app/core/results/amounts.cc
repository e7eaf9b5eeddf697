// Amounts of a transaction, card-not-present and the food amount check.
#include "core/results/amounts.h"

#include <string>

#include "core/config/settings.h"
#include "core/log/logging.h"
#include "core/results/results.h"
#include "core/txn/merch_access.h"
#include "kbase/money.h"
#include "kbase/status.h"

namespace {

// Computes the total of a transaction and answers whether it is card-not-present and whether an
// amount is allowed or required. Totals are summed as 64-bit integer cents, so no floating-point
// rounding comes in: the amount is read from the request, the tip and cashback from the
// transaction's own fields. The food amount check stands apart, working on a bare request
// dictionary and writing the normalized amount back into it.
constexpr uint32_t kIndustryCnp = 0x2 | 0x4;  // e-commerce, mail or telephone order

// Cents of a money text; false for an absent, empty or malformed text.
bool cents_of(const char* text, int64_t* cents) {
  return text && *text && K_money_to_cents(text, cents);
}

bool action_is_one_of(const h_txn_t* txn, std::initializer_list<const char*> names) {
  const char* action = h::dict_value(txn->request, h::key::kPsAction);
  // A request without an action matches no list, so h_txn_amount_allowed and h_txn_amount_required
  // treat it like an ordinary action.
  if (!action) return false;
  for (const char* n : names)
    if (h::iequals(action, n)) return true;
  return false;
}

// The total in cents; false when there is no amount or the sum overflows.
bool total_cents(const h_txn_t* txn, int64_t* out) {
  int64_t total = 0;
  if (!txn || !cents_of(h::dict_value(txn->request, h::key::kPsAmount), &total)) return false;
  // Only the base amount is mandatory; a tip or cashback that is empty or malformed adds nothing.
  // An amount of 10.00 with a tip of 1.50 gives 1000 + 150 = 1150.
  for (const std::string* extra : {&txn->tip, &txn->cashback}) {
    int64_t c = 0;
    if (cents_of(extra->c_str(), &c) && __builtin_add_overflow(total, c, &total)) return false;
  }
  *out = total;
  return true;
}

}  // namespace

bool h_txn_iscnp(const h_txn_t* txn) {
  if (!txn) return false;
  // Logs the reason and returns true, so each test below can report and leave in one statement.
  auto cnp = [&](const std::string& why) {
    h_logging_log(H_LOG_DEBUG, txn->log_id, H_LOGID_TRAN, "Transaction is cnp: %s", why.c_str());
    return true;
  };
  if (txn->flags & H_FLAG_KEY) return cnp("KEY flag");
  if (h::merch::industry(txn) & kIndustryCnp) return cnp("Ecomm or Moto industry");
  // A missing cardpresent counts as present; only a value that reads as false makes the
  // transaction card-not-present.
  const char* present = h::dict_value(txn->request, "cardpresent");
  if (present && !h_settings_truth(present)) return cnp(std::string("cardpresent = ") + present);
  return false;
}

bool h_txn_amount_allowed(const h_txn_t* txn) {
  if (!txn) return false;
  if (txn->action == H_ACTION_TAB && (txn->tab_action & (H_TAB_OPEN | H_TAB_VOID))) return false;
  return !action_is_one_of(txn, {"balanceinq", "ebtfsbalance", "ebtcbbalance", "avsonly",
                                 "cashout", "cardtype"});
}

bool h_txn_amount_required(const h_txn_t* txn) {
  if (!txn) return false;
  // Class 2 holds actions such as return, refund and void. With a gift card their class is 6,
  // which does not take this exit.
  if (h::kelvara_action_class(txn) == 2) return false;
  return !action_is_one_of(txn, {"activate", "issue", "admin"});
}

// 0 stands both for a zero total and for no total; h_txn_calc_amount tells the two apart by its
// return value.
int64_t h_txn_calc_amount_num(const h_txn_t* txn) {
  int64_t total = 0;
  return total_cents(txn, &total) ? total : 0;
}

bool h_txn_calc_amount(const h_txn_t* txn, char* buf, size_t size) {
  // Emptied first, so that after a failure the buffer holds an empty text and not an old amount.
  if (buf && size) buf[0] = '\0';
  int64_t total = 0;
  if (!total_cents(txn, &total) || !buf) return false;
  return K_money_from_cents(total, buf, size) > 0;
}

bool h_txn_verify_food_amount(K_hash_dict_t* request, bool allow_maybe, char* errbuf,
                              size_t errlen) {
  auto fail = [&](const std::string& text) {
    k::copy_text(text, errbuf, errlen);
    return false;
  };
  const char* food = request ? K_hash_dict_get(request, h::key::kFoodAmount) : nullptr;
  // The food amount is optional, so its absence passes.
  if (!food || !*food) return true;
  if (h::iequals(food, "maybe")) {
    if (allow_maybe) return true;
    return fail("Invalid parameter: h_foodamount cannot be 'maybe' for this operation");
  }
  const char* amount = K_hash_dict_get(request, h::key::kPsAmount);
  if (!amount || !*amount)
    return fail("Invalid parameter: h_foodamount can only be specified with amount");
  if (!K_money_valid(food)) return fail("Invalid parameter: h_foodamount is not in a monetary format");
  char normal[K_MONEY_TEXT_MAX];
  int64_t food_cents = 0;
  if (!K_money_normalize(food, normal, sizeof normal) || !K_money_to_cents(normal, &food_cents))
    return fail("Invalid parameter: h_foodamount could not be determined");
  if (food_cents == 0) return fail("Invalid parameter: h_foodamount cannot be 0.00");
  // Stored before the comparison below, so the request holds the normalized text even if that
  // comparison fails.
  K_hash_dict_insert(request, h::key::kFoodAmount, normal);
  int64_t amount_cents = 0;
  // Food of 12.00 against an amount of 10.00 compares 1200 with 1000 and fails; equal amounts
  // pass. If the amount cannot be read as money, the comparison is skipped.
  if (K_money_to_cents(amount, &amount_cents) && food_cents > amount_cents) {
    return fail(std::string("Invalid parameter: food amount ($") + normal +
                ") cannot be greater than amount ($" + amount + ")");
  }
  return true;
}
