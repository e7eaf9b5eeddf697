// comm_process_action: authentication, the request's shape, the answers given at once, and the
// choice between an own machine and the verification machine.

#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "core/dispatch/auth.h"
#include "core/dispatch/dispatch.h"
#include "core/dispatch/verify.h"
#include "core/process/process.h"
#include "core/results/results.h"
#include "core/validate/validate.h"
#include "core/vocab/vocab.h"
#include "kbase/card_mask.hpp"
#include "kbase/wall_clock.hpp"

namespace h::dispatch {
namespace {

// Room for the validator's longest refusal (the h_device one is 260 characters).
constexpr size_t kErrLen = 512;

// One row of the replies to an unrecognised h_action: `action` is the word the client sent,
// `verbiage` the text it gets back. check_shape consults it only after the action parsed to
// H_ACTION_NONE, so a row for a real action would never be reached.
struct Playful {
  const char* action;
  const char* verbiage;
};
// The whole word is compared, so each spelling needs its own row: "makecoffee", "make_coffee" and
// "make coffee" are three entries. The first match wins.
constexpr Playful kPlayful[] = {
    {"fortune", "I'm a payment app not a fortune teller"},
    {"makecoffee", "Do I look like a coffee pot?"},
    {"make_coffee", "Do I look like a coffee pot?"},
    {"make coffee", "Do I look like a coffee pot?"},
    {"coffee", "Do I look like a coffee pot?"},
    {"quote", "Sorry I don't know any quotes"},
    {"hi", "bye"},
    {"hello", "bye"},
    {"hola", "Guten Tag!"},
    {"hal9000", "I'd like to say something witty but copyright infringement... sorry"},
    {"hal 9000", "I'd like to say something witty but copyright infringement... sorry"},
};

// Card data comes from a device, never from the client.
constexpr const char* kCardDataKeys[] = {"icc",       "trackdata",   "e_trackdata",   "e_id",
                                         "e_account", "e_datafield", "e_datafieldfmt"};

// Gives "" for an absent key, so callers can dereference the result or take its length without a
// null check. A missing parameter and an empty one look the same here; use present() where the key
// itself matters.
const char* value(const h_txn_t* txn, const char* key) {
  const char* v = dict_value(txn->request, key);
  return v ? v : "";
}

// Tests for the key rather than its value, so a refusal built on it does not depend on what the
// client put there. False when the transaction has no request dictionary.
bool present(const h_txn_t* txn, const char* key) {
  return txn->request && K_hash_dict_exists(txn->request.get(), key);
}

// Credentials are looked up in their own dictionary, not in the request, so value() and present()
// are no substitute for this.
bool has_credential(const h_txn_t* txn, const char* key) {
  return txn->credentials && h_enc_dict_get(txn->credentials.get(), key, nullptr);
}

// Sets the result and returns null, so a caller can write `return answer(...)`: a null machine
// with a result set means the request is finished. The text goes through "%s", which keeps a
// percent sign in it from being read as a format.
K_state_machine_t* answer(h_txn_t* txn, int code, const char* text) {
  h_txn_set_result(txn, code, "%s", text);
  return nullptr;
}

// The own machine of `kind` (h::flows::dispatch_machine), or "Cannot process" when there is none.
K_state_machine_t* own_machine(h_txn_t* txn, h_dispatch_machine_t kind) {
  // A null from new_machine becomes a "cannot process" result here, so the caller can pass the
  // null on and the client still gets an answer.
  K_state_machine_t* m = new_machine(kind, txn);
  if (!m) set_cannot_process(txn);
  return m;
}

// Sets the report as the result; true (the request is answered at once).
bool run_report(h_txn_t* txn, h_dispatch_report_t kind) {
  // report() can return null for a kind; the request is then still answered, with the "cannot
  // process" result.
  if (const h_dispatch_report_fn fn = report(kind))
    fn(txn);
  else
    set_cannot_process(txn);
  return true;
}

// The counterpart of answer() for immediate_answer, where true means that the result is set and no
// machine is needed.
bool answered(h_txn_t* txn, int code, const char* text) {
  answer(txn, code, text);
  return true;
}

// Owns its text, because some refusals are built from client values or copied from a local buffer
// that is gone once check_shape returns.
struct Refusal {
  int code;
  std::string text;
};

// The refusal of a request whose shape is wrong, if any: a missing or unknown action, h_tab or
// h_standin out of place, an amount where none is taken, card data or a whole account from the
// client, and what ac_validate refuses.
std::optional<Refusal> check_shape(h_txn_t* txn) {
  // The raw word is read next to the parsed txn->action to tell two cases apart: an empty word is
  // a missing parameter, while a non-empty word with H_ACTION_NONE is an unknown one and is quoted
  // in the refusal.
  const char* action_word = value(txn, key::kAction);
  if (!*action_word) return Refusal{H_ERRCODE_MISSING_PARAM, "Missing parameter: h_action"};
  if (txn->action == H_ACTION_NONE) {
    for (const Playful& p : kPlayful) {
      if (iequals(action_word, p.action)) return Refusal{H_ERRCODE_INVALID_PARAM, p.verbiage};
    }
    return Refusal{H_ERRCODE_INVALID_PARAM, std::string("Unrecognized h_action: ") + action_word};
  }

  const char* tab = value(txn, key::kTab);
  if (txn->action == H_ACTION_TAB) {
    if (!*tab) return Refusal{H_ERRCODE_MISSING_PARAM, "Missing parameter: h_tab"};
    if (!txn->tab_action)
      return Refusal{H_ERRCODE_INVALID_PARAM, std::string("Unrecognized h_tab: ") + tab};
  } else if (txn->tab_action) {
    // Reached when the action is not tab but a tab action was parsed. The same pairing is enforced
    // for h_standin below, so later code may rely on tab_action and stored_action being set only
    // with their own action.
    return Refusal{H_ERRCODE_INVALID_PARAM, "h_tab can only be specified with h_action=tab"};
  }

  const char* standin = value(txn, key::kStandin);
  if (txn->action == H_ACTION_STANDIN) {
    if (!*standin) return Refusal{H_ERRCODE_MISSING_PARAM, "Missing parameter: h_standin"};
    if (!txn->stored_action)
      return Refusal{H_ERRCODE_INVALID_PARAM, std::string("Unrecognized h_standin: ") + standin};
    // The stored actions that work on one existing transaction. They are bit flags, so a single
    // mask test covers all four.
    constexpr h_stored_action_t kNeedTtid =
        H_STORED_UPDATE | H_STORED_VOID | H_STORED_GETRESP | H_STORED_DELRESP;
    // Either key is enough: the refusal comes only when both are empty.
    if ((txn->stored_action & kNeedTtid) && !*value(txn, key::kPsTtid) && !*value(txn, key::kTtidH))
      return Refusal{H_ERRCODE_INVALID_PARAM, "h_standin request reuqires ttid/h_ttid"};
  } else if (txn->stored_action) {
    return Refusal{H_ERRCODE_INVALID_PARAM,
                   "h_standin can only be specified with h_action=standin"};
  }

  const bool opens = txn->action == H_ACTION_TXNSTART ||
                     (txn->action == H_ACTION_TAB && txn->tab_action == H_TAB_OPEN);
  if (opens && present(txn, key::kPsAmount))
    return Refusal{H_ERRCODE_INVALID_PARAM, "Amount cannot be specified with this action"};

  // Set before the remaining checks, so a request refused further down already carries its ttid.
  if (txn->action == H_ACTION_TAB || txn->action == H_ACTION_STANDIN)
    txn->ttid = value(txn, key::kPsTtid);

  // The first key found in table order is the one named in the refusal, even when several were
  // sent.
  for (const char* k : kCardDataKeys) {
    if (present(txn, k))
      return Refusal{H_ERRCODE_INVALID_PARAM, std::string(k) + " cannot be provided"};
  }

  // A client may give the last digits of the account only; passthroughs from inside the
  // process carry the whole account.
  const bool passthrough_in_process = txn->in_process && (txn->action == H_ACTION_PASSTHROUGH ||
                                                          txn->action == H_ACTION_PASSTHROUGHMAC);
  // Counts characters: "1234" passes, "12345" is refused. An absent account has length 0 and
  // passes.
  if (!passthrough_in_process && std::strlen(value(txn, key::kPsAccount)) >= 5)
    return Refusal{H_ERRCODE_INVALID_PARAM, "account cannot exceed 4 digits"};

  char err[kErrLen] = "";
  // Runs last, so the validator sees only requests that passed the checks above. Its message is
  // copied into the Refusal before `err` goes out of scope.
  if (!ac_validate(txn->request.get(), err, sizeof err)) return Refusal{H_ERRCODE_INVALID_USE, err};
  return std::nullopt;
}

// Meant for an ini_status other than H_INI_LOADED; any status without its own case is reported as
// an invalid parameter.
int ini_errcode() {
  switch (ini_status) {
    case H_INI_NOT_FOUND:
      return H_ERRCODE_INI_CANNOT_FIND;
    case H_INI_NOT_READABLE:
      return H_ERRCODE_INI_CANNOT_READ;
    case H_INI_NOT_PARSEABLE:
      return H_ERRCODE_INI_CANNOT_PARSE;
    default:
      return H_ERRCODE_INI_INVALID_PARAM;
  }
}

// True when the action is answered at once (the result is set): the device lists, devicetypes,
// staticresponse and sysinfo (a BLE scan goes on to its machine).
bool immediate_answer(h_txn_t* txn) {
  switch (txn->action) {
    case H_ACTION_HIDLIST:
    case H_ACTION_USBLIST:
      return run_report(txn, H_DISPATCH_REPORT_HID);
    case H_ACTION_SERIALLIST:
      return run_report(txn, H_DISPATCH_REPORT_SERIAL);
    case H_ACTION_BLUETOOTHLIST:
      return run_report(txn, H_DISPATCH_REPORT_BLUETOOTH);
    case H_ACTION_BLELIST:
      // Returning false sends the scan on to comm_process_action, which starts
      // H_DISPATCH_SM_BLE_SCAN for it; any other blelist value gets the report.
      if (iequals(value(txn, key::kBleList), "scan")) return false;
      return run_report(txn, H_DISPATCH_REPORT_BLE);
    case H_ACTION_MFILIST:
      return run_report(txn, H_DISPATCH_REPORT_MFI);
    case H_ACTION_DEVICETYPES:
      return run_report(txn, H_DISPATCH_REPORT_DEVICETYPES);
    case H_ACTION_STATICRESPONSE:
      // Writes into txn->response, which comm_process_action has created by now if it was absent.
      K_hash_dict_insert(txn->response.get(), key::kCode, "SUCCESS");
      return answered(txn, H_ERRCODE_SUCCESS, "OK");
    // Leaves the first switch only; sysinfo is decided by its own action in the switch below,
    // where every case answers.
    case H_ACTION_SYSINFO:
      break;
    default:
      return false;
  }
  switch (txn->sysinfo_action) {
    case H_SYSINFO_VERSION:
      return answered(txn, H_ERRCODE_SUCCESS, h_version);
    case H_SYSINFO_STATS:
      return run_report(txn, H_DISPATCH_REPORT_STATS);
    case H_SYSINFO_ACCESS:
      return run_report(txn, H_DISPATCH_REPORT_ACCESS);
    case H_SYSINFO_BANNED:
      return run_report(txn, H_DISPATCH_REPORT_BANNED);
    case H_SYSINFO_BANNED_HISTORY:
      return run_report(txn, H_DISPATCH_REPORT_BANNED_HISTORY);
    case H_SYSINFO_CONNECTION_FAILS:
      return run_report(txn, H_DISPATCH_REPORT_CONNECTION_FAILS);
    case H_SYSINFO_IPCLIENT_HISTORY:
      return run_report(txn, H_DISPATCH_REPORT_IPCLIENT_HISTORY);
    default:
      return answered(txn, H_ERRCODE_INVALID_PARAM, "Unknown sysinfo action");
  }
}

// False when a credential is missing (answered at once, no deny-list event).
bool check_credentials(h_txn_t* txn) {
  // The username pair is checked before the API key pair, and the first gap found is the one
  // reported. Username, password and auth_apikey_id without its secret is still refused, although
  // the first pair is complete.
  const bool user = has_credential(txn, key::kUsername);
  const bool password = has_credential(txn, key::kPassword);
  const bool key_id = has_credential(txn, key::kApiKeyId);
  const bool key_secret = has_credential(txn, key::kApiKeySecret);
  const char* missing = nullptr;
  if (user && !password)
    missing = "Missing parameter: password, required with username";
  else if (password && !user)
    missing = "Missing parameter: username, required with password";
  else if (key_id && !key_secret)
    missing = "Missing parameter: auth_apikey_secret, required with auth_apikey_id";
  else if (key_secret && !key_id)
    missing = "Missing parameter: auth_apikey_id, required with auth_apikey_secret";
  else if (!user && !key_id)
    missing = "Missing parameter: authenication data missing";
  // By now each pair is either complete or wholly absent, and at least one is complete.
  if (!missing) return true;
  answer(txn, H_ERRCODE_MISSING_PARAM, missing);
  return false;
}

// The kind of own machine an action with credentials has, or COUNT for none.
h_dispatch_machine_t machine_with_credentials(const h_txn_t* txn) {
  // H_DISPATCH_SM_COUNT serves as "no own machine": the caller then goes on to the shutdown check
  // and the remaining actions. modifyconfig and ipclientlist also get their machine here, though
  // the caller exempts them from the credential check.
  switch (txn->action) {
    case H_ACTION_TXNFINISH:
      return H_DISPATCH_SM_TXNFINISH;
    case H_ACTION_DEVICEPOLEMSG:
    case H_ACTION_STATUS:
    case H_ACTION_CANCEL:
    case H_ACTION_EXTERNALSELECT:
      return H_DISPATCH_SM_RUNNING_TXN;
    case H_ACTION_MODIFYCONFIG:
      return H_DISPATCH_SM_MODIFYCONFIG;
    case H_ACTION_IPCLIENTLIST:
      return H_DISPATCH_SM_IPCLIENTLIST;
    case H_ACTION_EXPIRECACHED:
      return H_DISPATCH_SM_EXPIRECACHED;
    case H_ACTION_TAB:
      // Tab actions outside this mask, such as open and force close, return COUNT and so are
      // subject to the shutdown check.
      if (txn->tab_action & (H_TAB_UPDATE | H_TAB_VOID | H_TAB_LIST | H_TAB_TOTALS))
        return H_DISPATCH_SM_TAB_STORED;
      return H_DISPATCH_SM_COUNT;
    case H_ACTION_STANDIN:
      return H_DISPATCH_SM_STANDIN_STORED;
    default:
      return H_DISPATCH_SM_COUNT;
  }
}

}  // namespace
}  // namespace h::dispatch

// Returns the machine that will carry the request, or null when the result is already set. A null
// transaction also gives null, with nothing recorded. The steps are ordered: authentication,
// shape, answers needing no settings, settings state, immediate reports, credentials, then the
// choice of machine.
K_state_machine_t* comm_process_action(h_txn_t* txn) {
  using namespace h::dispatch;
  if (!txn) return nullptr;
  if (!txn->response) txn->response.reset(K_hash_dict_create_request());

  // Comes before check_shape, so a system action that fails authentication learns nothing about
  // the rest of its request. The refusal's result is already set by the callee.
  if (is_system_action(txn) &&
      !authenticate_system_action(txn, k::wall_clock().now()))
    return nullptr;
  if (std::optional<Refusal> r = check_shape(txn)) {
    // Refusals quote the client's values: a card number among them is not echoed back.
    std::string masked;
    // The masked text replaces the original only when something was masked; otherwise `masked` is
    // not used.
    if (k::mask_card_numbers(r->text, &masked)) r->text = std::move(masked);
    h_txn_set_result(txn, r->code, "%s", r->text.c_str());
    record_peer_event(txn, H_BL_EVENT_VALIDATION, 1);
    return nullptr;
  }

  // Docs and version are answered before the settings are looked at, so they work even when the
  // ini file did not load.
  if (txn->action == H_ACTION_DOCS)
    return answer(txn, H_ERRCODE_ACTION_NOT_SUPPORTED, "Docs action not supported");
  if (txn->action == H_ACTION_VERSION) return answer(txn, H_ERRCODE_SUCCESS, h_version);

  // The ini error becomes the result for every action, but shutdown still gets its machine, so a
  // process with unusable settings can be stopped.
  if (ini_status != H_INI_LOADED) {
    h_txn_set_result(txn, ini_errcode(), "%s", ini_error);
    if (txn->action != H_ACTION_SHUTDOWN) return nullptr;
    return own_machine(txn, H_DISPATCH_SM_SHUTDOWN);
  }

  if (immediate_answer(txn)) return nullptr;

  // These start before check_credentials and so need none. A blelist that gets this far is a scan,
  // since immediate_answer has dealt with the others.
  switch (txn->action) {
    case H_ACTION_STANDALONE:
      return own_machine(txn, H_DISPATCH_SM_STANDALONE);
    case H_ACTION_BLELIST:
      return own_machine(txn, H_DISPATCH_SM_BLE_SCAN);
    case H_ACTION_PING:
      return own_machine(txn, H_DISPATCH_SM_PING);
    default:
      break;
  }

  if (txn->action != H_ACTION_MODIFYCONFIG && txn->action != H_ACTION_IPCLIENTLIST &&
      !check_credentials(txn))
    return nullptr;

  // Placed before the shutdown check so that txnfinish, status, cancel and the like still work on
  // running transactions while the process is going down.
  if (const h_dispatch_machine_t kind = machine_with_credentials(txn); kind != H_DISPATCH_SM_COUNT)
    return own_machine(txn, kind);

  // From here on, new work is refused once a shutdown is pending; this includes force close and a
  // further shutdown request.
  if (h_shutdown_pending()) {
    h_txn_set_result(txn, H_ERRCODE_INVALID_USE, "%s is shutting down", H_PRODUCT);
    return nullptr;
  }

  if (txn->action == H_ACTION_TAB && txn->tab_action == H_TAB_FORCE_CLOSE)
    return own_machine(txn, H_DISPATCH_SM_TAB_FORCE_CLOSE);
  if (txn->action == H_ACTION_SHUTDOWN) return own_machine(txn, H_DISPATCH_SM_SHUTDOWN);
  return h_run_complex_action();
}
