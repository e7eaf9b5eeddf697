// The "Verify requested action" machine and its own states.

#include "core/dispatch/verify.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/config/settings.h"
#include "core/dispatch/dispatch.h"
#include "core/results/amounts.h"
#include "core/results/results.h"
#include "core/runner/db_step.h"
#include "core/runner/machine_proto.h"
#include "core/runner/machines.h"
#include "core/runner/runner.h"
#include "core/txn/merch_access.h"
#include "core/util/rand.h"
#include "core/vocab/vocab.h"
#include "flows/merchant/merchinfo.h"
#include "kbase/card_mask.hpp"
#include "kbase/money.h"
#include "kdevices/kd_enums.h"

using namespace h::dispatch;

namespace {

constexpr uint32_t kMerchFeatureEmv = H_MERCH_FEATURE_EMV;
// Industry codes for which state_verify_flags refuses the key flag.
constexpr uint32_t kMerchIndustryNoKeyed[] = {0x20, 0x80};
// What the load_pubkey job has to leave in db_result. state_verify_offline_post requires all three
// and takes them out again.
constexpr const char* kPubkeyKeys[] = {"pubkey", "pubkeyid", "pubkey_type"};

h_txn_t* T(void* arg) { return static_cast<h_txn_t*>(arg); }

// An absent key reads as "", so *value(...) tests for absent and empty in one go. The text belongs
// to the request dictionary: copy it before changing that dictionary.
const char* value(const h_txn_t* txn, const char* key) {
  const char* v = h::dict_value(txn->request, key);
  return v ? v : "";
}

// Actions are bits, so `set` may be several of them joined with |.
bool one_of(h_action_t action, h_action_t set) { return (action & set) != 0; }

// Refusals quote the client's values: a card number among them is not echoed back.
K_state_machine_status_t fail(h_txn_t* txn, int code, const std::string& text) {
  std::string masked;
  // The text is passed as an argument to "%s" and not as the format, so a percent sign in a
  // client's value is printed as it stands.
  h_txn_set_result(txn, code, "%s",
                   k::mask_card_numbers(text, &masked) ? masked.c_str() : text.c_str());
  return K_STATE_MACHINE_ERROR;
}

// Usable as a state callback and as a direct return value. The next-state pointer is ignored,
// which is why callers may pass nullptr for it.
K_state_machine_status_t cannot_process(void* arg, uint64_t*) {
  set_cannot_process(T(arg));
  return K_STATE_MACHINE_ERROR;
}

// The same refusal in the form of a pre callback: false keeps the sub-machine from running, and
// the status written here turns the skip into a failure.
bool cannot_process_pre(void* arg, K_state_machine_status_t* status, uint64_t*) {
  set_cannot_process(T(arg));
  *status = K_STATE_MACHINE_ERROR;
  return false;
}

// The flows' sub-machine of a step (h::flows::verify_step), run when `pre` lets it; without it
// (the flows off) the step fails with "Cannot process" whenever it would run.
void insert_step(K_state_machine_t* m, uint64_t id, uint32_t status, const char* descr,
                 h_verify_step_t step, K_state_machine_pre_cb pre = nullptr) {
  // Decided while the machine is built, not per request, so a step that becomes available later
  // needs a rebuilt machine. The generation passed in h_run_complex_action brings that about.
  K_state_machine_t* sub = h::dispatch::new_step(step);
  if (sub) {
    K_state_machine_insert_sub_state_machine(m, id, status, descr, sub, pre, nullptr, nullptr, 0);
    // The insertion made its own copy, so this one is released here.
    K_state_machine_destroy(sub);
    return;
  }
  // Without a condition the step would run for every request that reaches it, so a plain failing
  // state is enough.
  if (!pre) {
    K_state_machine_insert_state(m, id, status, descr, cannot_process, nullptr, 0);
    return;
  }
  // Keep the step's own condition: the pre decides first, and only a step that would run fails.
  K_state_machine_t* stub = K_state_machine_create(status, descr, H_SM_FLAGS);
  // The failing state is wrapped in a machine of its own because the pre callback is attached to a
  // sub-machine. For example, a passthrough whose pre returns false still gets past a missing
  // merchant information step.
  K_state_machine_insert_state(stub, 1, status, descr, cannot_process, nullptr, 0);
  K_state_machine_insert_sub_state_machine(m, id, status, descr, stub, pre, nullptr, nullptr, 0);
  K_state_machine_destroy(stub);
}

// Strips spaces only; tabs and other white space stay part of the name. The result is a view into
// the caller's text.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The flags of `text`: parts between '|' with blanks trimmed, as the validator reads them. False
// with the unknown name in *bad.
bool parse_flags(std::string_view text, h_flag_t* flags, std::string* bad) {
  *flags = 0;
  return h::for_each_part(text, '|', [&](std::string_view part) {
    std::string name(trim_blanks(part));
    // Zero means the name is unknown. Returning false then makes parse_flags fail, with *flags
    // still holding the names read before it, so callers should use *flags only on success.
    const h_flag_t f = h_flag_from_str(name.c_str());
    if (!f) {
      *bad = name;
      return false;
    }
    *flags |= f;
    return true;
  });
}

bool has_device(const h_txn_t* txn) { return txn->dev != nullptr; }

}  // namespace

// Registers the transaction under an id. The client's own id must be unused; without one an
// internal id is made up, except for txnstart, which has to name its id.
K_state_machine_status_t state_start(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  const char* id = value(txn, h::key::kId);
  if (*id) {
    // Adding the id is itself the duplicate test, so there is no gap between a lookup and an
    // insertion in which another request could take the same id.
    if (!h_txn_uid_add(id, txn))
      return fail(txn, H_ERRCODE_PENDING_TRAN, "Transaction id already exists");
    return K_STATE_MACHINE_NEXT;
  }
  if (txn->action == H_ACTION_TXNSTART)
    return fail(txn, H_ERRCODE_INVALID_USE, "Transaction id required for txnstart");
  // Large enough for the 9 characters of the prefix, up to 20 digits of a 64-bit number and the
  // terminator, 30 bytes in all.
  char internal[48];
  // A random id that is already taken fails to register, so another is drawn until one is
  // accepted.
  do {
    std::snprintf(internal, sizeof internal, "h_int_id:%llu",
                  static_cast<unsigned long long>(h_gen_rand_uint()));
  } while (!h_txn_uid_add(internal, txn));
  return K_STATE_MACHINE_NEXT;
}

// Moves the payment action from kPsActionTrans to kPsAction, so that later states need to look at
// one key only. It has to run before state_verify_action, which reads kPsAction.
K_state_machine_status_t state_map_v9_action(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (!one_of(txn->action, H_ACTION_MASK_FINANCIAL)) return K_STATE_MACHINE_NEXT;
  const char* trans = value(txn, h::key::kPsActionTrans);
  // Moves the value only when kPsAction is absent or empty. If both keys are filled, kPsAction
  // wins and the other stays in the request.
  if (!*value(txn, h::key::kPsAction) && *trans) {
    // `trans` points into the dictionary that the next two calls change, so the text is copied
    // first.
    const std::string copy = trans;
    K_hash_dict_insert(txn->request.get(), h::key::kPsAction, copy.c_str());
    K_hash_dict_remove(txn->request.get(), h::key::kPsActionTrans);
  }
  return K_STATE_MACHINE_NEXT;
}

// Refuses payment, card, tab and standalone requests whose credentials hold an MFA code. Requests
// without credentials, and other actions, pass on.
K_state_machine_status_t state_check_mfa(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  constexpr h_action_t kActions =
      H_ACTION_MASK_FINANCIAL | H_ACTION_CARDREQUEST | H_ACTION_TAB | H_ACTION_STANDALONE;
  if (one_of(txn->action, kActions) && txn->credentials &&
      h_enc_dict_get(txn->credentials.get(), h::key::kMfaCode, nullptr))
    return fail(txn, H_ERRCODE_INVALID_USE,
                "MFA cannot be used with transaction processing. Generate and use an API key.");
  return K_STATE_MACHINE_NEXT;
}

bool state_check_merchinfo_passthrough_pre(void* arg, K_state_machine_status_t*, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (txn->action != H_ACTION_PASSTHROUGH) return true;
  if (*value(txn, h::key::kPsTtid) || *value(txn, h::key::kTtidH)) return true;
  return h_settings_get_bool(H_SETTINGS_STANDIN_ENABLED, false) && h_txn_store_eligible_txn(txn);
}

// Routes by setting *next_id; leaving it alone continues with the next state. A tab close jumps
// over the offline storage check to the TTID step, and device actions jump to the flags check,
// past the TTID, action and amount states.
K_state_machine_status_t state_dispatch(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (txn->action == H_ACTION_TAB && txn->tab_action == H_TAB_CLOSE) {
    *next_id = H_VERIFY_TTID;
    return K_STATE_MACHINE_NEXT;
  }
  constexpr h_action_t kDeviceActions =
      H_ACTION_DEVICELOAD | H_ACTION_DEVICEINFO | H_ACTION_DEVICECONDITION | H_ACTION_DEVICEREBOOT |
      H_ACTION_DEVICEUNPERSIST | H_ACTION_REQSIGNATURE | H_ACTION_REQINPUT | H_ACTION_READBARCODE |
      H_ACTION_OPENCASHDRAWER;
  // Device actions with parameters that must not be empty. Unused places in `keys` are null and
  // are skipped by the loop.
  struct Needs {
    h_action_t action;
    const char* keys[2];
  };
  static constexpr Needs kNeeds[] = {
      {H_ACTION_DEVICEUPLOAD, {h::key::kB64Data, h::key::kFilename}},
      {H_ACTION_DEVICEPRINT, {h::key::kText, nullptr}},
      {H_ACTION_REQCONFIRM, {h::key::kMessage, nullptr}},
  };
  bool device_action = one_of(txn->action, kDeviceActions);
  for (const Needs& n : kNeeds) {
    if (txn->action != n.action) continue;
    // The first missing key is the one reported: a deviceupload lacking both values is refused for
    // kB64Data.
    for (const char* k : n.keys) {
      if (k && !*value(txn, k))
        return fail(txn, H_ERRCODE_MISSING_PARAM, std::string("Missing parameter: ") + k);
    }
    // Actions in the table take the same jump as kDeviceActions once their parameters are present.
    device_action = true;
  }
  if (device_action) *next_id = H_VERIFY_FLAGS;
  return K_STATE_MACHINE_NEXT;
}

// Chooses the job for the generic database machine by storing it in txn->db_trans_fn, which must
// happen before that machine runs. The step is needed for a tab open or the denylistqueue flag.
bool state_verify_offline_pre(void* arg, K_state_machine_status_t* status, uint64_t*) {
  h_txn_t* txn = T(arg);
  // txn->flags still has the value from before state_verify_flags, which comes later in the
  // machine.
  const bool needed = (txn->action == H_ACTION_TAB && txn->tab_action == H_TAB_OPEN) ||
                      (txn->flags & H_FLAG_DENYLISTQUEUE);
  // False with *status untouched skips the step without failing the request.
  if (!needed) return false;
  const h_db_trans_fn job = hooks().load_pubkey;
  if (!job) return cannot_process_pre(arg, status, nullptr);
  txn->db_trans_fn = job;
  return true;
}

// Checks that the stored key could be loaded, then discards it. The transaction goes on only if
// the job finished and delivered all three values.
K_state_machine_status_t state_verify_offline_post(void* arg, K_state_machine_status_t sub_status,
                                                   uint64_t*) {
  h_txn_t* txn = T(arg);
  K_hash_dict_t* results = txn->db_result.get();
  bool complete = results != nullptr;
  // Checks and removes in one pass, before sub_status is looked at, so the key values leave
  // db_result on the failing paths too.
  for (const char* k : kPubkeyKeys) {
    complete = complete && K_hash_dict_exists(results, k);
    if (results) K_hash_dict_remove(results, k);
  }
  // No result is set here, so this message does not cover up whatever the failed job reported.
  if (sub_status != K_STATE_MACHINE_DONE) return K_STATE_MACHINE_ERROR;
  // Also true when the job finished without producing a db_result.
  if (!complete)
    return fail(txn, H_ERRCODE_FAILURE,
                "Cannot process transaction: Offline transaction key not available");
  return K_STATE_MACHINE_NEXT;
}

// Takes the passthrough actions out of the payment checks. passthroughmac is forced to deviceonly
// and goes to the device step; passthrough is forced to guionly and goes straight to the choice of
// machine, past the device and GUI steps.
K_state_machine_status_t state_check_passthrough(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (txn->action == H_ACTION_PASSTHROUGHMAC) {
    txn->flags = H_FLAG_DEVICEONLY;
    *next_id = H_VERIFY_DEVICE;
  } else if (txn->action == H_ACTION_PASSTHROUGH) {
    txn->flags = H_FLAG_GUIONLY;
    *next_id = H_VERIFY_NEXT_SM;
  }
  return K_STATE_MACHINE_NEXT;
}

// Checks the payment action of txnrequest, txnquick and txnstart: it must be present, of a usable
// class and permitted for the user. Other actions pass through untouched.
K_state_machine_status_t state_verify_action(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (!one_of(txn->action, H_ACTION_TXNREQUEST | H_ACTION_TXNQUICK | H_ACTION_TXNSTART))
    return K_STATE_MACHINE_NEXT;
  const std::string action = value(txn, h::key::kPsAction);
  if (action.empty()) return fail(txn, H_ERRCODE_MISSING_PARAM, "Missing parameter: action");
  const int kind = h::kelvara_action_class(action.c_str());
  // Read from the merchant's data, so the merchant information step has to come before this state.
  const bool interac = (h::merch::card_classes(txn) & H_CARDCLASS_INTERAC) != 0;
  // Class 0 is refused outright. In class 2, "void" in any letter case is accepted only if the
  // merchant's card classes include Interac.
  if (kind == 0 || (kind == 2 && h::iequals(action, "void") && !interac))
    return fail(txn, H_ERRCODE_INVALID_PARAM,
                "action '" + action + "' is not valid for a txnrequest");
  const auto mapped = hooks().ebt_mapped_type;
  const auto permitted = hooks().user_permitted;
  // Without either service the permission cannot be decided, so the request is refused instead of
  // going on unchecked.
  if (!mapped || !permitted) return cannot_process(arg, nullptr);
  // The permission is looked up under the mapped name, while the refusal quotes the client's own.
  // An action with no mapped name counts as not permitted.
  const char* name = mapped(txn);
  if (!name || !permitted(txn, name))
    return fail(txn, H_ERRCODE_INVALID_PARAM,
                "User does not have permission for action '" + action + "'");
  return K_STATE_MACHINE_NEXT;
}

// Checks the amount and rewrites it in the normal form, so that later readers see one notation.
// txnstart is not checked here.
K_state_machine_status_t state_verify_amount(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (!one_of(txn->action, H_ACTION_TXNREQUEST | H_ACTION_TXNQUICK | H_ACTION_TXNFINISH))
    return K_STATE_MACHINE_NEXT;
  K_hash_dict_t* req = txn->request.get();
  const std::string amount = value(txn, h::key::kPsAmount);
  int64_t cents = 0;
  if (h_txn_amount_allowed(txn)) {
    if (amount.empty()) {
      if (h_txn_amount_required(txn))
        return fail(txn, H_ERRCODE_MISSING_PARAM, "Missing parameter: amount is required");
      return K_STATE_MACHINE_NEXT;
    }
    if (!K_money_valid(amount.c_str()))
      return fail(txn, H_ERRCODE_INVALID_PARAM,
                  "Invalid parameter: amount is not in a monetary format");
    char normal[K_MONEY_TEXT_MAX];
    // Goes to whole cents and back: the cents serve the zero test below, and the text made from
    // them replaces what the client wrote.
    if (!K_money_to_cents(amount.c_str(), &cents) ||
        !K_money_from_cents(cents, normal, sizeof normal))
      return fail(txn, H_ERRCODE_INVALID_PARAM,
                  "Invalid parameter: amount could not be determined");
    if (cents == 0)
      return fail(txn, H_ERRCODE_INVALID_PARAM, "Invalid parameter: amount cannot be 0.00");
    K_hash_dict_insert(req, h::key::kPsAmount, normal);
    return K_STATE_MACHINE_NEXT;
  }
  // For an action that takes no amount, "5.00" becomes 500 cents and is refused, while "0.00"
  // counts as no amount and is dropped from the request below.
  if (!amount.empty() && K_money_to_cents(amount.c_str(), &cents) && cents > 0)
    return fail(txn, H_ERRCODE_INVALID_PARAM, "Invalid parameter: amount cannot be specified");
  K_hash_dict_remove(req, h::key::kPsAmount);
  return K_STATE_MACHINE_NEXT;
}

// The helper writes the reason for a refusal into `err`, which fail then masks like any other
// text. It is told whether the action is txnstart.
K_state_machine_status_t state_verify_foodamount(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  char err[256] = "";
  if (!h_txn_verify_food_amount(txn->request.get(), txn->action == H_ACTION_TXNSTART, err,
                                sizeof err))
    return fail(txn, H_ERRCODE_INVALID_PARAM, err);
  return K_STATE_MACHINE_NEXT;
}

// Parses the request's flags again and checks which combinations make sense. It relies on the
// merchant information for the industry, so it must follow that step.
K_state_machine_status_t state_verify_flags(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (txn->action == H_ACTION_PASSTHROUGHMAC) {
    txn->flags = H_FLAG_DEVICEONLY;
    return K_STATE_MACHINE_NEXT;
  }
  h_flag_t flags = 0;
  std::string bad;
  if (!parse_flags(value(txn, h::key::kFlags), &flags, &bad))
    return fail(txn, H_ERRCODE_INVALID_PARAM, "Invalid parameter: " + bad);
  // Replaces the whole set, so bits added to txn->flags earlier are lost unless the request names
  // them. States that add flags must come after this one.
  txn->flags = flags;
  auto refuse = [txn](const char* text) { return fail(txn, H_ERRCODE_INVALID_USE, text); };
  if ((flags & H_FLAG_DEVICEONLY) && (flags & H_FLAG_GUIONLY))
    return refuse("deviceonly and guionly flags cannot be specified together");
  const bool key = flags & H_FLAG_KEY;
  if (key) {
    const uint32_t industry = h::merch::industry(txn);
    // The industry matters only with the key flag; the same merchant may send requests without it.
    for (uint32_t i : kMerchIndustryNoKeyed) {
      if (industry == i) return refuse("keyed entry cannot be used for this industry");
    }
    // A prefix match that ignores case, so any action beginning with "ebtcb" is refused for keyed
    // entry.
    if (h::istarts_with(value(txn, h::key::kPsAction), "ebtcb"))
      return refuse("EBT CB cannot be keyed");
  }
  // cvv and noexpdate qualify keyed entry, so each is refused without the key flag.
  if ((flags & H_FLAG_CVV) && !key) return refuse("cvv flags can only be specified with key flag");
  if ((flags & H_FLAG_NOEXPDATE) && !key)
    return refuse("noexp flags can only be specified with key flag");
  // Looks at the request's device value and not at txn->dev, because the device step comes later
  // in the machine.
  if ((flags & H_FLAG_DEVICEONLY) && !*value(txn, h::key::kDevice))
    return refuse("DEVICEONLY requires a devices");
  return K_STATE_MACHINE_NEXT;
}

// Normalizes the amount a tip may be worked out from. An absent value leaves the request
// unchanged; zero is a valid way to ask for no tip.
K_state_machine_status_t state_verify_tip_eligible_amount(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  const std::string tip = value(txn, h::key::kTipEligibleAmount);
  if (tip.empty()) return K_STATE_MACHINE_NEXT;
  // Runs after state_verify_amount, so an amount which that state dropped counts as absent here.
  if (!*value(txn, h::key::kPsAmount))
    return fail(txn, H_ERRCODE_INVALID_PARAM,
                "Invalid parameter: h_tipeligibleamount can only be specified with amount");
  if (!K_money_valid(tip.c_str()))
    return fail(txn, H_ERRCODE_INVALID_PARAM,
                "Invalid parameter: h_tipeligibleamount is not in a monetary format");
  int64_t cents = 0;
  char normal[K_MONEY_TEXT_MAX];
  if (!K_money_to_cents(tip.c_str(), &cents) || !K_money_from_cents(cents, normal, sizeof normal))
    return fail(txn, H_ERRCODE_INVALID_PARAM,
                "Invalid parameter: h_tipeligibleamount could not be determined");
  // "0.00" gives 0 cents: the value is removed and the notip flag carries its meaning. That flag
  // survives only because this state runs after state_verify_flags, which overwrites txn->flags.
  if (cents == 0) {
    txn->flags |= H_FLAG_NOTIP;
    K_hash_dict_remove(txn->request.get(), h::key::kTipEligibleAmount);
    return K_STATE_MACHINE_NEXT;
  }
  K_hash_dict_insert(txn->request.get(), h::key::kTipEligibleAmount, normal);
  return K_STATE_MACHINE_NEXT;
}

namespace {

// The machine state_set_next_sm chooses, or COUNT when the action has none.
h_dispatch_machine_t next_machine(const h_txn_t* txn) {
  // guionly wins over an attached device, so such a request is handled as if it had none.
  const bool device = has_device(txn) && !(txn->flags & H_FLAG_GUIONLY);
  const bool tab_close = txn->action == H_ACTION_TAB && txn->tab_action == H_TAB_CLOSE;
  switch (txn->action) {
    case H_ACTION_TXNREQUEST:
    case H_ACTION_TXNQUICK:
    case H_ACTION_TXNSTART:
    // A tab shares the payment machines except for close. With a usable device, close gives
    // TAB_CLOSE and the rest TXN; without one, close gives TAB_FORCE_CLOSE and the rest TXN_GUI.
    case H_ACTION_TAB:
      if (device) return tab_close ? H_DISPATCH_SM_TAB_CLOSE : H_DISPATCH_SM_TXN;
      return tab_close ? H_DISPATCH_SM_TAB_FORCE_CLOSE : H_DISPATCH_SM_TXN_GUI;
    case H_ACTION_CARDREQUEST:
      return H_DISPATCH_SM_CARDREQUEST;
    case H_ACTION_PASSTHROUGH:
      return H_DISPATCH_SM_PASSTHROUGH;
    case H_ACTION_PASSTHROUGHMAC:
      return H_DISPATCH_SM_PASSTHROUGHMAC;
    case H_ACTION_DEVICELOAD:
    case H_ACTION_DEVICEINFO:
    case H_ACTION_DEVICECONDITION:
    case H_ACTION_DEVICEUPLOAD:
    case H_ACTION_DEVICEPRINT:
    case H_ACTION_DEVICEREBOOT:
      return H_DISPATCH_SM_DEVICE_OP;
    case H_ACTION_REQSIGNATURE:
    case H_ACTION_REQCONFIRM:
    case H_ACTION_REQINPUT:
      return H_DISPATCH_SM_PROMPT;
    case H_ACTION_STANDIN:
      if (txn->stored_action & (H_STORED_UPDATE | H_STORED_VOID))
        return H_DISPATCH_SM_STANDIN_STORED;
      return H_DISPATCH_SM_COUNT;
    case H_ACTION_READBARCODE:
      return H_DISPATCH_SM_BARCODE;
    case H_ACTION_OPENCASHDRAWER:
      return H_DISPATCH_SM_CASHDRAWER;
    default:
      return H_DISPATCH_SM_COUNT;
  }
}

}  // namespace

// Ends the verification by leaving the machine that does the work in txn->next_sm. It must stay
// last, since the choice depends on the final flags and on the device found by the earlier steps.
K_state_machine_status_t state_set_next_sm(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (txn->action == H_ACTION_DEVICEUNPERSIST) {
    // The device-done machine that ends every request with a device closes it now.
    txn->flags &= ~H_FLAG_PERSISTDEVICE;
    // Answered here without a next machine; clearing the flag above is all the work there is.
    h_txn_set_result(txn, H_ERRCODE_SUCCESS, "Unpersisted");
    return K_STATE_MACHINE_NEXT;
  }
  const h_dispatch_machine_t kind = next_machine(txn);
  // No machine fits the action, which is counted against the peer as an invalid request. A machine
  // that merely cannot be made, below, is not.
  if (kind == H_DISPATCH_SM_COUNT) {
    set_cannot_process(txn);
    record_peer_event(txn, H_BL_EVENT_VALIDATION, 1);
    return K_STATE_MACHINE_ERROR;
  }
  // Made before the old next_sm is destroyed, so a failure leaves the transaction's pointer as it
  // was.
  K_state_machine_t* m = new_machine(kind, txn);
  if (!m) return cannot_process(arg, nullptr);
  K_state_machine_destroy(txn->next_sm);
  txn->next_sm = m;
  // Armed only once the machine exists, so a txnstart refused above does not get this far.
  if (txn->action == H_ACTION_TXNSTART) txn->early_reply = h::EarlyReply::kArmed;
  constexpr h_action_t kPayments =
      H_ACTION_TXNREQUEST | H_ACTION_TXNQUICK | H_ACTION_TXNSTART | H_ACTION_TAB;
  if (one_of(txn->action, kPayments) && has_device(txn)) {
    const bool merchant_emv = (h_merchinfo_features(txn) & kMerchFeatureEmv) != 0;
    // The merchant supports EMV but the device does not report it. Both the merchant information
    // and the device's capabilities must be known by now.
    if (merchant_emv && !(txn->dev_caps & KD_CAP_EMV)) txn->no_chip_reader = 1;
  }
  return K_STATE_MACHINE_NEXT;
}

namespace {

// Inserts the states in the order they run; a state that sets *next_id jumps ahead. The result is
// copied for many requests, so nothing specific to one may be built in: callbacks get the
// transaction as their argument.
K_state_machine_t* build_complex_action() {
  K_state_machine_t* m = K_state_machine_create(0, "Verify requested action", H_SM_FLAGS);
  auto add = [m](uint64_t id, const char* descr, K_state_machine_state_cb fn) {
    K_state_machine_insert_state(m, id, 0, descr, fn, nullptr, 0);
  };
  add(H_VERIFY_START, "Starting", state_start);
  add(H_VERIFY_MAP_V9, "Checking action", state_map_v9_action);
  add(H_VERIFY_MFA, "Checking mfa", state_check_mfa);
  insert_step(m, H_VERIFY_PASSWORD, 0, "Checking password", H_VERIFY_STEP_CHKPWD);
  insert_step(m, H_VERIFY_MERCHINFO, 0, "Getting merchant information", H_VERIFY_STEP_MERCHINFO,
              state_check_merchinfo_passthrough_pre);
  insert_step(m, H_VERIFY_OFFLINE_KEYS, 0, "Checking merchant offline keys information",
              H_VERIFY_STEP_STANDIN_KEY);
  insert_step(m, H_VERIFY_BINRANGES, 0, "Verifying bin ranges", H_VERIFY_STEP_BINRANGES);
  add(H_VERIFY_DISPATCH, "Dispatching non-transaction requests", state_dispatch);
  // A generic query machine: the pre callback picks the job for each transaction and the post
  // callback judges what it returned.
  K_state_machine_t* db = h_create_state_machine_db_query();
  K_state_machine_insert_sub_state_machine(m, H_VERIFY_OFFLINE_STORAGE, 0,
                                           "Checking offline storage", db, state_verify_offline_pre,
                                           state_verify_offline_post, nullptr, 0);
  K_state_machine_destroy(db);
  insert_step(m, H_VERIFY_TTID, 0, "Requesting TTID information", H_VERIFY_STEP_TTID);
  add(H_VERIFY_PASSTHROUGH, "Checking passthrough", state_check_passthrough);
  add(H_VERIFY_ACTION, "Verifying action", state_verify_action);
  add(H_VERIFY_AMOUNT, "Verifying amount", state_verify_amount);
  add(H_VERIFY_FOODAMOUNT, "Verifying food amount", state_verify_foodamount);
  add(H_VERIFY_FLAGS, "Verifying flags", state_verify_flags);
  add(H_VERIFY_TIP_ELIGIBLE, "Verifying tip eligible amount", state_verify_tip_eligible_amount);
  // Follows the flags check, which may already have refused the request, and comes before the
  // final state, which reads txn->dev and dev_caps.
  insert_step(m, H_VERIFY_DEVICE, 0, "Verifying device", H_VERIFY_STEP_DEVICE);
  insert_step(m, H_VERIFY_GUI, 0, "Verifying GUI", H_VERIFY_STEP_GUI);
  add(H_VERIFY_NEXT_SM, "Transitioning to processing request", state_set_next_sm);
  return m;
}

}  // namespace

// The machine is the same for every request while the steps' doubles and the flows stay as they
// are.
K_state_machine_t* h_run_complex_action() {
  // Built once and kept for the life of the process; each caller gets a copy of its own.
  static h::runner::MachineProto proto(build_complex_action);
  // The sum stands for the state of both sources. With generations 3 and 2 the key is 5, and one
  // h_dispatch_set_step makes it 6, which marks the kept machine as out of date.
  return proto.copy(h::dispatch::steps_generation() + h::flows::tables_generation());
}
