// The modifyconfig machine: admission, waiting until this is the only running request, saving
// halvani.ini and restarting the database, the deny list, the access lists, the device servers
// and logging, storing the payment server's id, and the end that always lets the parked requests
// go on.

#include <atomic>
#include <mutex>

#include "core/client/comm.h"
#include "core/client/peer.h"
#include "core/config/settings.h"
#include "core/denylist/access_lists.h"
#include "core/denylist/denylist.h"
#include "core/devserver/devserver.h"
#include "core/log/logging.h"
#include "core/results/results.h"
#include "core/runner/db_step.h"
#include "core/runner/machines.h"
#include "core/runner/runner.h"
#include "core/service/service.h"
#include "core/store/store.h"
#include "flows/merchant/binranges.h"
#include "flows/server/chkpwd.h"
#include "flows/server/kelvara.h"

namespace {

constexpr char kName[] = "Modify Configuration";

enum : uint64_t {
  kAdmission = 1,
  kModify = 2,
  kUpdateId = 3,
  kFinish = 4,
  kUpdateIdAfterFailure = 5,
  kFailure = 6,
};

// Under comm_mutex: the request that set modify_pending, and its wake-up.
h_txn_t* modify_owner = nullptr;
K_event_trigger_t* signal_modify = nullptr;
// Whether signal_modify is set; read without comm_mutex by the counter hook after each decrement.
// The waiting modifyconfig sets it before it reads the running count, and both sides are
// sequentially consistent: either it sees the decrement or the hook sees the flag.
std::atomic<bool> signal_armed{false};

h_txn_t* T(void* arg) { return static_cast<h_txn_t*>(arg); }

void log_step(const h_txn_t* txn, const char* what) {
  h_logging_log(H_LOG_INFO, txn->log_id, H_LOGID_TRAN, "%s: %s", kName, what);
}

// Called with comm_mutex held. The trigger is signalled only under comm_mutex, so it is never
// signalled while it goes.
void drop_trigger() {
  K_event_trigger_remove(signal_modify);
  signal_modify = nullptr;
  signal_armed.store(false);
}

// Clears modify_pending when `txn` set it and lets the parked requests go on; true when it did.
bool release(h_txn_t* txn) {
  {
    std::lock_guard lk(comm_mutex);
    if (modify_owner != txn) return false;
    drop_trigger();
    modify_owner = nullptr;
    modify_pending = 0;
  }
  K_event_task_add(txn->el, sm_resume_runner, nullptr);
  return true;
}

bool enabled() {
  const char* v = h_settings_get_value(H_SETTINGS_HALVANI_ENABLE_MODIFYCONFIG);
  return !v || !*v || h_settings_truth(v);
}

K_state_machine_status_t state_admission(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (!enabled()) {
    h_txn_set_result(txn, H_ERRCODE_INTERNAL_ERROR, "Modify config operation is disabled");
    if (txn->comm && !txn->in_process && txn->comm->conn && !txn->comm->detached.load()) {
      h::peer::record_event(*txn->comm->conn, H_BL_EVENT_FAILURE, txn->action, true);
    }
    return K_STATE_MACHINE_ERROR;
  }
  std::lock_guard lk(comm_mutex);
  if (modify_pending) {
    h_txn_set_result(txn, H_ERRCODE_PENDING_TRAN, "Modify config operation already pending");
    return K_STATE_MACHINE_ERROR;
  }
  modify_pending = 1;
  modify_owner = txn;
  return K_STATE_MACHINE_NEXT;
}

// The transaction's end by a cancel (its client went) while it held the others back.
K_state_machine_status_t cleanup_release(void* arg, int, uint64_t*) {
  release(T(arg));
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t fail_to(h_txn_t* txn, int code, const char* text, uint64_t target,
                                 uint64_t* next_id) {
  h_txn_set_result(txn, code, "%s", text);
  *next_id = target;
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_modify(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  // The wake-up exists before the count is read, so an end between the two still wakes us.
  {
    std::lock_guard lk(comm_mutex);
    drop_trigger();
    signal_modify = K_event_trigger_add(txn->el, sm_zerocount_runner, txn);
    signal_armed.store(signal_modify != nullptr);
  }
  const uint64_t running = h_txn_running_cnt();
  const uint64_t parked = h_txn_pending_cnt();
  if (running - parked != 1) return K_STATE_MACHINE_WAIT;
  {
    std::lock_guard lk(comm_mutex);
    drop_trigger();
  }

  log_step(txn, "Running ...");
  char err[256] = "";
  int write_failed = 0;
  if (!h_settings_save_dict(txn->request.get(), &write_failed, err, sizeof err))
    return fail_to(txn, write_failed ? H_ERRCODE_INI_CANNOT_WRITE : H_ERRCODE_FAILURE, err,
                   kUpdateIdAfterFailure, next_id);
  const char* host = h_settings_get_value(H_SETTINGS_PAYMENT_SERVER_HOST);
  const char* port = h_settings_get_value(H_SETTINGS_PAYMENT_SERVER_PORT);
  h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "INIT: Current payment server: '%s:%s'",
                host ? host : "", port ? port : "");

  // The payment server link, the device servers, the server's id and its BIN ranges are those of
  // the flows, there with the store's modules (h::flows::on); the link is dropped before the
  // database is opened again, perhaps another one.
  log_step(txn, "Disconnecting from Payment Server");
  if (h::flows::on()) {
    comm_kelvara_disconnect();
    h::chkpwd::forget_users();
  }

  log_step(txn, "Reinitialization starting");
  db_deinit();
  if (!db_init(err, sizeof err)) return fail_to(txn, H_ERRCODE_FAILURE, err, kFailure, next_id);

  h_bl_deinit();
  h_bl_init();
  h_access_lists_init();

  if (h::flows::on() && !h_deviceserver_restart(err, sizeof err))
    return fail_to(txn, H_ERRCODE_FAILURE, err, kUpdateIdAfterFailure, next_id);

  h_logging_deinit();
  if (!h_logging_init(txn->el, err, sizeof err))
    return fail_to(txn, H_ERRCODE_FAILURE, err, kUpdateIdAfterFailure, next_id);

  h_txn_set_result(txn, H_ERRCODE_SUCCESS, "Configuration modified");
  return K_STATE_MACHINE_NEXT;
}

// Without a payment server link there is no id to store: the step is skipped.
bool pre_update_id(void* arg, K_state_machine_status_t*, uint64_t*) {
  if (!h::flows::on()) return false;
  T(arg)->db_trans_fn = comm_kelvara_update_id;
  return true;
}

K_state_machine_status_t post_update_id(void*, K_state_machine_status_t sub, uint64_t* next_id) {
  if (sub != K_STATE_MACHINE_DONE) *next_id = kFailure;
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_finish(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (h::flows::on()) h_binranges_drop();
  release(txn);
  log_step(txn, "Complete");
  return K_STATE_MACHINE_DONE;
}

K_state_machine_status_t state_failure(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  release(txn);
  log_step(txn, "Failure");
  return K_STATE_MACHINE_ERROR;
}

}  // namespace

K_state_machine_t* h_create_state_machine_modify_config() {
  K_state_machine_t* m = K_state_machine_create(0, "Modify configuration", H_SM_FLAGS);
  K_state_machine_cleanup_t* c =
      K_state_machine_cleanup_create(0, "Releasing parked requests", H_SM_FLAGS);
  K_state_machine_cleanup_insert_state(c, 1, 0, "Releasing parked requests", cleanup_release,
                                       nullptr, 0);
  K_state_machine_insert_state(m, kAdmission, 0, "Attempting configuration modification",
                               state_admission, c, 0);
  K_state_machine_cleanup_destroy(c);
  K_state_machine_insert_state(m, kModify, 0, "Modifying configuration", state_modify, nullptr,
                               0);
  K_state_machine_t* db = h_create_state_machine_db_query();
  K_state_machine_insert_sub_state_machine(m, kUpdateId, 0, "Modifying configuration", db,
                                           pre_update_id, post_update_id, nullptr, 0);
  K_state_machine_insert_state(m, kFinish, 0, "Updating Payment Server id", state_finish, nullptr,
                               0);
  K_state_machine_insert_sub_state_machine(m, kUpdateIdAfterFailure, 0,
                                           "Updating Payment Server id", db, pre_update_id,
                                           state_next_post, nullptr, 0);
  K_state_machine_destroy(db);
  K_state_machine_insert_state(m, kFailure, 0, "Modifying configuration", state_failure, nullptr,
                               0);
  return m;
}

bool h_modify_config_may_park(const h_txn_t* txn) {
  switch (txn->action) {
    case H_ACTION_STATUS:
    case H_ACTION_CANCEL:
    case H_ACTION_TXNFINISH:
    case H_ACTION_DEVICEPOLEMSG:
    case H_ACTION_EXTERNALSELECT:
    case H_ACTION_MODIFYCONFIG:
      return false;
    default:
      return true;
  }
}

bool h_modify_config_running_dec_wanted() { return signal_armed.load(); }

void h_modify_config_running_dec(uint64_t running_left) {
  if (!signal_armed.load()) return;
  std::lock_guard lk(comm_mutex);
  if (signal_modify && running_left - pending_trans.size() == 1)
    K_event_trigger_signal(signal_modify);
}

namespace h::service {
bool TEST_modify_owner_set() {
  std::lock_guard lk(comm_mutex);
  return modify_owner != nullptr;
}
}  // namespace h::service
