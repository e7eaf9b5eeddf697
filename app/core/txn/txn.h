#pragma once
// h_txn_t: the transaction object every accepted client request becomes, with the registry of
// running transactions by client id, the running and financial counters, the reaper, cancel,
// the resets the flows use to retry a step, and h_uptxn_t, the stored-upload job.
//
// Ownership: a transaction is made by h_txn_create and owned by the runner that drives it
// (core/runner/runner.h), which ends it with h_txn_destroy. The record itself is reference counted:
// h_txn_destroy tears the transaction down and drops the owner's reference; a database job holds
// a reference of its own. Callbacks that may come late or never (the device cancel, window
// prompts, tasks) are given the transaction's handle (h_txn_handle) instead of its address and
// find it again with h_txn_from_handle, which fails once the transaction is torn down.
//
// Locks, in the one order they are taken: trans_mutex (registry map only), a transaction's
// `lock`, then inside it its `dev_res_lock` (leaf), the device map lock, the payment server
// connection locks, trans_cnt_mutex (counters), then comm_mutex or one lock of a client
// connection, never both (core/client/connection.h). The registry holds trans_mutex only for
// the map itself: lookups and the reaper take a reference under it and lock the transaction
// after releasing it, so a transaction that registers its id
// from its own states never meets a reversed order.

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/crypto/enc_dict.h"
#include "core/vocab/vocab.h"
#include "kbase/event.h"
#include "kbase/handles.hpp"
#include "kbase/hash_dict.h"
#include "kbase/state_machine.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_enums.h"

typedef struct KD_dev_s KD_dev_t;
typedef struct KD_load_s KD_load_t;
typedef struct KC_card_s KC_card_t;
typedef struct K_sql_trans_s K_sql_trans_t;
// The merchant's loaded data (merchant information module).
typedef struct h_merchinfo_s h_merchinfo_t;
// The link to the client connection (client connection module); destroyed through
// h::txn::Services unless the request came in process.
typedef struct comm_state_s comm_state_t;
typedef struct h_txn_s h_txn_t;

namespace h {
using Dict = k::DictPtr;
// A plain dictionary value; NULL when the dictionary or the key is absent.
inline const char* dict_value(const Dict& d, const char* key) {
  return d ? K_hash_dict_get(d.get(), key) : nullptr;
}
struct EncDictFree {
  void operator()(h_enc_dict_t* d) const { h_enc_dict_destroy(d); }
};
using EncDict = std::unique_ptr<h_enc_dict_t, EncDictFree>;
}  // namespace h

// Bits of h_txn_t::entry_flags: what is known of the read and of the card.
enum : uint32_t {
  H_ENTRY_CHIP = 0x1,              // an ICC read was attempted or done
  H_ENTRY_EMV_CAPABLE = 0x2,       // the card is EMV-capable
  H_ENTRY_FALLBACK_ALLOWED = 0x4,  // the card allows magstripe fallback
  H_ENTRY_CHIP_MALFUNCTION = 0x8,  // fallback after a chip failure
  H_ENTRY_MAC_MS = 0x10,           // the card type requires a master/session MAC
  H_ENTRY_MAC_DUKPT = 0x20,        // it requires a DUKPT MAC
  H_ENTRY_CONTACTLESS = 0x40,
};

// Bits of h_txn_t::emv_flags: the chip progress the device reported. GO_ONLINE, NEED_CONTINUE,
// NEED_COMPLETE and CHIP_MALFUNCTION are set one at a time; MUST_DECLINE and IGNORE_COMPLETE are
// added.
enum : uint32_t {
  H_EMV_CARD_DECLINED = 0x2,
  H_EMV_MUST_DECLINE = 0x4,  // the completion must decline
  H_EMV_CHIP_MALFUNCTION = 0x8,
  H_EMV_GO_ONLINE = 0x10,
  H_EMV_NEED_CONTINUE = 0x20,
  H_EMV_NEED_COMPLETE = 0x40,
  H_EMV_IGNORE_COMPLETE = 0x80,  // ignore the completion's response
};
// The completion's answer when the server gave none: authorisation response code Z3, unable to
// go online.
inline constexpr char H_EMV_UNABLE_TO_GO_ONLINE[] = "8A025A33";

// Database jobs of the database step (core/runner/db_step.h). The plain job returns true on
// success. The SQL job runs inside one SQL transaction and returns 0 or an SQL result code
// (K_SQL_FAILURE, 702, for the application's own failures), writing its reason into `errbuf`.
namespace h {
// The early reply of a txnstart that pauses in its waiting state: armed by the verification
// machine, asked for by the flow's waiting state, written by the runner once the machine waits;
// kMerged once a txnfinish has been merged into the waiting transaction.
enum class EarlyReply : int32_t { kNone, kArmed, kNow, kDone, kMerged };
// The first run of a transaction, handed to its loop as a task: not (or no longer) queued,
// queued, running.
enum class FirstRun : int32_t { kNone, kQueued, kRunning };
}  // namespace h

typedef bool (*h_db_fn)(h_txn_t* txn);
typedef int (*h_db_trans_fn)(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen);

// Values of `cancel_state`.
enum : int32_t { H_TXN_RUNNING = 0, H_TXN_CANCELED = 1, H_TXN_TIMEDOUT = 2 };
// Values of `kel_class`: outcome class of the last payment server exchange.
enum : int32_t {
  H_KEL_CLASS_NONE = 0,
  H_KEL_CLASS_OK = 1,
  H_KEL_CLASS_DECLINED = 2,
  H_KEL_CLASS_AUTH_ERROR = 3,
  H_KEL_CLASS_PROC_ERROR = 4,
  H_KEL_CLASS_CONNFAIL = 5,
};
// Values of `outcome`: what the payment server answered.
enum : int32_t {
  H_OUTCOME_NONE = 0,
  H_OUTCOME_DECLINED = 1,
  H_OUTCOME_APPROVED = 2,
  H_OUTCOME_TIMEOUT = 3,
  H_OUTCOME_DATA = 4,
};

// The transaction. Fields keep the order and names of the design; fields without a name there
// carry a descriptive one. Every field is guarded by `lock` unless said otherwise; the runner
// holds `lock` while the machines run, so states use the fields freely.
struct h_txn_s {
  h_txn_s();
  h_txn_s(const h_txn_s&) = delete;
  h_txn_s& operator=(const h_txn_s&) = delete;
  ~h_txn_s();

  h_action_t action = 0;                  // "h_action"; 0 when absent or unknown
  h_tab_action_t tab_action = 0;          // "h_tab"
  h_stored_action_t stored_action = 0;    // "h_standin"
  h_sysinfo_action_t sysinfo_action = 0;  // "h_sysinfo"; stats for sysinfo without one
  h_flag_t flags = 0;                     // "h_flags"; 0 when a name was not recognised
  h::Dict kel_extra;            // added to every payment server request: "h_groupid", "h_version"
  h::Dict term_info;            // terminal identification pairs ("serialnum" ...)
  std::mutex dev_res_lock;      // guards dev_result, dev_result_kv, dev_status, dev_status_text,
                                // ext_select_json, ext_select_rec; a leaf
  std::mutex lock;              // the transaction's own lock
  int32_t waiting_device = 0;   // a state waits for a device operation's completion
  KD_dev_t* dev = nullptr;      // the opened device, or none (not closed by h_txn_destroy)
  KD_load_t* load = nullptr;    // owned: EMV configuration record built for the device
  uint32_t dev_load_step = 0;   // working word of the device load step
  int32_t close_device = 0;     // close the device after the request
  int32_t dev_opened = 0;       // the device was opened for this transaction
  int32_t ble_scan_done = 0;    // the blelist scan has ended (under lock)
  uint32_t dev_caps = 0;        // KD_dev_caps_t bits
  std::string dev_serial;       // the device's serial id
  std::string dev_uid;          // "h_device": key of the device map
  uint32_t dev_type = 0;        // KD_dev_type_t
  uint32_t dev_open_step = 0;   // working word of the device open step
  uint32_t key_load_needs = 0;  // 0x1 full load, 0x2 EMV, 0x4 MAC keys, 0x8 end-to-end keys
  uint32_t keys_loaded = 0;     // 0x2 EMV, 0x4 MAC, 0x8 end-to-end
  int32_t dev_result = 0;  // KD_result_t of the last completed operation; 0 none (dev_res_lock)
  h::Dict dev_result_kv;   // copy of that operation's result (dev_res_lock)
  int32_t card_on_device = 0;
  int32_t no_chip_reader = 0;            // the request to the payment server carries "emv_fallback"
  int32_t gui = 0;                       // the computer's window is used
  K_state_machine_t* sm = nullptr;       // owned: the machine being run
  K_state_machine_t* next_sm = nullptr;  // owned: the machine to run when `sm` ends done
  K_event_cb runner = nullptr;           // the timer callback that runs the machine
  uint64_t kel_step = 0;                 // exchange word, cleared by h_txn_restart_mid
  int32_t finished = 0;                  // the request has ended; no cancel is accepted
  int32_t db_pending = 0;                // the database step must dispatch its job
  int32_t db_failed = 0;                 // the last database job failed
  h_db_fn db_fn = nullptr;               // plain job of the next database step
  h_db_trans_fn db_trans_fn = nullptr;   // SQL transaction job of the next database step
  h::Dict db_params;                     // parameters of the database job
  h::Dict db_result;                     // results of database jobs for later states
  uint32_t user_id = 0;                  // payment server user id (h_user_id_to_db in SQL)
  h_merchinfo_t* merchinfo = nullptr;    // owned: the merchant's loaded data
  uint32_t card_class = 0;
  uint32_t card_class_choices = 0;
  uint32_t entry_flags = 0;   // 0x1 chip ...
  uint32_t card_type = 0;     // KC_cardtype_t
  KC_card_t* card = nullptr;  // owned: parsed card object
  h::Dict resp_extra;         // extra reply pairs gathered by the flows
  uint32_t standin_prohibit = 0;
  int32_t standin_approved = 0;
  uint32_t tab_prohibit = 0;
  uint32_t emv_flags = 0;
  int32_t rsa_aes_key = 0;
  h::EncDict symkey;      // "symkey": per-transaction key of stored data
  h::Dict kel_req;        // the payment server request being built
  h::Dict kel_resp;       // the payment server's response
  std::string kel_raw;    // the payment server's raw or CSV response text
  int32_t kel_class = 0;  // H_KEL_CLASS_*
  int32_t kel_down = 0;
  int32_t kel_in_flight = 0;
  // The lane the last payment server request was sent from, where its reply is taken; read by
  // the link's lane without the lock.
  std::atomic<int> kel_lane{-1};
  h::EncDict card_entry;    // entered card data and device results
  h::EncDict credentials;   // "username", "password", "auth_apikey_id", ... moved out of request
  int32_t apikey_auth = 0;  // the credentials carry no "username"
  h::Dict request;          // the client's request, without the credential keys
  h::Dict response;         // the reply being built
  std::string csv_report;   // sent instead of the pairs when not empty
  int32_t outcome = 0;      // H_OUTCOME_*
  int32_t result = 0;       // h_errcode_t
  uint32_t flowflags = 0;   // "h_flowflags"
  std::string sequence_id;  // "sequenceid"
  std::string signature;    // captured signature image
  std::string ttid;         // the payment server's transaction id, or "H" and the stored id
  const char* reversal_reason = nullptr;  // static text: "CLERKCANCEL", ...
  int32_t reversal_cause = 0;             // result that led to the reversal (h_errcode_t)
  std::string reversal_cause_text;        // its verbiage: the reply when it is undelivered
  std::string pending_tak;                // MAC keys delivered, not yet stored
  std::string pending_tpk;
  int32_t mac_ms_required = 0;
  int32_t mac_dukpt_required = 0;
  std::string kel_mac_data;  // payment server step: MAC data of the request
  std::string kel_mac;       // payment server step: MAC of the reply
  std::string kel_host_icc;  // payment server step: the host's chip answer
  std::string tip;           // money text
  std::string cashback;      // money text
  uint32_t fallback_reason = 0;
  uint32_t reject_reason = 0;  // h_cardreject_reason_t reported as "h_represent"; 0 none
  uint64_t nodata_count = 0;
  int32_t entry_result = 0;     // a failed card entry's result, kept over the partial-read typing
  std::string entry_verbiage;
  uint64_t chip_attempts = 0;
  uint64_t tap_attempts = 0;
  uint64_t swipe_attempts = 0;
  uint32_t disabled_interfaces = 0;
  int32_t force_insert = 0;
  uint32_t cardtype_step = 0;  // working word of card typing
  uint32_t cashback_step = 0;  // working word of the cashback prompt
  uint32_t retry_class = 0;
  uint64_t retry_count = 0;
  int32_t load_retried = 0;
  int32_t correction = 0;
  int32_t cancel_state = 0;  // H_TXN_RUNNING, H_TXN_CANCELED or H_TXN_TIMEDOUT
  int32_t canceled_sm_started = 0;
  h::Dict retry_response;  // retry snapshot
  int32_t retry_outcome = 0;
  h::Dict retry_resp_extra;
  h::EncDict retry_card_entry;
  int64_t standalone_last_sale = 0;  // time of the last standalone sale
  std::string standalone_merch_rcpt;
  std::string standalone_cust_rcpt;
  h::Dict standalone_last_response;     // the reply of the last standalone sale, for its replay
  int32_t standalone_last_outcome = 0;  // and its outcome
  std::string h_id;     // the client id under which the transaction is registered
  uint64_t log_id = 0;  // id printed in every log line of this transaction
  int32_t need_binranges = 0;
  int32_t dev_status = 0;                 // h_status_t (dev_res_lock)
  const char* dev_status_text = nullptr;  // static text (dev_res_lock)
  std::string ext_select_json;            // pending external selection request (dev_res_lock)
  uint64_t ext_select_rec = 0;            // external selection requests seen (dev_res_lock)
  uint32_t fallback_msg = 0;              // fallback message word
  h::EarlyReply early_reply = h::EarlyReply::kNone;
  int32_t kel_sent = 0;
  int32_t bin_wait = 0;              // BIN wait word
  K_event_timer_t* timer = nullptr;  // owned: the one-shot timer of the runner
  K_event_loop_t* el = nullptr;      // the loop that runs this transaction
  comm_state_t* comm = nullptr;      // the client link; owned unless in_process
  int32_t in_process = 0;            // an in-process caller owns `comm`
  int32_t standalone = 0;            // a standalone device loop; not counted as running
  int32_t internal = 0;              // a standalone loop of the device server; no reply
  uint64_t open_retries = 0;
  int32_t standalone_keep_request = 0;  // keep the request between sales
  int32_t standalone_print_always = 0;  // print receipts even when not approved
  int32_t user_agent = 0;               // the request carried "h_user_agent"

  // Life of the record (not fields of the design).
  std::atomic<int> refs{1};  // the owner's reference plus one per holder
  uint64_t serial = 0;       // unique for the process's life: the transaction's handle
  int32_t destroyed = 0;     // torn down by h_txn_destroy; wake-ups do nothing (under `lock`)
  int32_t db_running = 0;    // a database job runs on the SQL pool; the runner waits for it
  // The first run handed to the loop as a task (h_txn_queue_sm_runner), and a wake-up that came
  // while it ran (under `lock`).
  h::FirstRun first_run = h::FirstRun::kNone;
  bool run_again = false;
  // The request has ended and the device-done machine runs (sm_destroy_runner), only closing
  // its device (under `lock`).
  bool closing_device = false;
};

// The stored-upload job, used by the standin uploader instead of a transaction. Touched only by
// its runner, but for the hand-over of a reply and of a database job (`handover` below).
typedef struct h_uptxn_s {
  h_uptxn_s() = default;
  h_uptxn_s(const h_uptxn_s&) = delete;
  h_uptxn_s& operator=(const h_uptxn_s&) = delete;
  ~h_uptxn_s();

  uint64_t log_id = 0;
  K_event_loop_t* el = nullptr;
  K_state_machine_t* sm = nullptr;  // owned
  K_event_cb runner = nullptr;
  h::Dict request;  // size hint 16
  h::Dict response;
  std::map<uint64_t, std::string> id_text;  // stored-transaction id to text
  std::vector<uint64_t> ids;                // stored-transaction ids
  std::vector<uint64_t> done_ids;           // stored-transaction ids handled (and still stored)
  uint32_t item_step = 0;                   // per-item state words
  uint32_t item_flags = 0;
  uint64_t sent_cnt = 0;  // per-upload counters
  uint64_t fail_cnt = 0;
  K_event_timer_t* timer = nullptr;  // owned

  // The stored transaction in hand (cleared by h_uptxn_reset): its id, user, the user's
  // auth_type, stored type and time, processor retries and "h_proc".
  int64_t h_ttid = 0;
  uint32_t user_id = 0;
  int32_t auth_type = 0;
  int32_t stored_type = 0;
  int64_t stored_ts = 0;
  int64_t proc_retry_cnt = 0;
  std::string proc;
  // Guards `kel_class`, `response` and `db_running` while a reply or a database job is handed
  // over: the hand-over writes them and queues the runner under it, so that the machine that
  // reads them under it never ends the job before the hand-over is done with it.
  std::mutex handover;
  // Outcome class of the exchange: 0 until it ends, then 1 key/value reply, 2 text reply, 5 no
  // reply.
  int32_t kel_class = 0;
  // The database step of the send machine runs on the SQL pool while `db_running` is set; it
  // writes `db_failed` and its results before clearing it.
  bool db_running = false;
  bool db_failed = false;
  // The send machine's transactions beside the one in hand: the next one, pulled and locked
  // while this one is on the wire, and the one whose reply is kept but not yet committed.
  std::unique_ptr<h_uptxn_s> ahead;
  std::unique_ptr<h_uptxn_s> keeping;
} h_uptxn_t;

// ---- Registry and counters ----

// Create and free the registry state; init then logs the standin configuration.
void h_txn_init();
void h_txn_deinit();

// A new transaction for `request` (copied; NULL reads as empty) on `el`, linked to `comm`.
// Counted as running unless standalone. Never fails.
h_txn_t* h_txn_create(K_event_loop_t* el, const K_hash_dict_t* request, comm_state_t* comm);
// The same, taking `request` (a request dictionary) itself rather than a copy.
h_txn_t* h_txn_create_taking(K_event_loop_t* el, K_hash_dict_t* request, comm_state_t* comm);
// Tears the transaction down and drops the owner's reference. Called by its runner after it
// released `lock` (or before any runner was queued); NULL is ignored.
void h_txn_destroy(h_txn_t* txn);
// References: the last unref frees the record.
void h_txn_ref(h_txn_t* txn);
void h_txn_unref(h_txn_t* txn);
// The callback argument that names `txn` without pointing at it, and the way back: a new
// reference to the transaction (the caller unrefs it), or NULL once it was destroyed.
void* h_txn_handle(const h_txn_t* txn);
h_txn_t* h_txn_from_handle(void* handle);

// Registers `txn` under `h_id`: false when the id is empty, txn NULL or the id taken.
bool h_txn_uid_add(const char* h_id, h_txn_t* txn);
void h_txn_uid_remove(const char* h_id);  // empty ids are ignored
// The registered transaction `id`, referenced (the caller unrefs it); NULL when none. The
// registry lock is held only for the lookup: no transaction's lock is ever taken under it.
h_txn_t* h_txn_find_registered(const char* id);
// The decrypted credential `key` of `txn` (its user name, API key id, profile id), or "".
std::string h_txn_credential(const h_txn_t* txn, const char* key);

void h_txn_running_add();
void h_txn_running_dec();
bool h_txn_running_have();
uint64_t h_txn_running_cnt();
uint64_t h_stats_total_trans();
uint64_t h_stats_total_financial_trans();
// Marks (add true) or unmarks the user of a txnrequest, txnquick or txnfinish as running a
// financial transaction.
void h_txn_update_financial_running_users(h_txn_t* txn, bool add);
// kind 1: `name` is an API key id; otherwise a user name. False for an empty name.
bool h_txn_isfinancial_running_user(const char* name, int kind);

// Cancels txnstart transactions whose device reap time has passed (all with a reap time when
// `force`).
void h_txn_reap(bool force);

// ---- Scheduling ----

// Schedules txn's `runner` on its loop at once: the one way a transaction's runs are queued. The
// first run goes to the caller's lane as a task, so that a request answered in its first run never
// makes a timer; wake-ups before it runs are served by it, and a wake-up while it runs runs the
// machine again after it. Later runs take the transaction's one-shot timer, made on the lane of
// the first run; several wake-ups before it fires run the machine once. The caller holds txn's
// `lock`, except the creator before the transaction is shared. Nothing happens once the
// transaction is destroyed.
void h_txn_queue_sm_runner(h_txn_t* txn);
// The same for a stored-upload job (touched only by its runner).
void h_uptxn_queue_sm_runner(h_uptxn_t* job);

// ---- Cancel ----

// reason H_TXN_CANCELED or H_TXN_TIMEDOUT; `holds_lock` when the caller holds txn's `lock`.
// Only the first call has an effect.
void h_txn_set_txn_canceled(h_txn_t* txn, int reason, bool holds_lock);
void h_txn_set_txn_canceled_runner(h_txn_t* txn, bool holds_lock);
// The KD_op_cb_t handed to KD_cancel; `arg` is the transaction's handle.
void h_txn_device_cancel_event_device(KD_result_t result, K_hash_dict_t* kv, void* arg);

// ---- Resets for retries ----
void h_txn_start_cardentry(h_txn_t* txn);
void h_txn_restart_mid(h_txn_t* txn);
void h_txn_restart_start(h_txn_t* txn);
void h_txn_restart_standalone(h_txn_t* txn);

// ---- Stored-upload job ----
h_uptxn_t* h_uptxn_create(K_event_loop_t* el);
void h_uptxn_destroy(h_uptxn_t* job);  // NULL is ignored
void h_uptxn_reset(h_uptxn_t* job);

// ---- Services of the modules above the registry ----
// The calls the registry makes upwards, into folders of the core that include this one: the
// client connections (core/client), the device map and the window's in-use mark (core/devices),
// the user records (core/sysinfo), the modifyconfig's and the shutdown's wake-ups (core/service,
// flows/device). Called by name they would make those folders and core/txn include each other,
// which the core's folder check refuses (halvani_core_folders_layered): each seam keeps the
// registry below the module named on its member. The device library's cancel is a seam of its
// own: the transaction tests put a double in its place. The composition root installs its
// services (core/startup/wiring.cc); the core's tests install their own. Each member does nothing
// by default (`dev_cancel` is the device library's KD_cancel).
namespace h::txn {
// How the registry calls running_dec after a decrement of the running count.
enum class RunningDecCalls {
  // Each decrement and its call together under trans_cnt_mutex: the calls come in the order of
  // the counts, the last one with the lowest.
  kEvery,
  // The decrement without the lock, then running_dec_wanted; only when that answers true, the
  // call under trans_cnt_mutex. A decrement nobody waits for takes no lock.
  kWhenWanted,
};

class Services {
 public:
  explicit Services(RunningDecCalls calls = RunningDecCalls::kEvery) : running_dec_calls(calls) {}
  virtual ~Services() = default;
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Keeps core/client apart (tests count the releases): destroy a `comm` that is not in process.
  virtual void comm_destroy(comm_state_t* /*comm*/) {}
  // Keeps core/service and the shutdown flow apart (a test counts the wake-ups): called under
  // trans_cnt_mutex after a decrement, with the count left; takes comm_mutex and signals the
  // modifyconfig or shutdown trigger when only the waiting request is left.
  virtual void running_dec(uint64_t /*running_left*/) {}
  // Read after a decrement when `running_dec_calls` is kWhenWanted: false when running_dec would
  // do nothing for it, which then takes no lock and skips the call.
  virtual bool running_dec_wanted() { return true; }
  // Keeps core/sysinfo apart (its records need the store, installed once the store runs):
  // h_update_user_record.
  virtual void update_user_record(h_txn_t* /*txn*/) {}
  // Keep core/devices apart (tests give reap times of their own): clear the reap time and
  // in-use mark of `txn->dev_uid`.
  virtual void device_release(h_txn_t* /*txn*/) {}
  // True when `txn`'s device has a reap time that has passed (any reap time with `force`);
  // clears it and gives the device's log id. Called under txn's lock.
  virtual bool device_reap_due(h_txn_t* /*txn*/, bool /*force*/, uint64_t* /*dev_log_id*/) {
    return false;
  }
  // Release the window's in-use mark held by `txn` (after hide and reset).
  virtual void gui_release(h_txn_t* /*txn*/) {}
  // Keeps the device library apart from the transaction tests, which install a double:
  // KD_cancel.
  virtual KD_result_t dev_cancel(KD_dev_t* dev, KD_op_cb_t cb, void* arg);

  const RunningDecCalls running_dec_calls;
};
}  // namespace h::txn

// Installs the services (not owned; NULL: the defaults). Called at start-up before any
// transaction exists; the object lives as long as the program (a static object), or as long as
// the test that installed it, which removes it before it goes.
void h_txn_set_services(h::txn::Services* services);
h::txn::Services& h_txn_services();
