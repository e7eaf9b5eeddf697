// The transaction object: creation, teardown, references and the resets of the flows.

#include "core/txn/txn.h"

#include <charconv>
#include <cstring>
#include <string>
#include <unordered_map>

#include "core/log/logging.h"
#include "core/process/process.h"
#include "core/txn/gui.h"
#include "core/txn/txn_internal.h"
#include "core/util/rand.h"
#include "core/vocab/vocab_keys.h"
#include "flows/merchant/merchinfo.h"
#include "kbase/adaptive_mutex.hpp"
#include "kcard/card.h"
#include "kdevices/kd_load.h"

h_txn_s::h_txn_s() = default;

// These four are raw pointers and are released by hand. h_txn_destroy sets them to NULL after
// taking or freeing them, so that nothing is released twice when the last reference goes later.
h_txn_s::~h_txn_s() {
  K_state_machine_destroy(sm);
  K_state_machine_destroy(next_sm);
  KD_load_destroy(load);
  KC_card_destroy(card);
}

h_uptxn_s::~h_uptxn_s() { K_state_machine_destroy(sm); }

namespace h {
namespace {

// Credential keys, moved out of the request in this order.
constexpr const char* kCredentialKeys[] = {key::kUsername,     key::kPassword, key::kApiKeyId,
                                           key::kApiKeySecret, key::kMfaCode,  key::kProfileId};

Dict new_request_dict(size_t size_hint = 0) {
  return Dict(K_hash_dict_create(size_hint, K_HASH_DICT_REQUEST));
}
// Room the reply takes at once for its usual pairs (code, error code, verbiage and a few more),
// so that it is not grown pair by pair.
constexpr size_t kResponseHint = 8;

bool has_text(const char* s) { return s && *s; }

// Actions whose end h_txn_destroy does not log.
bool is_quiet_action(h_action_t a) {
  return a == H_ACTION_STATUS || a == H_ACTION_PING || a == H_ACTION_STATICRESPONSE;
}

}  // namespace

// Live transactions by serial, for callbacks that may come after the end. Sharded by serial, and
// a serial names the shard of the thread that made it, so that a lane creating and ending its
// transactions keeps to a lock and a cache line of its own; each shard's lock is a leaf.
struct alignas(64) LiveShard {
  k::AdaptiveMutex mu;
  // The pointers hold no reference. h_txn_destroy erases the entry before it drops its own
  // reference, so an entry found under the lock still points to a live record.
  std::unordered_map<uint64_t, h_txn_t*> map;
};
struct LiveMap {
  static constexpr size_t kShards = 16;
  LiveShard shards[kShards];

  LiveShard& of(uint64_t serial) { return shards[serial % kShards]; }
  // A serial for the transaction numbered `n`, in the calling thread's shard.
  static uint64_t serial_of(uint64_t n) {
    static std::atomic<uint64_t> threads{0};
    // Each thread gets its shard on first use, in turn; with 16 shards the seventeenth thread
    // shares the first one's.
    thread_local const uint64_t shard = threads.fetch_add(1, std::memory_order_relaxed) % kShards;
    // Number 5 made in shard 3 gives 5 * 16 + 3 = 83, and 83 % 16 leads back to shard 3. Serials
    // stay unique because the numbers are and the shard is below 16.
    return n * kShards + shard;
  }
};

LiveMap& live() {
  static LiveMap* m = new LiveMap;  // outlives every thread that may still call back
  return *m;
}

namespace {

// One process-wide count numbers both the log ids and the transactions' serials, so that a
// transaction takes one number from the counter that every lane shares.
uint64_t next_number() {
  static std::atomic<uint64_t> transid_counter{0};
  // Relaxed order is enough, since only uniqueness matters. The first number is 1, so no serial is
  // 0.
  return transid_counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

uint64_t next_log_id() { return h_logging_logid_prefix() + next_number(); }

}  // namespace h

h_txn_t* h_txn_create(K_event_loop_t* el, const K_hash_dict_t* request, comm_state_t* comm) {
  // Works on a duplicate, because creation removes the credentials from the request and the
  // caller's dictionary must stay whole.
  return h_txn_create_taking(el, request ? K_hash_dict_duplicate(request) : nullptr, comm);
}

// Takes ownership of `request`; NULL stands for an empty request.
h_txn_t* h_txn_create_taking(K_event_loop_t* el, K_hash_dict_t* request, comm_state_t* comm) {
  using namespace h;
  h_txn_running_add();

  auto* txn = new h_txn_t;
  const uint64_t number = next_number();
  txn->serial = LiveMap::serial_of(number);
  txn->log_id = h_logging_logid_prefix() + number;
  {
    LiveShard& sh = live().of(txn->serial);
    std::lock_guard g(sh.mu);
    sh.map.emplace(txn->serial, txn);
  }
  txn->el = el;
  txn->comm = comm;
  txn->request.reset(request ? request : K_hash_dict_create_request());
  txn->response = new_request_dict(kResponseHint);
  txn->card_entry.reset(h_enc_dict_create());
  txn->credentials.reset(h_enc_dict_create());

  // Removing a key leaves the others present; it may move their values, which are therefore
  // looked up after the removals.
  for (const char* key : kCredentialKeys) {
    const char* value = K_hash_dict_get(txn->request.get(), key);
    if (!value) continue;
    // The value belongs to the request, so it is copied before the key is removed. An empty value
    // is removed without being stored.
    if (*value) h_enc_dict_insert(txn->credentials.get(), key, value);
    K_hash_dict_remove(txn->request.get(), key);
  }
  // An empty user name was not stored above and therefore counts as absent here. The flag is also
  // set when the request brought no credentials at all.
  txn->apikey_auth = !h_enc_dict_get(txn->credentials.get(), key::kUsername, nullptr);

  txn->kel_class = H_KEL_CLASS_NONE;
  txn->kel_req = new_request_dict();
  txn->kel_extra = new_request_dict(2);  // its two pairs
  char groupid[24];
  // std::to_chars writes no terminator, so the length is passed on explicitly. A 64-bit number has
  // at most 20 digits and fits.
  const auto id = std::to_chars(groupid, groupid + sizeof groupid, h_gen_rand_uint());
  K_hash_dict_insert_len(txn->kel_extra.get(), key::kGroupId, std::strlen(key::kGroupId), groupid,
                         static_cast<size_t>(id.ptr - groupid));
  K_hash_dict_insert(txn->kel_extra.get(), key::kVersion, h_version);

  txn->db_params.reset(K_hash_dict_create(16, K_HASH_DICT_REQUEST));
  txn->merchinfo = h_merchinfo_create();
  txn->resp_extra = new_request_dict();

  auto get = [&](const char* key) { return K_hash_dict_get(txn->request.get(), key); };
  // No error buffer is given, so a list with an unknown name, such as key|bogus, leaves the flags
  // at 0 without a message.
  if (const char* v = get(key::kFlags); has_text(v)) txn->flags = h_parse_flags(v, nullptr, 0);
  if (const char* v = get(key::kAction); has_text(v)) txn->action = h_action_from_str(v);
  if (const char* v = get(key::kTab); has_text(v)) txn->tab_action = h_tab_action_from_str(v);
  if (const char* v = get(key::kStandin); has_text(v))
    txn->stored_action = h_stored_action_from_str(v);
  const char* sysinfo = get(key::kSysinfo);
  // A sysinfo request that names no kind gets the statistics. A kind that is named is read
  // whatever the action is.
  if (txn->action == H_ACTION_SYSINFO && !has_text(sysinfo))
    txn->sysinfo_action = H_SYSINFO_STATS;
  else if (has_text(sysinfo))
    txn->sysinfo_action = h_sysinfo_action_from_str(sysinfo);

  if (txn->action != H_ACTION_STATUS && txn->action != H_ACTION_PING) count_created();
  txn->user_agent = has_text(get(key::kUserAgent));

  if (txn->action == H_ACTION_STANDALONE) {
    txn->standalone = 1;
    // Gives back the count taken at the top. h_txn_destroy tests the same flag and skips its own
    // decrement, so the two stay balanced.
    h_txn_running_dec();
  } else {
    h_txn_update_financial_running_users(txn, true);
  }
  return txn;
}

void h_txn_destroy(h_txn_t* txn) {
  using namespace h;
  if (!txn) return;
  {
    // Leaves the map first: from here on h_txn_from_handle finds nothing, while references taken
    // earlier keep the record alive.
    LiveShard& sh = live().of(txn->serial);
    std::lock_guard g(sh.mu);
    sh.map.erase(txn->serial);
  }
  h::txn::Services& services = h_txn_services();
  // Runs while the record is still filled; the request, response and credentials are gone further
  // down.
  services.update_user_record(txn);
  // Copied because it is needed after the final h_txn_unref, when the record may already be freed.
  const bool standalone = txn->standalone;
  if (!standalone) h_txn_update_financial_running_users(txn, false);
  h_txn_uid_remove(txn->h_id.c_str());

  K_event_timer_t* timer = nullptr;
  K_state_machine_t* sm = nullptr;
  K_state_machine_t* next_sm = nullptr;
  const bool quiet = is_quiet_action(txn->action);
  const uint64_t log_id = txn->log_id;
  {
    std::lock_guard guard(txn->lock);
    if (txn->gui) {
      h_gui_hide();
      // Drops the pending done callback with its reference. That cannot free the record here,
      // since this function gives up its own reference only at the end.
      h_gui_reset();
      services.gui_release(txn);
    }

    txn->kel_extra.reset();
    txn->term_info.reset();
    KD_load_destroy(txn->load);
    txn->load = nullptr;
    txn->dev_serial.clear();
    {
      // dev_res_lock is taken inside the transaction's lock; code that needs both must keep this
      // order to avoid a deadlock.
      std::lock_guard res(txn->dev_res_lock);
      txn->dev_result_kv.reset();
      txn->ext_select_json.clear();
    }
    txn->db_params.reset();
    txn->db_result.reset();
    h_merchinfo_destroy(txn->merchinfo);
    txn->merchinfo = nullptr;
    KC_card_destroy(txn->card);
    txn->card = nullptr;
    txn->resp_extra.reset();
    txn->symkey.reset();
    txn->kel_req.reset();
    txn->kel_resp.reset();
    txn->kel_raw.clear();
    txn->card_entry.reset();
    txn->credentials.reset();
    txn->request.reset();
    txn->response.reset();
    txn->csv_report.clear();
    txn->sequence_id.clear();
    txn->signature.clear();
    txn->ttid.clear();
    txn->pending_tak.clear();
    txn->pending_tpk.clear();
    txn->kel_mac_data.clear();
    txn->kel_mac.clear();
    txn->kel_host_icc.clear();
    txn->tip.clear();
    txn->cashback.clear();
    txn->retry_response.reset();
    txn->retry_resp_extra.reset();
    txn->retry_card_entry.reset();
    txn->standalone_merch_rcpt.clear();
    txn->standalone_cust_rcpt.clear();
    txn->standalone_last_response.reset();
    // The release comes before dev_uid is cleared, so the service can still read which device the
    // record held.
    if (!txn->dev_uid.empty()) services.device_release(txn);
    txn->dev_uid.clear();
    // An in-process transaction only forgets its comm state; it does not destroy it.
    if (txn->comm && !txn->in_process) services.comm_destroy(txn->comm);
    txn->comm = nullptr;
    // Machines go with the record's teardown; a runner never runs them again.
    sm = txn->sm;
    next_sm = txn->next_sm;
    txn->sm = txn->next_sm = nullptr;
    timer = txn->timer;
    txn->timer = nullptr;
    // Set under the lock, so whoever still holds a reference and takes the lock sees either the
    // whole record or one marked as torn down.
    txn->destroyed = 1;
  }
  // Outside the lock: removing from a thread that runs no loop waits for a running callback,
  // and the runner takes the lock.
  K_event_timer_remove(timer);
  K_state_machine_destroy(sm);
  K_state_machine_destroy(next_sm);
  if (!quiet) h_logging_log(H_LOG_INFO, log_id, H_LOGID_TRAN, "TRANSACTION finished");
  h_txn_unref(txn);
  if (!standalone) h_txn_running_dec();
}

void h_txn_ref(h_txn_t* txn) {
  // Relaxed order suffices: the caller already holds a reference or, in h_txn_from_handle, the
  // shard's lock, so the record cannot vanish meanwhile.
  if (txn) txn->refs.fetch_add(1, std::memory_order_relaxed);
}

void h_txn_unref(h_txn_t* txn) {
  // fetch_sub returns the value before the subtraction, so 1 means this was the last reference.
  // Acquire-release order makes the other holders' writes visible before the delete.
  if (txn && txn->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete txn;
}

void* h_txn_handle(const h_txn_t* txn) {
  // The handle is the serial dressed as a pointer, not an address, and must not be dereferenced. A
  // stale one simply matches nothing.
  return txn ? reinterpret_cast<void*>(static_cast<uintptr_t>(txn->serial)) : nullptr;
}

h_txn_t* h_txn_from_handle(void* handle) {
  const auto serial = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
  h::LiveShard& sh = h::live().of(serial);
  std::lock_guard g(sh.mu);
  auto it = sh.map.find(serial);
  if (it == sh.map.end()) return nullptr;
  // Referenced while the shard is locked; after unlocking, h_txn_destroy could erase the entry and
  // free the record first. The caller owes an h_txn_unref.
  h_txn_ref(it->second);
  return it->second;
}

// ---- Resets ----

void h_txn_start_cardentry(h_txn_t* txn) {
  txn->card_entry.reset(h_enc_dict_create());
  txn->entry_flags = 0;
  txn->card_type = 0;
  txn->mac_ms_required = 0;
  txn->mac_dukpt_required = 0;
  txn->emv_flags = 0;
}

// The innermost reset: it clears the host exchange but keeps the card entry apart from two keys.
// h_txn_restart_start and h_txn_restart_standalone build on it.
void h_txn_restart_mid(h_txn_t* txn) {
  txn->kel_class = H_KEL_CLASS_NONE;
  txn->kel_step = 0;
  txn->kel_req.reset(K_hash_dict_create_request());
  txn->kel_resp.reset();
  txn->csv_report.clear();
  txn->kel_raw.clear();
  txn->ttid.clear();
  txn->kel_mac_data.clear();
  txn->kel_mac.clear();
  txn->kel_host_icc.clear();
  h_enc_dict_remove(txn->card_entry.get(), "pin");
  h_enc_dict_remove(txn->card_entry.get(), "ksn");
  KC_card_destroy(txn->card);
  // Cleared at once, since later resets, h_txn_destroy and the destructor all destroy whatever is
  // still set here.
  txn->card = nullptr;
  if (txn->gui) h_gui_set_can_cancel(true);
}

void h_txn_restart_start(h_txn_t* txn) {
  // Comes before h_txn_restart_mid, which removes keys from the card entry and so works on the new
  // one.
  txn->card_entry.reset(h_enc_dict_create());
  txn->emv_flags = 0;
  txn->key_load_needs = 0;
  txn->card_class = 0;
  txn->card_class_choices = 0;
  txn->entry_flags = 0;
  txn->card_type = 0;
  txn->chip_attempts = txn->tap_attempts = txn->swipe_attempts = 0;
  txn->disabled_interfaces = 0;
  txn->force_insert = 0;
  h_txn_restart_mid(txn);
}

void h_txn_restart_standalone(h_txn_t* txn) {
  h_txn_restart_start(txn);
  txn->standin_prohibit = 0;
  txn->standin_approved = 0;
  txn->tab_prohibit = 0;
  txn->kel_down = 0;
  txn->kel_in_flight = 0;
  txn->outcome = H_OUTCOME_NONE;
  txn->result = 0;
  txn->flowflags = 0;
  txn->reversal_reason = nullptr;
  txn->fallback_reason = 0;
  txn->reject_reason = 0;
  txn->nodata_count = 0;
  txn->retry_class = 0;
  txn->retry_count = 0;
  txn->load_retried = 0;
  txn->correction = 0;
  txn->cancel_state = H_TXN_RUNNING;
  txn->canceled_sm_started = 0;
  txn->need_binranges = 0;
  txn->fallback_msg = 0;
  txn->early_reply = h::EarlyReply::kNone;
  txn->standalone_print_always = 0;
  txn->sequence_id.clear();
  txn->signature.clear();
  txn->pending_tak.clear();
  txn->pending_tpk.clear();
  txn->tip.clear();
  txn->cashback.clear();
  txn->response.reset(K_hash_dict_create_request());
  txn->resp_extra.reset(K_hash_dict_create_request());
  {
    // The status pair is shared with h_status_update, which writes it under this same lock.
    std::lock_guard res(txn->dev_res_lock);
    txn->dev_status = 0;
    txn->dev_status_text = "Working";
  }
  // A kept request also keeps its flags and action. Otherwise only three flags go and the rest
  // stay: 0x2030 (delayresponse, avs, key) becomes 0x2000.
  if (!txn->standalone_keep_request) {
    txn->request.reset(K_hash_dict_create_request());
    txn->flags &= ~(H_FLAG_KEY | H_FLAG_AVS | H_FLAG_CVV);
    txn->action = H_ACTION_TXNREQUEST;
  }
}

// ---- Stored-upload job ----

h_uptxn_t* h_uptxn_create(K_event_loop_t* el) {
  // Counts as a running transaction until h_uptxn_destroy takes it off again.
  h_txn_running_add();
  auto* job = new h_uptxn_t;
  job->el = el;
  job->request.reset(K_hash_dict_create(16, K_HASH_DICT_REQUEST));
  job->log_id = h::next_log_id();
  return job;
}

// Readies the job for another item. The loop, timer and log id are left as they are, so its log
// lines stay under one id.
void h_uptxn_reset(h_uptxn_t* job) {
  job->item_step = 0;
  job->item_flags = 0;
  job->request.reset(K_hash_dict_create(16, K_HASH_DICT_REQUEST));
  job->response.reset();
  job->sent_cnt = 0;
  job->fail_cnt = 0;
  job->h_ttid = 0;
  job->user_id = 0;
  job->auth_type = 0;
  job->stored_type = 0;
  job->stored_ts = 0;
  job->proc_retry_cnt = 0;
  job->proc.clear();
  job->kel_class = 0;
}

void h_uptxn_destroy(h_uptxn_t* job) {
  if (!job) return;
  // The timer goes before the job, so that it cannot fire later on freed memory.
  K_event_timer_remove(job->timer);
  job->timer = nullptr;
  delete job;
  h_txn_running_dec();
}
