// Stored transaction ids and whether a transaction may be approved and stored in standin.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/config/settings.h"
#include "core/results/results.h"
#include "core/txn/merch_access.h"
#include "kbase/status.h"

namespace {

// Decides whether a transaction may be stored and approved in standin, and reads the numeric id
// out of a stored ttid. h_txn_store_eligible_txn is the full gate: it tests the transaction's
// state first, then how the exchange failed, then the requested action.
// h_txn_set_standin_initalize_failure shares two of those tests but marks the response instead of
// answering. Both refuse everything while the standin setting is off, which is also its default.
constexpr h_action_t kStoreActions = H_ACTION_TXNREQUEST | H_ACTION_TXNQUICK | H_ACTION_TXNSTART |
                                     H_ACTION_TXNFINISH | H_ACTION_PASSTHROUGH;

bool value_is(const h::Dict& d, const char* key, const char* word) {
  const char* v = h::dict_value(d, key);
  return v && h::iequals(v, word);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool standin_enabled() { return h_settings_get_bool(H_SETTINGS_STANDIN_ENABLED, false); }

// Whether the failed exchange is one that standin may answer.
bool qualifying_failure(const h_txn_t* txn) {
  // A connection failure qualifies by itself, before the processor or the response is looked at.
  if (txn->kel_class == H_KEL_CLASS_CONNFAIL) return true;
  const h::Dict& r = txn->response;
  const char* proc = h::merch::processor_for(txn, txn->card_type);
  // For this processor only CONN_MAXATTEMPTS counts, so a TIMEOUT code that qualifies elsewhere
  // does not qualify here.
  if (proc && h::iequals(proc, "spdh")) return value_is(r, "vorex_code", "CONN_MAXATTEMPTS");
  return value_is(r, h::key::kCode, "TIMEOUT") || value_is(r, "vorex_code", "CONN_MAXATTEMPTS") ||
         value_is(r, "vorex_code", "CONN_MAXSENDS") || value_is(r, "phard_code", "NOREPLY") ||
         value_is(r, "phard_code", "RETRY") || value_is(r, "phard_code", "SYSTEM_ERROR");
}

}  // namespace

int64_t h_txn_get_uttid(const h_txn_t* txn, int* code, char* errbuf, size_t errlen) {
  // Every failure returns 0, with the cause in code: 2 for a missing ttid, 3 for a malformed one.
  auto fail = [&](int c, const std::string& text) -> int64_t {
    if (code) *code = c;
    k::copy_text(text, errbuf, errlen);
    return 0;
  };
  const char* ttid = txn ? h::dict_value(txn->request, h::key::kTtidH) : nullptr;
  if (!ttid || !*ttid) return fail(2, "Missing parameter: ttid/h_ttid");
  if (ttid[0] != 'H' && ttid[0] != 'h')
    return fail(3, "Invalid parameter: ttid/h_ttid is not a Halvani ttid");
  const char* digits = ttid + 1;
  errno = 0;
  char* end = nullptr;
  // strtoll itself would skip spaces and take a plus sign, so the first character is checked here:
  // "H-12" gives -12, while "H 12" and "H+12" are refused.
  const bool number_start =
      is_digit(digits[0]) || (digits[0] == '-' && is_digit(digits[1]));
  long long id = number_start ? std::strtoll(digits, &end, 10) : 0;
  // Trailing text and out-of-range numbers are refused, and so is zero, because 0 is the failure
  // return.
  if (!number_start || errno == ERANGE || *end != '\0' || id == 0)
    return fail(3, "Invalid parameter: ttid/h_ttid could not be parsed");
  if (code) *code = 1;
  return id;
}

bool h_txn_store_eligible_uaction(const h_txn_t* txn) {
  // Exactly one action bit may be set, and it must be in kStoreActions. x & (x - 1) drops the
  // lowest set bit: 4 & 3 is 0 and passes, 6 & 5 is 4 and fails.
  return txn && txn->action != 0 && (txn->action & ~kStoreActions) == 0 &&
         (txn->action & (txn->action - 1)) == 0;
}

bool h_txn_store_eligible_action(const h_txn_t* txn) {
  if (!txn) return false;
  const char* action = h::dict_value(txn->request, h::key::kPsAction);
  if (!action) return false;
  for (const char* name : {"sale", "purchase", "preauth", "return", "refund", "force",
                           "preauthcomplete", "adjust"})
    if (h::iequals(action, name)) return true;
  // An admin request counts only when it is a field edit.
  return h::iequals(action, "admin") && value_is(txn->request, "admin", "fieldedit");
}

bool h_txn_store_eligible_txn(const h_txn_t* txn) {
  if (!txn || !h::merch::loaded(txn) || txn->user_id == 0 || !standin_enabled() ||
      !txn->csv_report.empty() || (txn->flags & H_FLAG_NOSTANDIN) || txn->standin_approved ||
      !h_txn_store_eligible_uaction(txn))
    return false;
  if (!qualifying_failure(txn)) return false;
  return h_txn_store_eligible_action(txn);
}

// The order of the tests matters: a tab whose denylist flag is also set still gives 2. A null
// transaction gets the default 1.
int h_txn_stored_tran_type(const h_txn_t* txn) {
  if (!txn) return 1;
  if (txn->action == H_ACTION_TAB) return 2;
  if (txn->action == H_ACTION_PASSTHROUGH) return 3;
  if (txn->flags & H_FLAG_DENYLISTQUEUE) return 4;
  return 1;
}

// Looks neither at the merchant being loaded nor at the kind of failure, unlike
// h_txn_store_eligible_txn.
void h_txn_set_standin_initalize_failure(h_txn_t* txn) {
  if (!txn || !standin_enabled() || (txn->flags & H_FLAG_NOSTANDIN) ||
      !h_txn_store_eligible_uaction(txn) || !h_txn_store_eligible_action(txn))
    return;
  // The response may not exist yet, and the insert below needs a dictionary.
  if (!txn->response) txn->response.reset(K_hash_dict_create_request());
  K_hash_dict_insert(txn->response.get(), h::key::kStandin, "not_initialized");
}
