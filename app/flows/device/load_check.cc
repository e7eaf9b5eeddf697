// The device load checks: what a device needs loaded (EMV configuration, MAC and end-to-end
// keys, or everything), and the check of its LOAs and the payment server's load identifier for
// them.

#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "core/config/settings.h"
#include "core/crypto/crypto.h"
#include "core/keys/mac_keystore.h"
#include "core/log/logging.h"
#include "core/results/results.h"
#include "core/runner/device_step.h"
#include "core/runner/kel_step.h"
#include "core/runner/machines.h"
#include "core/store/store.h"
#include "core/util/dict_text.h"
#include "core/util/rand.h"
#include "core/util/user_id.h"
#include "flows/device/device_load.h"
#include "flows/device/load_data.h"
#include "flows/flow_steps.h"
#include "flows/merchant/merchinfo.h"
#include "flows/server/kelvara.h"
#include "kbase/status.h"
#include "kbase/wall_clock.hpp"
#include "kdevices/kd_dev.h"

namespace h::load {

// The match ignores case and comes first, so equal ids need no load whoever the user is. Only when
// they differ does the user matter: if last_userid is not the decimal text of this user's database
// id, the expected id may belong to another user, and the answer is a re-check instead of a load.
// An empty last_userid never equals that text, so it leads to a re-check too.
Compare compare_loadid(std::string_view expected, std::string_view actual,
                       std::string_view last_userid, uint32_t user_id) {
  if (h::iequals(expected, actual)) return Compare::kSame;
  if (last_userid != std::to_string(h_user_id_to_db(user_id))) return Compare::kRecheckUser;
  return Compare::kChanged;
}

// Two gates: the device must have at least one loadable capability, and there must be something to
// load, from the merchant's features, the tap capability or end-to-end keys. The gates are not
// paired, so a device with only KD_CAP_MAC passes for a merchant with only the EMV feature; the
// later MAC, end-to-end and EMV states test the exact pairs.
bool device_loadable(uint32_t dev_caps, uint32_t merch_features, bool e2ekeys) {
  if (!(dev_caps & (KD_CAP_EMV | KD_CAP_TAP | KD_CAP_MAC | KD_CAP_E2E))) return false;
  return (merch_features & (H_MERCH_FEATURE_EMV | H_MERCH_FEATURE_INTERAC_MAC)) ||
         (dev_caps & KD_CAP_TAP) || e2ekeys;
}

// `stop` tells the caller that the answer is final and the remaining checks can be skipped. It is
// set exactly when a load is forced; an absent or untrue value gives 0 and leaves it false.
uint32_t forceload_needs(const char* forceload, bool* stop) {
  *stop = false;
  if (!forceload) return 0;
  const bool full = h::iequals(forceload, "full");
  // "full" is matched by itself, so it is accepted whether or not h_settings_truth counts it as
  // true.
  if (!full && !h_settings_truth(forceload)) return 0;
  *stop = true;
  // "full" yields all four bits, any other true value the three key bits without H_LOAD_NEED_FULL.
  return (full ? uint32_t{H_LOAD_NEED_FULL} : 0u) | H_LOAD_NEED_EMV | H_LOAD_NEED_MAC |
         H_LOAD_NEED_E2E;
}

// Both sides must agree: the merchant's feature alone or the device's capability alone is not
// enough.
bool emv_wanted(const h_txn_t* txn) {
  return (h_merchinfo_features(txn) & H_MERCH_FEATURE_EMV) && (txn->dev_caps & KD_CAP_EMV);
}

}  // namespace h::load

namespace {

using h::flows::T;

// An absent key reads as "", so callers can pass the result straight to strcmp or dereference it.
// Absent and empty values cannot be told apart here.
const char* result_of(const h_txn_t* txn, const char* key) {
  const char* v = h::dict_value(txn->db_result, key);
  return v ? v : "";
}

bool merch_e2ekeys(const h_txn_t* txn) { return txn->merchinfo && txn->merchinfo->e2ekeys; }

// Writes only into an empty buffer, so a more specific message left by the failed query is kept
// and this text is the fallback.
void fail_text(char* errbuf, size_t errlen, const char* text) {
  if (errbuf && errlen && !*errbuf) k::copy_text(text, errbuf, errlen);
}

// `a` selects the longer format, which also prints `b`; a caller that passes `a` must pass `b` as
// well.
void log_dev(const h_txn_t* txn, uint32_t level, const char* what, const char* a = nullptr,
             const char* b = nullptr) {
  const uint64_t dev_id = reinterpret_cast<uintptr_t>(txn->dev);
  if (a)
    h_logging_log(level, txn->log_id, H_LOGID_TRAN, "[DEV 0x%llX] DEVICE '%s' %s '%s', user's '%s'",
                  static_cast<unsigned long long>(dev_id), txn->dev_uid.c_str(), what, a, b);
  else
    h_logging_log(level, txn->log_id, H_LOGID_TRAN, "[DEV 0x%llX] DEVICE '%s' %s",
                  static_cast<unsigned long long>(dev_id), txn->dev_uid.c_str(), what);
}

// ---- "Check device LOAs and load id" ----

enum : uint64_t {
  kLoasExpire = 1,
  kLoasEmv = 2,
  // The id after a device start state belongs to its wait state, inserted as kLoasGet + 1. That is
  // why the ids go from 3 to 5: start 3, wait 4, process 5.
  kLoasGet = 3,
  kLoasGetProcess = 5,
  kLoasReq = 6,
  kLoasSend = 7,
  kLoasKeep = 8,
  kLoasRecordOn = 9,
  kLoasRecordOff = 10,
};

// The parameters update_data packs into load_config when it inserts a loadid_info row. They reach
// the parameters when state_loas_keep merges the server's response.
constexpr const char* kLoadConfigKeys[] = {
    "addltermcaps", "addltermcaps_loa", "altered_termload", "kel_id",       "loa_id",
    "pinbypass",    "pinbypass_loa",    "termcaps",         "termcaps_loa", "termtype"};

}  // namespace

namespace h::load {

// LOAs and load id: db_result "expired" = "false" while the last check is fresh and a load id is
// known for the device's LOAs.
int check_expire(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  // Starts from the pessimistic answer, so each early return below, failures included, leaves the
  // check marked as expired.
  K_hash_dict_insert(txn->db_result.get(), "expired", "true");
  bool found = false;
  std::string next;
  int rc =
      h::flows::query_value(trans, "SELECT next_loadid_ts FROM terminal WHERE sid = ?",
                            {K_sql_text(txn->dev_serial.c_str())}, &found, &next, errbuf, errlen);
  if (!K_sql_result_is_success(rc)) {
    fail_text(errbuf, errlen, "Failed to check terminal loa expiration");
    return rc;
  }
  char scratch[256] = "";
  // A failed lookup or a missing load id is not an error of this check: its text goes to the
  // scratch buffer and the job succeeds with "expired" still "true", which sends the machine on to
  // obtain an id.
  if (!K_sql_result_is_success(loadid_info_pull(trans, txn, scratch, sizeof scratch)) ||
      !*result_of(txn, "loadid"))
    return K_SQL_SUCCESS;
  // Fresh means strictly before the stored time: with next_loadid_ts 1000, a clock at 999 is fresh
  // and at 1000 expired. Stored values 0 and 1 therefore force a check, which update_data_offline
  // and set_need_loadid rely on. A terminal without a row stays expired.
  if (found && k::wall_clock().now() < strtoll(next.c_str(), nullptr, 10))
    K_hash_dict_insert(txn->db_result.get(), "expired", "false");
  return K_SQL_SUCCESS;
}

// Records the device's LOAs, the next check time and the user's load id for them.
int update_data(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  // Both parameters must be set before this job runs. They come either from state_loas_emv, as the
  // default id with empty LOAs, or from the device's LOAs and the server's response.
  const char* loas = h::flows::param(txn, "loas");
  const char* id = h::flows::param(txn, "id");
  const K_sql_value_t user = K_sql_int64(h_user_id_to_db(txn->user_id));
  // The row is keyed by user and the hash of the LOAs, not by terminal, so terminals with the same
  // LOAs under one user share one load id. The hash string is owned here and freed once copied.
  char* hash = h_sha256(loas);
  const std::string loas_hash = hash ? hash : "";
  free(hash);
  // A random next check time keeps terminals that were recorded together from all falling due at
  // the same moment.
  int rc = h::flows::exec(trans, "UPDATE terminal SET loas = ?, next_loadid_ts = ? WHERE sid = ?",
                          {K_sql_text(loas), K_sql_int64(h_gen_rand_time(7200, 10800)),
                           K_sql_text(txn->dev_serial.c_str())},
                          errbuf, errlen);
  bool found = false;
  std::string stored;
  if (K_sql_result_is_success(rc))
    rc = h::flows::query_value(
        trans, "SELECT loadid FROM loadid_info WHERE userid = ? AND loas_hash = ?",
        {user, K_sql_text(loas_hash.c_str())}, &found, &stored, errbuf, errlen);
  // Each step runs only if the one before it succeeded. When the stored id already matches,
  // ignoring case, loadid_info is not written at all.
  if (K_sql_result_is_success(rc) && !(found && h::iequals(stored, id))) {
    if (found) {
      rc = h::flows::exec(trans,
                          "UPDATE loadid_info SET loadid = ? WHERE userid = ? AND loas_hash = ?",
                          {K_sql_text(id), user, K_sql_text(loas_hash.c_str())}, errbuf, errlen);
    } else {
      // First load id for this user and these LOAs: the non-empty configuration values are stored
      // beside it as one serialized text. Empty ones are left out instead of being stored as
      // blanks.
      h::Dict config(K_hash_dict_create(16, K_HASH_DICT_REQUEST));
      for (const char* k : kLoadConfigKeys)
        if (const char* v = h::flows::param(txn, k); *v) K_hash_dict_insert(config.get(), k, v);
      char* text = h_dict_serialize(config.get());
      rc = h::flows::exec(
          trans,
          "INSERT INTO loadid_info (loadid, userid, loas_hash, load_config) "
          "VALUES (?, ?, ?, ?)",
          {K_sql_text(id), user, K_sql_text(loas_hash.c_str()), K_sql_text(text ? text : "")},
          errbuf, errlen);
      free(text);
    }
  }
  if (!K_sql_result_is_success(rc)) fail_text(errbuf, errlen, "Failed to update loadid");
  h::flows::forget_db_memos();  // a terminal's load id may be new
  return rc;
}

// The payment server could not be asked: the LOAs are recorded for a check at the next request.
int update_data_offline(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  // Zero lies before any current time, so the next check_expire reports the terminal as expired.
  // loadid_info is not touched, because no id was received to record.
  const int rc = h::flows::exec(
      trans, "UPDATE terminal SET loas = ?, next_loadid_ts = 0 WHERE sid = ?",
      {K_sql_text(h::flows::param(txn, "loas")), K_sql_text(txn->dev_serial.c_str())}, errbuf,
      errlen);
  if (!K_sql_result_is_success(rc)) fail_text(errbuf, errlen, "Failed to update terminal loa data");
  h::flows::forget_db_memos();
  return rc;
}

// db_result "load" = "false" while the device's end-to-end keys are fresh.
bool check_e2e_ts(h_txn_t* txn) {
  // The shared expiry helper answers under "expired", the same key the LOA check uses. The answer
  // is moved to "load" and "expired" removed, so that a later reader does not take the keys'
  // expiry for that of the load id.
  const bool ok = h::flows::check_expire(txn, "SELECT next_e2e_ts FROM terminal WHERE sid = ?",
                                         {K_sql_text(txn->dev_serial.c_str())});
  K_hash_dict_insert(txn->db_result.get(), "load", h::flows::expired(txn) ? "true" : "false");
  K_hash_dict_remove(txn->db_result.get(), "expired");
  return ok;
}

// The device is checked again at once, now for the transaction's user.
bool set_need_loadid(h_txn_t* txn) {
  // The time 1 is long past, so the LOA check that runs next finds the terminal expired and asks
  // for a load id again instead of ending early. Without a connection pool nothing is written and
  // the step gets false.
  K_sql_connpool_t* pool = db_conn_pool();
  const K_sql_value_t args[] = {K_sql_int64(h_user_id_to_db(txn->user_id)),
                                K_sql_text(txn->dev_serial.c_str())};
  h::flows::forget_db_memos();  // the terminal's user id changes here too
  return pool && K_sql_result_is_success(K_sql_connpool_exec(
                     pool, "UPDATE terminal SET userid = ?, next_loadid_ts = 1 WHERE sid = ?", args,
                     2, nullptr, nullptr, 0));
}

}  // namespace h::load

namespace {

// DONE ends the whole machine here, while NEXT with an id goes on. A device load goes on even when
// the last check is fresh, since the action asks for current data; other actions go on only when
// expired.
K_state_machine_status_t post_loas_expire(void* arg, K_state_machine_status_t sub,
                                          uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (sub != K_STATE_MACHINE_DONE) return sub;
  if (txn->action == H_ACTION_DEVICELOAD || strcmp(result_of(txn, "expired"), "true") == 0) {
    *next_id = kLoasEmv;
    return K_STATE_MACHINE_NEXT;
  }
  return K_STATE_MACHINE_DONE;
}

// What the check left in db_result for a terminal whose load id was fresh, by server, user and
// terminal: the same check within the minute takes it without its transaction.
using Pairs = std::vector<std::pair<std::string, std::string>>;
h::flows::Memo<Pairs>& loas_memo() {
  static auto* memo = new h::flows::Memo<Pairs>;  // lives as long as the process
  return *memo;
}

int check_expire_kept(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  // Taken before the queries and handed to put_read, so that the memo can tell if the data was
  // invalidated while they ran.
  const uint64_t since = h::flows::memo_generation();
  const int rc = h::load::check_expire(trans, txn, errbuf, errlen);
  // Only a successful, unexpired answer is kept. An expired one is about to be replaced by this
  // machine's own update.
  if (rc != K_SQL_SUCCESS || strcmp(result_of(txn, "expired"), "false") != 0) return rc;
  Pairs pairs;
  size_t pos = 0;
  const char* key;
  const char* value;
  while (K_hash_dict_next(txn->db_result.get(), &pos, &key, &value)) pairs.emplace_back(key, value);
  // The whole dictionary is kept, not just "expired", because later states read other values, such
  // as the load id, from db_result.
  loas_memo().put_read(h::flows::user_terminal_key(txn), std::move(pairs), since);
  return rc;
}

// Returning false skips the database job and uses *status as the step's result. A device load
// returns true with no job set, because post_loas_expire goes on for it whatever the expiry says.
bool pre_loas_expire(void* arg, K_state_machine_status_t* status, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (txn->action == H_ACTION_DEVICELOAD) return true;
  Pairs pairs;
  if (loas_memo().get(h::flows::user_terminal_key(txn), &pairs)) {
    // The kept pairs are put back into db_result, so the states after a memo hit find what a real
    // query would have left.
    K_hash_dict_t* out = h::flows::ensure(txn->db_result);
    for (const auto& [key, value] : pairs) K_hash_dict_insert(out, key.c_str(), value.c_str());
    *status = K_STATE_MACHINE_DONE;  // as the post ends a fresh check
    return false;
  }
  txn->db_trans_fn = check_expire_kept;
  return true;
}

// With no EMV card types for the merchant, or no EMV capability in the device, neither the device
// nor the server is asked. The default load id and empty LOAs are set and the machine jumps from 2
// to 9 to record them.
K_state_machine_status_t state_loas_emv(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  const h_merchinfo_t* m = txn->merchinfo;
  if (m && (m->emv_contact_types | m->emv_contactless_types) && (txn->dev_caps & KD_CAP_EMV))
    return K_STATE_MACHINE_NEXT;
  K_hash_dict_t* p = h::flows::params(txn);
  K_hash_dict_insert(p, "id", H_DEFAULT_LOADID);
  K_hash_dict_insert(p, "loas", "");
  *next_id = kLoasRecordOn;
  return K_STATE_MACHINE_NEXT;
}

// Only starts the request; the result arrives through h_devices_event_done while the next state
// waits. If the start fails the machine ends here, as there is no completion to wait for.
K_state_machine_status_t state_loas_get(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  const KD_result_t rc = KD_dev_loas(txn->dev, h_devices_event_done, txn);
  if (rc == KD_RESULT_SUCCESS) return K_STATE_MACHINE_NEXT;
  h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Request Failure - Get LOAs: %s",
                   KD_result_to_str(rc));
  return K_STATE_MACHINE_ERROR;
}

K_state_machine_status_t state_loas_process(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  K_hash_dict_t* kv = nullptr;
  const KD_result_t rc = h_devices_get_res(txn, &kv);
  // Takes ownership of the dictionary right after the fetch, so it is released on both the success
  // and the failure return.
  h::Dict res(kv);
  if (rc == KD_RESULT_SUCCESS) {
    const char* loa = h::dict_value(res, "loa");
    // The LOAs travel in the parameters from here: state_loas_req sends them to the server and the
    // recording jobs store and hash them. A reply without "loa" counts as empty LOAs.
    K_hash_dict_insert(h::flows::params(txn), "loas", loa ? loa : "");
    return K_STATE_MACHINE_NEXT;
  }
  const char* err = h::dict_value(res, "error");
  h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR,
                   "Failure - Get LOAs: Not returned from the device, (%s) %s",
                   KD_result_to_str(rc), err && *err ? err : KD_result_to_str(rc));
  return K_STATE_MACHINE_ERROR;
}

// The request is built afresh, so no field of an earlier server request on this transaction is
// sent with it.
K_state_machine_status_t state_loas_req(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  txn->kel_req.reset(K_hash_dict_create(8, K_HASH_DICT_REQUEST));
  K_hash_dict_insert(txn->kel_req.get(), "action", "termload");
  K_hash_dict_insert(txn->kel_req.get(), "termload", "loadid");
  K_hash_dict_insert(txn->kel_req.get(), "loa", h::flows::param(txn, "loas"));
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t post_loas_send(void* arg, K_state_machine_status_t sub,
                                        uint64_t* next_id) {
  // Tested before the step's own status: a connection failure that is allowed must lead to the
  // offline recording, and returning `sub` first would end the flow with an error.
  if (h_kelvara_allow_connfail(T(arg))) {
    *next_id = kLoasRecordOff;
    return K_STATE_MACHINE_NEXT;
  }
  return sub == K_STATE_MACHINE_DONE ? K_STATE_MACHINE_NEXT : sub;
}

K_state_machine_status_t state_loas_keep(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (txn->kel_class == H_KEL_CLASS_OK) {
    // This merge supplies the "id" and the configuration keys that update_data reads. For a device
    // load the same fields also go into the reply to the caller.
    K_hash_dict_merge(h::flows::params(txn), txn->kel_resp.get());
    if (txn->action == H_ACTION_DEVICELOAD && txn->response)
      K_hash_dict_merge(txn->response.get(), txn->kel_resp.get());
    *next_id = kLoasRecordOn;
    return K_STATE_MACHINE_NEXT;
  }
  const char* verbiage = h::dict_value(txn->kel_resp, "verbiage");
  h_txn_set_result(txn, h_kelvara_get_kelvara_error_type(txn), "%s",
                   verbiage && *verbiage ? verbiage : "failed to get loadid");
  return K_STATE_MACHINE_ERROR;
}

// DONE must be passed on as DONE, which ends the machine. NEXT would run into kLoasRecordOff,
// whose job would reset the check time just stored to 0.
K_state_machine_status_t post_record_on(void*, K_state_machine_status_t sub, uint64_t*) {
  return sub == K_STATE_MACHINE_DONE ? K_STATE_MACHINE_DONE : sub;
}

// ---- "Check device loaded state" ----

enum : uint64_t {
  // Ids 5 and 16 are the device wait states, inserted as kNeedReboot + 1 and kNeedEmvDevice + 1.
  // Id 8 has no state, and state_need_caps jumps past it by naming its target.
  kNeedStart = 1,
  kNeedLoas = 2,
  kNeedForce = 3,
  kNeedReboot = 4,
  kNeedRebootProcess = 6,
  kNeedCaps = 7,
  kNeedMac = 9,
  kNeedE2e = 10,
  kNeedEmv = 11,
  kNeedEmvDb = 12,
  kNeedEmvCheck = 13,
  kNeedEmvCompareDb = 14,
  kNeedEmvDevice = 15,
  kNeedEmvDeviceProcess = 17,
  kNeedSetUser = 18,
  kNeedLoasAgain = 19,
  kNeedFinish = 20,
};

// The device reports the load identifier it holds (an unnamed capability bit).
constexpr uint32_t kCapLoadIdentifier = 0x400000;
// Leaves out H_LOAD_NEED_FULL: a pending reboot asks for every key and configuration load, but not
// for a forced full one.
constexpr uint32_t kAllKeys = H_LOAD_NEED_EMV | H_LOAD_NEED_MAC | H_LOAD_NEED_E2E;

// A state that returns NEXT without setting next_id continues with the following id; this sets a
// jump, forward or back.
K_state_machine_status_t go(uint64_t* next_id, uint64_t id) {
  *next_id = id;
  return K_STATE_MACHINE_NEXT;
}

// The later states mostly add bits with OR, so needs left from an earlier check, and the re-check
// mark, must be cleared first.
K_state_machine_status_t state_need_start(void* arg, uint64_t*) {
  T(arg)->key_load_needs = 0;
  return K_STATE_MACHINE_NEXT;
}

// The nested machine's DONE has to become NEXT, otherwise it would end the outer check as well.
// Errors and other statuses pass through unchanged.
K_state_machine_status_t post_sub_done_next(void*, K_state_machine_status_t sub, uint64_t*) {
  return sub == K_STATE_MACHINE_DONE ? K_STATE_MACHINE_NEXT : sub;
}

// "h_forceload" counts only for a device load. When it forces one, the machine jumps straight to
// the finish, skipping the reboot, capability and key checks, which could add nothing useful.
K_state_machine_status_t state_need_force(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (txn->action != H_ACTION_DEVICELOAD) return K_STATE_MACHINE_NEXT;
  bool stop = false;
  txn->key_load_needs |=
      h::load::forceload_needs(h::dict_value(txn->request, "h_forceload"), &stop);
  return stop ? go(next_id, kNeedFinish) : K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_need_reboot(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (KD_dev_needs_reboot(txn->dev, h_devices_event_done, txn) == KD_RESULT_SUCCESS)
    return K_STATE_MACHINE_NEXT;
  // A device that cannot even be asked is treated as needing everything loaded.
  txn->key_load_needs = kAllKeys;
  return go(next_id, kNeedFinish);
}

K_state_machine_status_t state_need_reboot_process(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  K_hash_dict_t* kv = nullptr;
  const KD_result_t rc = h_devices_get_res(txn, &kv);
  h::Dict res(kv);
  // A failed or negative answer continues with the normal checks. This differs from a request that
  // could not be started, which asks for all loads at once.
  if (rc != KD_RESULT_SUCCESS || !h_settings_truth(h::dict_value(res, "needs_reboot")))
    return K_STATE_MACHINE_NEXT;
  log_dev(txn, H_LOG_WARN, "Load check ... Device says it needs reboot!");
  txn->key_load_needs = kAllKeys;
  return go(next_id, kNeedFinish);
}

// Both outcomes name their target. When nothing can be loaded the check finishes with no needs
// set, and the MAC, end-to-end and EMV states do not run.
K_state_machine_status_t state_need_caps(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if ((txn->key_load_needs & H_LOAD_NEED_FULL) ||
      h::load::device_loadable(txn->dev_caps, h_merchinfo_features(txn), merch_e2ekeys(txn)))
    return go(next_id, kNeedMac);
  txn->dev_opened = 0;
  return go(next_id, kNeedFinish);
}

// Device capability and merchant feature are both required. Given both, a device load always
// reloads the MAC keys, while other actions do so only when the key store reports the serial as
// due.
K_state_machine_status_t state_need_mac(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  if ((txn->dev_caps & KD_CAP_MAC) && (h_merchinfo_features(txn) & H_MERCH_FEATURE_INTERAC_MAC) &&
      (txn->action == H_ACTION_DEVICELOAD || ms_keystore_need_update(txn->dev_serial.c_str())))
    txn->key_load_needs |= H_LOAD_NEED_MAC;
  return K_STATE_MACHINE_NEXT;
}

bool pre_need_e2e(void* arg, K_state_machine_status_t*, uint64_t*) {
  h_txn_t* txn = T(arg);
  // post_need_e2e reads "load" even when no job runs, so a value left by an earlier check has to
  // go first.
  if (txn->db_result) K_hash_dict_remove(txn->db_result.get(), "load");
  if (!(txn->dev_caps & KD_CAP_E2E) || !merch_e2ekeys(txn)) return true;
  // A device load needs the keys without a look at their age. Other actions leave the decision to
  // check_e2e_ts, whose "load" answer the post turns into the need bit.
  if (txn->action == H_ACTION_DEVICELOAD)
    txn->key_load_needs |= H_LOAD_NEED_E2E;
  else
    txn->db_fn = h::load::check_e2e_ts;
  return true;
}

K_state_machine_status_t post_need_e2e(void* arg, K_state_machine_status_t sub, uint64_t*) {
  h_txn_t* txn = T(arg);
  // DONE and NEXT both count as a completed step; anything else stops the check before "load" is
  // read.
  if (sub != K_STATE_MACHINE_DONE && sub != K_STATE_MACHINE_NEXT) return sub;
  if (strcmp(result_of(txn, "load"), "true") == 0) txn->key_load_needs |= H_LOAD_NEED_E2E;
  return K_STATE_MACHINE_NEXT;
}

// The tap capability is enough by itself, whatever the merchant's features; otherwise EMV must be
// wanted on both sides. If not, the check is over, as only the EMV comparison remains.
K_state_machine_status_t state_need_emv(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if ((txn->dev_caps & KD_CAP_TAP) || h::load::emv_wanted(txn)) return K_STATE_MACHINE_NEXT;
  return go(next_id, kNeedFinish);
}

// Load information read less than a minute ago skips the job.
bool pre_need_emv_db(void* arg, K_state_machine_status_t*, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (h::load::info_from_memo(txn)) return false;
  txn->db_trans_fn = h::load::kept_info_pull;
  return true;
}

// A device that can report its load id is asked directly; for the others the comparison uses the
// id recorded in the database.
K_state_machine_status_t state_need_emv_check(void* arg, uint64_t* next_id) {
  return go(next_id, (T(arg)->dev_caps & kCapLoadIdentifier) ? kNeedEmvDevice : kNeedEmvCompareDb);
}

// The comparison's choice as the next state: 18 for a re-check under the current user (once per
// check, so that a device whose terminal row cannot take the user never loops), else 20.
K_state_machine_status_t compare(h_txn_t* txn, const char* expected, const char* actual,
                                 uint64_t* next_id) {
  switch (h::load::compare_loadid(expected, actual, result_of(txn, "last_userid"), txn->user_id)) {
    case h::load::Compare::kSame:
      break;
    case h::load::Compare::kRecheckUser:
      // The first mismatch under another user goes 18, 19, then back to 11 with kRecheckedUser
      // set. If the comparison still answers kRecheckUser on that second pass, the mark is found
      // and an EMV load is requested instead of another round.
      if (!(txn->key_load_needs & h::load::kRecheckedUser)) return go(next_id, kNeedSetUser);
      txn->key_load_needs |= H_LOAD_NEED_EMV;
      break;
    case h::load::Compare::kChanged:
      log_dev(txn, H_LOG_INFO, "Load ID changed: last loaded on device", actual, expected);
      txn->key_load_needs |= H_LOAD_NEED_EMV;
      break;
  }
  return go(next_id, kNeedFinish);
}

// Compares the load id expected for the user with the one recorded as last loaded, both read from
// the database.
K_state_machine_status_t state_need_emv_compare_db(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  return compare(txn, result_of(txn, "loadid"), result_of(txn, "loaded_loadid"), next_id);
}

K_state_machine_status_t state_need_emv_device(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (KD_dev_get_loadidentifier(txn->dev, h_devices_event_done, txn) == KD_RESULT_SUCCESS)
    return K_STATE_MACHINE_NEXT;
  // Without the device's answer there is no proof that its configuration is current, so a load is
  // requested. A failed completion in the next state is treated the same way.
  txn->key_load_needs |= H_LOAD_NEED_EMV;
  return go(next_id, kNeedFinish);
}

K_state_machine_status_t state_need_emv_device_process(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  K_hash_dict_t* kv = nullptr;
  const KD_result_t rc = h_devices_get_res(txn, &kv);
  h::Dict res(kv);
  if (rc != KD_RESULT_SUCCESS) {
    txn->key_load_needs |= H_LOAD_NEED_EMV;
    return go(next_id, kNeedFinish);
  }
  const char* loaded = h::dict_value(res, "loadid");
  // The expected value here is "dev_loadid", not the "loadid" used by the database comparison. A
  // reply without an id is compared as empty, so it differs from any real expected id.
  return compare(txn, result_of(txn, "dev_loadid"), loaded ? loaded : "", next_id);
}

bool pre_need_set_user(void* arg, K_state_machine_status_t*, uint64_t*) {
  h_txn_t* txn = T(arg);
  // The mark shares key_load_needs with the real needs and is set before the job, so it is already
  // in place when the comparison runs again.
  txn->key_load_needs |= h::load::kRecheckedUser;
  txn->db_fn = h::load::set_need_loadid;
  return true;
}

// Goes back to state 11 rather than on to the finish, so the load information is read and compared
// again for the new user. The reboot, MAC and end-to-end answers already stand in key_load_needs
// and are not repeated.
K_state_machine_status_t post_need_loas_again(void*, K_state_machine_status_t sub,
                                              uint64_t* next_id) {
  return sub == K_STATE_MACHINE_DONE ? go(next_id, kNeedEmv) : sub;
}

// The early exits lead here too, so this is the one place that removes the internal re-check mark
// before callers read key_load_needs. dev_opened is cleared for a full or EMV load only; a need
// for just MAC or end-to-end keys leaves it as it is.
K_state_machine_status_t state_need_finish(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  txn->key_load_needs &= ~h::load::kRecheckedUser;
  if (txn->key_load_needs & (H_LOAD_NEED_FULL | H_LOAD_NEED_EMV)) txn->dev_opened = 0;
  return K_STATE_MACHINE_DONE;
}

// Used twice, for the first check and for the re-check, with `post` deciding where each continues.
// Inserting does not take over the caller's handle, so it is destroyed here.
void insert_loas_machine(K_state_machine_t* m, uint64_t id, K_state_machine_post_cb post) {
  K_state_machine_t* sub = h_create_state_machine_device_loas_loadid();
  K_state_machine_insert_sub_state_machine(m, id, 0, "Getting LOAs and load id", sub, nullptr, post,
                                           nullptr, 0);
  K_state_machine_destroy(sub);
}

}  // namespace

// Typical paths by id: a fresh check ends after 1; without EMV it runs 1, 2, 9; a full check runs
// 1 to 9; an allowed connection failure leaves 7 for 10. The caller owns the returned machine.
K_state_machine_t* h_create_state_machine_device_loas_loadid() {
  K_state_machine_t* m = K_state_machine_create(0, "Check device LOAs and load id", H_SM_FLAGS);
  h::flows::insert_db_step(m, kLoasExpire, "Checking last pull time", pre_loas_expire,
                           post_loas_expire);
  K_state_machine_insert_state(m, kLoasEmv, 0, "Checking if EMV is needed", state_loas_emv, nullptr,
                               0);
  K_state_machine_insert_state(m, kLoasGet, 0, "Getting device LOAs", state_loas_get, nullptr, 0);
  K_state_machine_insert_state(m, kLoasGet + 1, 0, "Getting device LOAs", h_devices_wait_for_device,
                               nullptr, 0);
  K_state_machine_insert_state(m, kLoasGetProcess, 0, "Getting device LOAs", state_loas_process,
                               nullptr, 0);
  K_state_machine_insert_state(m, kLoasReq, 0, "Getting load id", state_loas_req, nullptr, 0);
  h_flow_insert_kelvara_step(m, kLoasSend, 0, "Getting load id", nullptr, post_loas_send);
  K_state_machine_insert_state(m, kLoasKeep, 0, "Getting load id", state_loas_keep, nullptr, 0);
  h::flows::insert_db_step(m, kLoasRecordOn, "Recording load information - ON",
                           h::flows::trans_job<h::load::update_data>, post_record_on);
  h::flows::insert_db_step(m, kLoasRecordOff, "Recording load information - OF",
                           h::flows::trans_job<h::load::update_data_offline>, nullptr);
  return m;
}

// A check with no early exit runs 1 to 7, then 9 to 13, and from there either 14 or 15 to 17
// before it ends in 20. States 18 and 19 are entered only through the re-check jump. The result is
// left in txn->key_load_needs, and the caller owns the returned machine.
K_state_machine_t* h_create_state_machine_device_loadtype_needed() {
  K_state_machine_t* m = K_state_machine_create(0, "Check device loaded state", H_SM_FLAGS);
  auto state = [m](uint64_t id, const char* descr, K_state_machine_state_cb cb) {
    K_state_machine_insert_state(m, id, 0, descr, cb, nullptr, 0);
  };
  state(kNeedStart, "Checking device load", state_need_start);
  insert_loas_machine(m, kNeedLoas, post_sub_done_next);
  state(kNeedForce, "Checking if device should be force loaded", state_need_force);
  state(kNeedReboot, "Checking if device needs reboot", state_need_reboot);
  state(kNeedReboot + 1, "Checking if device needs reboot", h_devices_wait_for_device);
  state(kNeedRebootProcess, "Checking if device needs reboot", state_need_reboot_process);
  state(kNeedCaps, "Checking device loading capabilities", state_need_caps);
  state(kNeedMac, "Checking MAC keys", state_need_mac);
  h::flows::insert_db_step(m, kNeedE2e, "Setting device date and time", pre_need_e2e,
                           post_need_e2e);
  state(kNeedEmv, "Checking EMV needs load", state_need_emv);
  h::flows::insert_db_step(m, kNeedEmvDb, "Checking EMV configuration - db", pre_need_emv_db,
                           nullptr);
  state(kNeedEmvCheck, "Checking EMV configuration", state_need_emv_check);
  state(kNeedEmvCompareDb, "Checking EMV configuration - DB", state_need_emv_compare_db);
  state(kNeedEmvDevice, "Checking EMV configuration - device", state_need_emv_device);
  state(kNeedEmvDevice + 1, "Checking EMV configuration - device", h_devices_wait_for_device);
  state(kNeedEmvDeviceProcess, "Checking EMV configuration - device",
        state_need_emv_device_process);
  h::flows::insert_db_step(m, kNeedSetUser, "Getting LOAs and load id", pre_need_set_user, nullptr);
  insert_loas_machine(m, kNeedLoasAgain, post_need_loas_again);
  state(kNeedFinish, "Finishing checking device load", state_need_finish);
  return m;
}
