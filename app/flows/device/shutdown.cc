// The shutdown machine: the password check, the one shutdown decision under comm_mutex, and the
// wait until this is the only running request.

#include "flows/device/shutdown.h"

#include <atomic>
#include <mutex>

#include "core/client/comm.h"
#include "core/process/process.h"
#include "core/results/results.h"
#include "core/runner/machines.h"
#include "core/runner/runner.h"
#include "flows/flow_steps.h"
#include "flows/server/chkpwd.h"

namespace {

using h::flows::T;

// Under comm_mutex: set by the first shutdown, never cleared; the waiting shutdown's wake-up.
bool shutdown_pending = false;
K_event_trigger_t* shutdown_trigger = nullptr;
// Whether shutdown_trigger is set; read without comm_mutex by the counter hook after each
// decrement. The waiting shutdown sets it before it reads the running count, so either it sees
// the decrement or the hook sees the flag.
std::atomic<bool> trigger_armed{false};

// Called with comm_mutex held, under which the trigger is signalled.
void drop_trigger() {
  K_event_trigger_remove(shutdown_trigger);
  shutdown_trigger = nullptr;
  trigger_armed.store(false);
}

// The password is checked only with a configuration that was read without error.
bool pre_password(void*, K_state_machine_status_t*, uint64_t*) {
  return ini_status == H_INI_LOADED;
}

K_state_machine_status_t state_decide(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  {
    std::lock_guard lk(comm_mutex);
    if (shutdown_pending) {
      h_txn_set_result(txn, H_ERRCODE_PENDING_TRAN, "Shutdown in progress");
      return K_STATE_MACHINE_ERROR;
    }
    shutdown_pending = true;
  }
  h_shutdown();
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_wait_alone(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // The wake-up exists before the count is read, so an end between the two still wakes us.
  {
    std::lock_guard lk(comm_mutex);
    drop_trigger();
    shutdown_trigger = K_event_trigger_add(txn->el, sm_zerocount_runner, txn);
    trigger_armed.store(shutdown_trigger != nullptr);
  }
  if (h_txn_running_cnt() - h_txn_pending_cnt() != 1) return K_STATE_MACHINE_WAIT;
  {
    std::lock_guard lk(comm_mutex);
    drop_trigger();
  }
  h_txn_set_result(txn, H_ERRCODE_SUCCESS, "Shutdown");
  return K_STATE_MACHINE_NEXT;
}

// A shutdown that ends while it waits (its client went) leaves no trigger naming it.
K_state_machine_status_t cleanup_trigger(void*, int, uint64_t*) {
  std::lock_guard lk(comm_mutex);
  drop_trigger();
  return K_STATE_MACHINE_NEXT;
}

}  // namespace

K_state_machine_t* h_create_state_machine_shutdown() {
  constexpr char kDescr[] = "Shutting down";
  K_state_machine_t* m = K_state_machine_create(0, "Shutdown", H_SM_FLAGS);
  K_state_machine_t* pwd = h_create_state_machine_chkpwd();
  K_state_machine_insert_sub_state_machine(m, 1, 0, "Checking password", pwd, pre_password, nullptr,
                                           nullptr, 0);
  K_state_machine_destroy(pwd);
  K_state_machine_insert_state(m, 2, 0, kDescr, state_decide, nullptr, 0);
  K_state_machine_cleanup_t* c =
      K_state_machine_cleanup_create(0, "Removing shutdown trigger", H_SM_FLAGS);
  K_state_machine_cleanup_insert_state(c, 1, 0, "Removing shutdown trigger", cleanup_trigger,
                                       nullptr, 0);
  K_state_machine_insert_state(m, 3, 0, kDescr, state_wait_alone, c, 0);
  K_state_machine_cleanup_destroy(c);
  return m;
}

namespace h::shutdown {

bool running_dec_wanted() { return trigger_armed.load(); }

void running_dec(uint64_t running_left) {
  if (!trigger_armed.load()) return;
  std::lock_guard lk(comm_mutex);
  if (shutdown_trigger && running_left - pending_trans.size() == 1)
    K_event_trigger_signal(shutdown_trigger);
}

void TEST_reset() {
  std::lock_guard lk(comm_mutex);
  drop_trigger();
  shutdown_pending = false;
}

}  // namespace h::shutdown
