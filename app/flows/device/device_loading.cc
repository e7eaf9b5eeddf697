// The device load machine: the EMV configuration, the Interac MAC keys, the end-to-end keys and
// the reboot the load needs call for; and the forget-load machine that a failed load ends in, so
// that nothing stays marked as loaded after a partial load.

#include <stdlib.h>

#include <string>

#include "core/config/settings.h"
#include "core/keys/mac_keystore.h"
#include "core/results/results.h"
#include "core/runner/device_step.h"
#include "core/runner/kel_step.h"
#include "core/runner/machines.h"
#include "core/txn/gui.h"
#include "core/util/dict_text.h"
#include "flows/device/device_display.h"
#include "flows/device/device_ops.h"
#include "flows/device/load_data.h"
#include "flows/flow_steps.h"
#include "flows/merchant/merchinfo.h"
#include "flows/server/kelvara.h"
#include "kbase/status.h"
#include "kdevices/kd_dev.h"

namespace {

using h::flows::T;
using h::ops::insert_sub;

// With kNext a state goes on to the next higher id unless it has written next_id, which makes it a
// jump. kDone ends the machine, and kError ends it as failed.
constexpr auto kNext = K_STATE_MACHINE_NEXT;
constexpr auto kDone = K_STATE_MACHINE_DONE;
constexpr auto kError = K_STATE_MACHINE_ERROR;

// The ids are the run order: card removal, EMV load, MAC keys, E2E keys, reboot, finish. A state
// that finds its part not needed writes the id of a later part. The ids after kEmv, kMacLoad,
// kE2eLoad and kReboot must stay the wait and completion ids, since insert_wait_done computes them
// as id + 1 and id + 2: kMacLoad is 9, so the wait is 10 and the completion 11. kForget stands
// last and is entered by a jump from state_load_done.
enum : uint64_t {
  kRemoval = 1,
  kStart = 2,
  kEmv = 3,
  kEmvWait = 4,
  kEmvDone = 5,
  kEmvRecord = 6,
  kMacWanted = 7,
  kMacRequest = 8,
  kMacLoad = 9,
  kMacWait = 10,
  kMacDone = 11,
  kE2eWanted = 12,
  kE2eRequest = 13,
  kE2eLoad = 14,
  kE2eWait = 15,
  kE2eDone = 16,
  kNeedsReboot = 17,
  kNeedsRebootWait = 18,
  kNeedsRebootResult = 19,
  kReboot = 20,
  kRebootWait = 21,
  kRebootDone = 22,
  kFinish = 23,
  kFinishStored = 24,
  kForget = 25,
};

constexpr uint32_t kStatus = H_STATUS_DEVICELOAD;
// Reported by the reboot question and the reboot itself, while the load states report kStatus.
constexpr uint32_t kRebootStatus = H_STATUS_DEVICEREBOOT;

// An absent key reads as "", so callers can test the first character or pass the value on without
// a null check.
const char* value_of(const h::Dict& d, const char* key) {
  const char* v = h::dict_value(d, key);
  return v ? v : "";
}

// Does nothing without a buffer or with a zero length.
void fail_text(char* errbuf, size_t errlen, const char* text) {
  if (errbuf && errlen) k::copy_text(text, errbuf, errlen);
}

// Replaces the transaction's previous request. It has to run before kMacRequest or kE2eRequest,
// because those steps are inserted without a pre callback that could build one.
void termload_request(h_txn_t* txn, const char* what) {
  txn->kel_req.reset(K_hash_dict_create(8, K_HASH_DICT_REQUEST));
  K_hash_dict_insert(txn->kel_req.get(), "action", "termload");
  K_hash_dict_insert(txn->kel_req.get(), "termload", what);
}

// A GUI-only transaction, or one without a device, ends here with no result set. Canceling is
// switched off for the load and on again in state_finish, which is also where a transaction
// without load needs goes directly.
K_state_machine_status_t state_start(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if ((txn->flags & H_FLAG_GUIONLY) || !txn->dev) return kDone;
  if (txn->gui) h_gui_set_can_cancel(false);
  if (!txn->key_load_needs) *next_id = kFinish;
  return kNext;
}

// Starts the EMV load; its completion reaches state_load_done through the wait state. When no load
// is wanted, the jump passes the wait, the completion and the load id record together, as none of
// them would have anything to handle.
K_state_machine_status_t state_emv(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  const uint32_t needs = txn->key_load_needs;
  const bool merch_emv = h_merchinfo_features(txn) & H_MERCH_FEATURE_EMV;
  // A full load asks for no capability. For a plain EMV need, KD_CAP_EMV counts only together with
  // the merchant's EMV feature, while KD_CAP_TAP counts by itself: for a merchant without EMV, a
  // device with only KD_CAP_TAP is loaded and one with only KD_CAP_EMV is not.
  const bool wanted = (needs & H_LOAD_NEED_FULL) ||
                      ((needs & H_LOAD_NEED_EMV) && (((txn->dev_caps & KD_CAP_EMV) && merch_emv) ||
                                                     (txn->dev_caps & KD_CAP_TAP)));
  if (!wanted) {
    *next_id = kMacWanted;
    return kNext;
  }
  // The second argument is non-zero just for a full load. The value returned here tells whether
  // the load was started; its outcome comes later.
  const KD_result_t r = KD_dev_load(txn->dev, needs & H_LOAD_NEED_FULL, h_devices_event_done, txn);
  if (r == KD_RESULT_SUCCESS) return kNext;
  h_txn_set_result(txn, H_ERRCODE_DEVICE_NOT_LOADED, "device load: failed to load, %s",
                   KD_result_to_str(r));
  return kError;
}

// The completion of a load, key load or reboot: a failure forgets the load.
K_state_machine_status_t state_load_done(void* arg, uint64_t* next_id) {
  // Shared by the EMV load, both key loads and the reboot, so nothing here may assume which of
  // them has ended.
  h_txn_t* txn = T(arg);
  const h::ops::Completion c = h::ops::take(txn);
  if (c.code == KD_RESULT_SUCCESS) {
    // The device confirmed the keys: only now are they kept.
    if (!txn->pending_tpk.empty() && !txn->pending_tak.empty()) {
      // The keys are stored under the device serial and then cleared, so that the E2E and reboot
      // completions that pass here later do not store them again.
      ms_keystore_set(txn->dev_serial.c_str(), txn->pending_tpk.c_str(), txn->pending_tak.c_str());
      txn->pending_tpk.clear();
      txn->pending_tak.clear();
    }
    return kNext;
  }
  // Cancel and timeout get their own result codes, other failures the device's error text. Each of
  // them then jumps to kForget, since an earlier part of the load may already have recorded a load
  // id or MAC keys.
  if (!h::ops::set_cancel_or_timeout(txn, c.code, "Timeout while loading device"))
    h_txn_set_result(txn, H_ERRCODE_DEVICE_NOT_LOADED, "Failure Device - Device Load: (%s) %s",
                     KD_result_to_str(c.code), h::ops::error_text(c.code, c.kv.get()));
  *next_id = kForget;
  // Not kError, which would end the machine before the forget step could run; post_error turns the
  // end into a failure afterwards.
  return kNext;
}

// The pull has to come first: it leaves the load id in txn->db_result, where the update reads it.
// A failure is reported twice, in the transaction's result and in errbuf.
int record_loadid(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  int rc = h::load::loadid_info_pull(trans, txn, errbuf, errlen);
  if (K_sql_result_is_success(rc))
    rc = h::flows::exec(
        trans, "UPDATE terminal SET loadid = ? WHERE sid = ?",
        {K_sql_text(value_of(txn->db_result, "loadid")), K_sql_text(txn->dev_serial.c_str())},
        errbuf, errlen);
  // Done on failure too, so that later checks read the table again instead of a remembered value.
  h::flows::forget_db_memos();  // the terminal's loaded load id
  if (!K_sql_result_is_success(rc)) {
    h_txn_set_result(txn, H_ERRCODE_DBFAILURE, "Failed to record loadid for device");
    fail_text(errbuf, errlen, "Failed to record loadid for device");
  }
  return rc;
}

// Returning false skips the database job, so no load id is recorded here for a device with
// H_DEV_CAP_LOADID.
bool pre_emv_record(void* arg, K_state_machine_status_t*, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (txn->dev_caps & H_DEV_CAP_LOADID) return false;
  txn->db_trans_fn = record_loadid;
  return true;
}

// Builds the key request when the merchant has the Interac MAC feature and the need is full or
// MAC. Otherwise it jumps over the request, the load and its completion to the E2E part.
K_state_machine_status_t state_mac_wanted(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if ((h_merchinfo_features(txn) & H_MERCH_FEATURE_INTERAC_MAC) &&
      (txn->key_load_needs & (H_LOAD_NEED_FULL | H_LOAD_NEED_MAC))) {
    termload_request(txn, "interackeys");
    return kNext;
  }
  *next_id = kE2eWanted;
  return kNext;
}

// The allowed connection failure is tested before the step's own status; the other way round, that
// status would end the load instead of letting it go on without new MAC keys.
K_state_machine_status_t post_mac_request(void* arg, K_state_machine_status_t sub,
                                          uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (h_kelvara_allow_connfail(txn)) {
    *next_id = kE2eWanted;
    return kNext;
  }
  if (sub != kDone) return sub;
  // A reply with neither key leaves nothing to load. The keys stored earlier for this device are
  // dropped as well before the load ends in error.
  if (!*value_of(txn->kel_resp, "tpk") && !*value_of(txn->kel_resp, "tak")) {
    h_txn_set_result(txn, H_ERRCODE_DEVICE_NOT_LOADED,
                     "device load: failed to retrieve master session keys");
    h::ops::forget_mac_keys(txn);
    return kError;
  }
  return kNext;
}

// The keys wait in the pending fields from the start of the load until state_load_done learns that
// the device took them. A load that does not start leaves no pending keys and also removes the
// stored ones.
K_state_machine_status_t state_mac_load(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  const char* tpk = value_of(txn->kel_resp, "tpk");
  const char* tak = value_of(txn->kel_resp, "tak");
  if (KD_dev_load_ms_keys(txn->dev, tpk, tak, nullptr, h_devices_event_done, txn) ==
      KD_RESULT_SUCCESS) {
    txn->pending_tpk = tpk;
    txn->pending_tak = tak;
    return kNext;
  }
  h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Loading MAC keys failed");
  h::ops::forget_mac_keys(txn);
  return kError;
}

// The merchant's E2E setting, the device capability and a full or E2E need must all hold. A null
// merchinfo counts as a merchant without E2E keys.
K_state_machine_status_t state_e2e_wanted(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  const bool e2ekeys = txn->merchinfo && txn->merchinfo->e2ekeys;
  if (e2ekeys && (txn->dev_caps & KD_CAP_E2E) &&
      (txn->key_load_needs & (H_LOAD_NEED_FULL | H_LOAD_NEED_E2E))) {
    termload_request(txn, "e2ekeys");
    return kNext;
  }
  *next_id = kNeedsReboot;
  return kNext;
}

// Keeps the order of post_mac_request: an allowed connection failure skips to the reboot question,
// and any other unfinished status is passed on as it is.
K_state_machine_status_t post_e2e_request(void* arg, K_state_machine_status_t sub,
                                          uint64_t* next_id) {
  if (h_kelvara_allow_connfail(T(arg))) {
    *next_id = kNeedsReboot;
    return kNext;
  }
  return sub == kDone ? kNext : sub;
}

K_state_machine_status_t state_e2e_load(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  const char* keyblock = value_of(txn->kel_resp, "keyblock");
  // post_e2e_request does not look into the reply, so a missing or empty key block is caught here,
  // before the device is asked for anything.
  if (!*keyblock) {
    h_txn_set_result(txn, H_ERRCODE_DEVICE_NOT_LOADED, "device load: failed to retrieve e2e keys");
    return kError;
  }
  const KD_result_t r = KD_dev_load_e2e_keys(
      txn->dev, keyblock, txn->key_load_needs & H_LOAD_NEED_FULL, h_devices_event_done, txn);
  if (r == KD_RESULT_SUCCESS) return kNext;
  h_txn_set_result(txn, H_ERRCODE_DEVICE_NOT_LOADED, "device load: failed to load e2e keys, %s",
                   KD_result_to_str(r));
  return kError;
}

// If the question cannot be started, the device is rebooted without an answer; otherwise the next
// state waits for one.
K_state_machine_status_t state_needs_reboot(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (KD_dev_needs_reboot(txn->dev, h_devices_event_done, txn) != KD_RESULT_SUCCESS)
    *next_id = kReboot;
  return kNext;
}

K_state_machine_status_t state_needs_reboot_result(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  K_hash_dict_t* kv = nullptr;
  const KD_result_t r = h_devices_get_res(txn, &kv);
  // Takes ownership of kv. `needs` points into it, so `hold` has to live until the test below is
  // done.
  h::Dict hold(kv);
  const char* needs = kv ? K_hash_dict_get(kv, "needs_reboot") : nullptr;
  // The reboot follows a successful answer whose "needs_reboot" reads as true. A failed query, a
  // missing entry or a false value goes to kFinish.
  if (!(r == KD_RESULT_SUCCESS && needs && h_settings_truth(needs))) *next_id = kFinish;
  return kNext;
}

// The completion goes to state_load_done like that of a load, so a reboot that fails forgets the
// load too.
K_state_machine_status_t state_reboot(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  const KD_result_t r = KD_dev_reboot(txn->dev, h_devices_event_done, txn);
  if (r == KD_RESULT_SUCCESS) return kNext;
  h_txn_set_result(txn, H_ERRCODE_DEVICE_NOT_LOADED, "device load: failed to reboot device, %s",
                   KD_result_to_str(r));
  return kError;
}

// With key_load_needs cleared, a second run for the same transaction goes from state_start
// straight to this state. A load done on the way to another action ends here without touching the
// result; the device load action gets an answer built.
K_state_machine_status_t state_finish(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (txn->gui) h_gui_set_can_cancel(true);
  txn->key_load_needs = 0;
  if (txn->action != H_ACTION_DEVICELOAD) return kDone;
  h_txn_set_result(txn, H_ERRCODE_SUCCESS, "Device loaded successfully");
  if (!txn->response) txn->response.reset(K_hash_dict_create_request());
  K_hash_dict_t* resp = txn->response.get();
  K_hash_dict_insert(resp, "h_errorcode", "SUCCESS");
  K_hash_dict_insert(resp, "code", "AUTH");
  // Without a load id fetched by this request, the stored load configuration is answered.
  return K_hash_dict_get(resp, "id") ? kDone : kNext;
}

// Reads the same data as record_loadid but updates nothing; it turns the stored configuration into
// the answer.
int stored_load(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  const int rc = h::load::loadid_info_pull(trans, txn, errbuf, errlen);
  if (!K_sql_result_is_success(rc)) {
    h_txn_set_result(txn, H_ERRCODE_DBFAILURE, "Failed to record loadid for device");
    fail_text(errbuf, errlen, "Failed to record loadid for device");
    return rc;
  }
  h::Dict out(h_dict_deserialize(value_of(txn->db_result, "load_config")));
  // A configuration that yields no dictionary becomes an empty one, so that the entries below
  // still have a place.
  if (!out) out.reset(K_hash_dict_create_request());
  K_hash_dict_insert(out.get(), "id", value_of(txn->db_result, "loadid"));
  K_hash_dict_insert(out.get(), "h_standin", "yes");
  // The id has to be read before this move, which drops the dictionary it came from. From here on
  // db_result holds just what post_stored_load adds to the response.
  txn->db_result = std::move(out);
  return rc;
}

// txn->response exists by now because state_finish created it. Success must return kDone: kNext
// would run on into kForget, the next id, and wipe the load that was just completed.
K_state_machine_status_t post_stored_load(void* arg, K_state_machine_status_t sub, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (sub != kDone) return sub;
  if (txn->db_result) K_hash_dict_merge(txn->response.get(), txn->db_result.get());
  return kDone;
}

// Ends the load as failed whatever the forget step returned, since that step is reached after a
// failure.
K_state_machine_status_t post_error(void*, K_state_machine_status_t, uint64_t*) { return kError; }

// ---- Forget load ----

int forget_load(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  h::flows::forget_db_memos();  // the terminal's load id and check times
  // The two check times are cleared with the load id, so the row keeps nothing that belonged to
  // the forgotten load.
  return h::flows::exec(trans,
                        "UPDATE terminal SET loadid = NULL, next_loadid_ts = NULL, "
                        "next_e2e_ts = NULL WHERE sid = ?",
                        {K_sql_text(txn->dev_serial.c_str())}, errbuf, errlen);
}

// The MAC keys are removed before the database job runs, so they are gone even if the update
// fails.
bool pre_forget(void* arg, K_state_machine_status_t*, uint64_t*) {
  h_txn_t* txn = T(arg);
  h::ops::forget_mac_keys(txn);
  txn->db_trans_fn = forget_load;
  return true;
}

// The wait and the completion states after a start state `id`.
void insert_wait_done(K_state_machine_t* m, uint64_t id, uint32_t status, const char* descr) {
  K_state_machine_insert_state(m, id + 1, status, descr, h_devices_wait_for_device, nullptr, 0);
  K_state_machine_insert_state(m, id + 2, status, descr, state_load_done, nullptr, 0);
}

}  // namespace

// One database step. The load machine embeds it at kForget, where post_error replaces its status.
K_state_machine_t* h_create_state_machine_device_forget_load() {
  K_state_machine_t* m = K_state_machine_create(0, "Forget load", H_SM_FLAGS);
  h::flows::insert_db_step(m, 1, "Forgetting device is loaded", pre_forget, nullptr);
  return m;
}

// insert_sub destroys the machine it is given, which is why the submachines are created inside the
// calls and not kept in variables.
K_state_machine_t* h_create_state_machine_device_load() {
  K_state_machine_t* m = K_state_machine_create(kStatus, "Device load", H_SM_FLAGS);
  auto state = [m](uint64_t id, uint32_t status, const char* descr, K_state_machine_state_cb fn) {
    K_state_machine_insert_state(m, id, status, descr, fn, nullptr, 0);
  };
  insert_sub(m, kRemoval, kStatus, "Waiting for card removal", h_create_state_machine_removecard(),
             nullptr, nullptr);
  state(kStart, kStatus, "Loading Device", state_start);
  state(kEmv, kStatus, "Loading EMV configuration", state_emv);
  insert_wait_done(m, kEmv, kStatus, "Loading EMV configuration");
  h::flows::insert_db_step(m, kEmvRecord, "Loading EMV configuration", pre_emv_record, nullptr);
  state(kMacWanted, kStatus, "Determining MACing capability", state_mac_wanted);
  h_flow_insert_kelvara_step(m, kMacRequest, kStatus, "Requesting MAC keys", nullptr,
                             post_mac_request);
  state(kMacLoad, kStatus, "Loading MAC keys", state_mac_load);
  insert_wait_done(m, kMacLoad, kStatus, "Loading MAC keys");
  state(kE2eWanted, kStatus, "Determining E2E settings", state_e2e_wanted);
  h_flow_insert_kelvara_step(m, kE2eRequest, kStatus, "Requesting E2E keys", nullptr,
                             post_e2e_request);
  state(kE2eLoad, kStatus, "Loading E2E keys", state_e2e_load);
  insert_wait_done(m, kE2eLoad, kStatus, "Loading E2E keys");
  state(kNeedsReboot, kRebootStatus, "Checking if device needs reboot", state_needs_reboot);
  state(kNeedsRebootWait, kRebootStatus, "Checking if device needs reboot",
        h_devices_wait_for_device);
  state(kNeedsRebootResult, kRebootStatus, "Checking if device needs reboot",
        state_needs_reboot_result);
  state(kReboot, kRebootStatus, "Rebooting device", state_reboot);
  insert_wait_done(m, kReboot, kRebootStatus, "Rebooting device");
  state(kFinish, kStatus, "Finishing device load - f", state_finish);
  h::flows::insert_db_step(m, kFinishStored, "Finishing device load - r",
                           h::flows::trans_job<stored_load>, post_stored_load);
  insert_sub(m, kForget, kStatus, "Forgetting device is loaded",
             h_create_state_machine_device_forget_load(), nullptr, post_error);
  return m;
}
