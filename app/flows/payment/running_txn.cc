// Requests that act on a running transaction named by their h_id: its status, its cancel, a
// pole display text, the answer to the device's external selection, and the txnfinish merged
// into a waiting txnstart.
//
// Each runs as a transaction of its own, unregistered: it finds the running one with
// h_txn_get_match_tran (registry lock, then the running transaction's lock, taken inside this
// request's own), acts on it and releases it before its state returns.

#include <strings.h>

#include <mutex>
#include <string>

#include "core/client/comm.h"
#include "core/log/logging.h"
#include "core/results/amounts.h"
#include "core/results/match_tran.h"
#include "core/results/results.h"
#include "core/runner/device_step.h"
#include "core/runner/machines.h"
#include "core/txn/status.h"
#include "core/vocab/vocab.h"
#include "core/vocab/vocab_keys.h"
#include "flows/flow_steps.h"
#include "flows/payment/txn_flow.h"
#include "flows/server/chkpwd.h"
#include "kdevices/kd_dev.h"

namespace {

using h::flows::put_response;
using h::flows::request_value;
using h::flows::T;
namespace key = h::key;

constexpr auto kNext = K_STATE_MACHINE_NEXT;
constexpr auto kError = K_STATE_MACHINE_ERROR;
constexpr auto kDone = K_STATE_MACHINE_DONE;

// States run in this order. One-step machines stop at kAct, while side calls go on to kWait and
// kResult.
enum : uint64_t { kCheck = 1, kAct = 2, kWait = 3, kResult = 4 };

// A machine whose first state is the offline password check.
K_state_machine_t* checked_machine(const char* descr) {
  K_state_machine_t* m = K_state_machine_create(0, descr, H_SM_FLAGS);
  K_state_machine_t* check = h_create_state_machine_chkpwd_offline();
  K_state_machine_insert_sub_state_machine(m, kCheck, 0, "Checking password", check, nullptr,
                                           nullptr, nullptr, 0);
  K_state_machine_destroy(check);
  return m;
}

// Reads cancel_state, so the caller must hold the running transaction's lock. A value other than
// H_TXN_RUNNING counts as canceling.
bool canceling(const h_txn_t* run) { return run->cancel_state != H_TXN_RUNNING; }

// Fails with `code` and `text` after releasing the running transaction.
K_state_machine_status_t refuse(h_txn_t* txn, h_txn_t* run, int code, const char* text) {
  // The caller must hold this lock, and must not touch `run` once refuse() has returned. The text
  // goes through "%s" so that a percent sign in it is not read as a format.
  run->lock.unlock();
  h_txn_set_result(txn, code, "%s", text);
  return kError;
}

// ---- Status ----

K_state_machine_status_t state_status(void* arg, uint64_t*) {
  // Gathers the answer into locals under the running transaction's lock and writes the response
  // after releasing it. The sources rank: a cancel in progress, then the device's status, then the
  // active state of the running machine, then plain "Working...".
  h_txn_t* txn = T(arg);
  h_txn_t* run = h_txn_get_match_tran(txn);
  // With no match there is no lock to release, so this returns directly instead of going through
  // refuse().
  if (!run) return kError;
  int status = H_STATUS_WORKING;
  std::string text;
  const char* represent = nullptr;
  std::string ext_json;
  uint64_t ext_rec = 0;
  if (canceling(run)) {
    status = H_STATUS_CANCEL;
    text = "Canceling...";
  } else {
    {
      // The device's callbacks write these from the device's loop.
      std::lock_guard res(run->dev_res_lock);
      // Copied into std::string while dev_res_lock is held, because the device's loop may replace
      // these values as soon as it is released.
      if (run->dev_status != 0) {
        status = run->dev_status;
        // A null text becomes empty, so the fallback below turns the answer into "Working..." with
        // H_STATUS_WORKING, whatever dev_status was.
        text = run->dev_status_text ? run->dev_status_text : "";
      }
      if (!run->ext_select_json.empty()) {
        ext_json = run->ext_select_json;
        ext_rec = run->ext_select_rec;
      }
    }
    // A dev_status equal to H_STATUS_WORKING is treated like no device status: the machine's
    // description then replaces the device's text.
    if (status != H_STATUS_WORKING) {
      // The reject reason is looked up just for statuses from H_STATUS_CARD to H_STATUS_CARD_T,
      // both included. For others `represent` stays null and its key is left out of the response.
      if (run->reject_reason && status >= H_STATUS_CARD && status <= H_STATUS_CARD_T)
        represent = h_cardreject_reason_to_str(static_cast<int>(run->reject_reason));
    } else if (run->sm) {
      text = K_state_machine_active_state_descr(run->sm);
      status = static_cast<int>(K_state_machine_active_state_ndescr(run->sm));
    }
    // Reached with empty text when there is no machine, or when the chosen source gave no
    // description. Text and status are reset together so that they agree.
    if (text.empty()) {
      text = "Working...";
      status = H_STATUS_WORKING;
    }
  }
  // Must be read before the unlock, since `run` is not touched after it.
  const bool cancelable = h_is_cancelable(run);
  run->lock.unlock();

  h_txn_set_result(txn, H_ERRCODE_SUCCESS, "%s", text.c_str());
  put_response(txn, key::kStatus, h_status_from_enum(status));
  put_response(txn, key::kCancelable, cancelable ? "yes" : "no");
  if (represent) put_response(txn, key::kRepresent, represent);
  if (!ext_json.empty()) {
    put_response(txn, key::kExternalSelectRec, std::to_string(ext_rec).c_str());
    put_response(txn, key::kExternalSelect, ext_json.c_str());
  }
  return kNext;
}

// ---- Cancel ----

K_state_machine_status_t state_cancel(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  h_txn_t* run = h_txn_get_match_tran(txn);
  if (!run) return kError;
  // Tested before the repeated-cancel case, so a standalone transaction gets INVALID_USE even if
  // it is already canceling.
  if (run->standalone)
    return refuse(txn, run, H_ERRCODE_INVALID_USE, "Cannot cancel stand alone processing");
  // Answered SUCCESS, but the machine ends there: nothing else runs for a repeated cancel.
  if (canceling(run))
    return refuse(txn, run, H_ERRCODE_SUCCESS, "Cancellation already in progress...");
  if (!h_is_cancelable(run))
    return refuse(txn, run, H_ERRCODE_INVALID_USE, "Not eligible for cancellation");
  h_txn_set_result(txn, H_ERRCODE_SUCCESS, "Canceling transaction");
  // Kept alive by a reference of ours until its lock is released, whatever the cancel started.
  h_txn_ref(run);
  h_txn_set_txn_canceled(run, H_TXN_CANCELED, true);
  run->lock.unlock();
  // Has to follow the unlock: the lock is a member of `run`, and if this were the last reference,
  // dropping it earlier would leave the unlock working on a freed object.
  h_txn_unref(run);
  return kNext;
}

// ---- Pole display and external selection: calls beside the running transaction's device
// operation, whose completion comes to this request ----

// The completion of a side call; the reference taken when it started is dropped after it.
void side_call_done(KD_result_t result, K_hash_dict_t* kv, void* arg) {
  // The result is handed over first, because `arg` is this request and may be gone once the
  // reference is dropped.
  h_devices_event_done(result, kv, arg);
  h_txn_unref(T(arg));
}

using SideCall = KD_result_t (*)(KD_dev_t* dev, const char* text, KD_op_cb_t cb, void* arg);

// Starts `call` on the running transaction's device for this request.
KD_result_t start_side_call(h_txn_t* txn, h_txn_t* run, SideCall call, const char* text) {
  // Taken before the call, since the completion may arrive on another thread before `call`
  // returns. The caller holds the lock of `run`, which covers the read of run->dev.
  h_txn_ref(txn);
  const KD_result_t r = call(run->dev, text, side_call_done, txn);
  // A call that did not start is taken to bring no completion, so its reference is dropped here.
  // For a started call side_call_done drops it; doing both would release it twice.
  if (r != KD_RESULT_SUCCESS) h_txn_unref(txn);
  return r;
}

// Marks a refusal the client may repeat: TRY_AGAIN as the result, plus "retry" under key::kCode.
// Used when no card is on the device, when the call cannot start, and when it started but could
// not run.
void set_retry(h_txn_t* txn, const char* why) {
  h_txn_set_result(txn, H_ERRCODE_TRY_AGAIN, "Pole display cannot be updated at this time: %s",
                   why);
  put_response(txn, key::kCode, "retry");
}

K_state_machine_status_t state_pole(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  h_txn_t* run = h_txn_get_match_tran(txn);
  if (!run) return kError;
  if (run->early_reply == h::EarlyReply::kNone)
    return refuse(txn, run, H_ERRCODE_INVALID_USE, "Pole display can only be used with quick chip");
  if (canceling(run)) return refuse(txn, run, H_ERRCODE_CANCELED, "Transaction is canceling");
  if (!(run->dev_caps & KD_CAP_POLEDISPLAY))
    return refuse(txn, run, H_ERRCODE_ACTION_NOT_SUPPORTED, "Device does not support pole display");
  // Answered as a retry, unlike the refusals above. A merged finish clears card_on_device, so a
  // pole update after it lands here as well until the field is set again.
  if (!run->card_on_device) {
    run->lock.unlock();
    set_retry(txn, "not allowed");
    return kError;
  }
  const KD_result_t r =
      start_side_call(txn, run, KD_dev_update_pole, request_value(txn, key::kMessage));
  // Released before the wait, so the running transaction is not held up while this request waits
  // for its completion.
  run->lock.unlock();
  if (r == KD_RESULT_SUCCESS) return kNext;
  if (r == KD_RESULT_CANNOTRUN)
    set_retry(txn, "operation cannot start");
  else
    h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Failed to update pole display");
  return kError;
}

K_state_machine_status_t state_pole_result(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // Reads what side_call_done delivered. CANNOTRUN can thus show up twice: from the start in
  // state_pole, or here from a call that was accepted and then could not run.
  switch (h_devices_get_res(txn, nullptr)) {
    case KD_RESULT_SUCCESS:
      h_txn_set_result(txn, H_ERRCODE_SUCCESS, "Pole message sent to device");
      return kDone;
    case KD_RESULT_CANNOTRUN:
      set_retry(txn, "operation tried to run");
      return kError;
    default:
      h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Failed to update pole display: tried to run");
      return kError;
  }
}

K_state_machine_status_t state_extselect(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  const char* selection = request_value(txn, key::kSelection);
  // Checked before the lookup, so no lock is held on this return. A missing parameter must come
  // back from request_value as an empty string, not null, as it is dereferenced at once.
  if (!*selection) {
    h_txn_set_result(txn, H_ERRCODE_MISSING_PARAM, "Missing 'h_selection'");
    return kError;
  }
  h_txn_t* run = h_txn_get_match_tran(txn);
  if (!run) return kError;
  if (canceling(run)) return refuse(txn, run, H_ERRCODE_CANCELED, "Transaction is canceling");
  // Here CANNOTRUN gets no retry answer: a start that fails for whatever reason is reported as a
  // device error.
  const KD_result_t r = start_side_call(txn, run, KD_dev_update_extselect, selection);
  run->lock.unlock();
  if (r == KD_RESULT_SUCCESS) return kNext;
  h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Failed to set selection");
  return kError;
}

K_state_machine_status_t state_extselect_result(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  h_devices_get_res(txn, nullptr);
  h_txn_set_result(txn, H_ERRCODE_SUCCESS, "Selection received");
  return kDone;
}

// `start` returns kNext just when the device call was started, so kWait is entered with a
// completion due. A failing start ends the machine before it.
K_state_machine_t* side_call_machine(const char* descr, const char* step,
                                     K_state_machine_state_cb start,
                                     K_state_machine_state_cb result) {
  K_state_machine_t* m = checked_machine(descr);
  K_state_machine_insert_state(m, kAct, 0, step, start, nullptr, 0);
  K_state_machine_insert_state(m, kWait, 0, step, h_devices_wait_for_device, nullptr, 0);
  K_state_machine_insert_state(m, kResult, 0, step, result, nullptr, 0);
  return m;
}

// ---- Finish ----

constexpr const char* kSaleLike[] = {"sale", "purchase", "preauth"};

bool sale_like(const char* action) {
  for (const char* a : kSaleLike)
    if (strcasecmp(a, action) == 0) return true;
  return false;
}

// A finish without an action matches whatever the start had. "sale" with "PREAUTH" passes because
// both are sale-like, "refund" with "Refund" passes as equal, and "refund" with "sale" fails. An
// empty start action with "sale" fails too.
bool same_action(const char* start, const char* finish) {
  return !*finish || strcasecmp(start, finish) == 0 || (sale_like(start) && sale_like(finish));
}

// The start's request without a "maybe" food amount, with the finish's request over it; NULL
// with the result set when the finish cannot be merged.
h::Dict merged_request(h_txn_t* txn, const h_txn_t* run) {
  // Works on a duplicate, so a refused finish leaves the start's request as it was. If there is
  // nothing to duplicate, the merge begins from an empty request.
  h::Dict merged(K_hash_dict_duplicate(run->request.get()));
  if (!merged) merged.reset(K_hash_dict_create_request());
  const char* food = K_hash_dict_get(merged.get(), key::kFoodAmount);
  // Removed before the merge, so an amount sent by the finish survives. If the finish sends none,
  // the key is absent and the EBT check below sees it as missing.
  if (food && strcasecmp(food, "maybe") == 0) K_hash_dict_remove(merged.get(), key::kFoodAmount);
  K_hash_dict_merge(merged.get(), txn->request.get());
  if (h_txn_amount_required(run)) {
    char amount[64];
    // Computed from the finish, not from the merged request, then written over the amount that the
    // merge carried.
    if (!h_txn_calc_amount(txn, amount, sizeof amount)) {
      h_txn_set_result(txn, H_ERRCODE_INVALID_PARAM, "Missing amount");
      return nullptr;
    }
    K_hash_dict_insert(merged.get(), key::kPsAmount, amount);
    char err[256] = "";
    // Runs after the amount is inserted, so the food amount is checked against the request in its
    // final form.
    if (!h_txn_verify_food_amount(merged.get(), false, err, sizeof err)) {
      h_txn_set_result(txn, H_ERRCODE_INVALID_PARAM, "%s", err);
      return nullptr;
    }
  }
  // Looked up again because `food` may point at an entry that was removed or replaced since.
  const char* merged_food = K_hash_dict_get(merged.get(), key::kFoodAmount);
  if (run->card_class == H_CARDCLASS_EBTFS && (!merged_food || !*merged_food)) {
    h_txn_set_result(txn, H_ERRCODE_INVALID_PARAM,
                     "EBT food cardtype selected and food qualified amount (h_foodamount) is "
                     "missing");
    return nullptr;
  }
  return merged;
}

// The running transaction takes over the finish's request, flags and client link.
void become_finish(h_txn_t* txn, h_txn_t* run, h::Dict merged) {
  // Both transactions are locked here, and the checks that can refuse the finish have already
  // passed. The new action also makes a second finish fail the TXNSTART test in state_transfer.
  run->action = H_ACTION_TXNFINISH;
  run->outcome = H_OUTCOME_NONE;
  run->result = 0;
  run->early_reply = h::EarlyReply::kMerged;
  const h_flag_t flags = h_parse_flags(request_value(txn, key::kFlags), nullptr, 0);
  // The finish's flags replace the start's instead of being added to them; H_FLAGS_NONE is stored
  // as 0.
  run->flags = flags == H_FLAGS_NONE ? 0 : flags;
  run->card_on_device = 0;
  // Replaces the start's request, so pointers read from it earlier, such as start_action in
  // state_transfer, must not be used afterwards.
  run->request = std::move(merged);
  run->kel_down = 0;
  // The finish writes no reply: its client gets the running transaction's.
  run->in_process = txn->in_process;
  txn->in_process = 0;
  if (!comm_reassociate_io_tran(txn, run)) {
    // Gone with its client, as a disconnect would have ended it.
    run->reversal_reason = "DELIVERYFAILURE";
    // The reversal reason is set first so that it is in place when the cancel takes effect.
    h_txn_set_txn_canceled(run, H_TXN_CANCELED, true);
  }
  txn->action = H_ACTION_TXNSTART;
  h_logging_log(H_LOG_SM_RUNNER, run->log_id, H_LOGID_TRAN, "%s enque sm", __func__);
  // Comes last, once the fields above are set, and also after a failed reassociation, so that the
  // canceled transaction still gets its run.
  h_txn_queue_sm_runner(run);
}

K_state_machine_status_t state_transfer(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  h_txn_t* run = h_txn_get_match_tran(txn);
  if (!run) return kError;
  if (run->action != H_ACTION_TXNSTART)
    return refuse(txn, run, H_ERRCODE_INVALID_PARAM, "Transaction not eligible for finish");
  // Just kDone passes: a start whose early reply is still outstanding, or that has none, is
  // refused.
  if (run->early_reply != h::EarlyReply::kDone)
    return refuse(txn, run, H_ERRCODE_INVALID_USE, "Start not complete");
  const char* start_action = h::dict_value(run->request, key::kPsAction);
  if (!same_action(start_action ? start_action : "", request_value(txn, key::kPsAction)))
    return refuse(txn, run, H_ERRCODE_INVALID_PARAM, "Start and Finish action cannot be different");
  // Built completely before `run` is changed, so a failure here needs nothing undone beyond the
  // unlock.
  h::Dict merged = merged_request(txn, run);
  if (!merged) {
    run->lock.unlock();
    return kError;
  }
  become_finish(txn, run, std::move(merged));
  run->lock.unlock();
  return kNext;
}

K_state_machine_t* one_step_machine(const char* descr, const char* step,
                                    K_state_machine_state_cb fn) {
  K_state_machine_t* m = checked_machine(descr);
  K_state_machine_insert_state(m, kAct, 0, step, fn, nullptr, 0);
  return m;
}

}  // namespace

K_state_machine_t* h_create_state_machine_update_txn_status() {
  return one_step_machine("Requesting status", "Requesting status", state_status);
}

K_state_machine_t* h_create_state_machine_update_txn_cancel() {
  return one_step_machine("Canceling transaction", "Canceling transaction", state_cancel);
}

K_state_machine_t* h_create_state_machine_update_txn_pole() {
  return side_call_machine("Updating Pole Display", "Updating pole display", state_pole,
                           state_pole_result);
}

K_state_machine_t* h_create_state_machine_update_txn_external_select() {
  return side_call_machine("Updating external selection", "Updating selection", state_extselect,
                           state_extselect_result);
}

// Serves the finish request. On success the client's answer comes from the running transaction,
// which is queued again with the merged request.
K_state_machine_t* h_create_state_machine_update_txn_transfer_state() {
  return one_step_machine("Transfering transaction state", "Transfering transaction state",
                          state_transfer);
}
