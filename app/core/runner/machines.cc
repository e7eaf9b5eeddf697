// The canceled machine and the cleanup machines.

#include "core/runner/machines.h"

#include <strings.h>

#include "core/runner/runner.h"
#include "core/txn/gui.h"
#include "core/txn/txn.h"
#include "core/vocab/vocab.h"

namespace {

// Builds the machine that runs when a transaction is canceled and the cleanups that other machines
// attach to their states. The device, EMV and reversal parts come from the flows, which may have
// none to offer; such a step is then left out. Each sub-machine obtained here is inserted and then
// destroyed by the same function, so the builder keeps no handle. The remaining states are small
// callbacks that work on the transaction or the window.
h_txn_t* T(void* arg) { return static_cast<h_txn_t*>(arg); }

// Inserts the flows' machine `which` as an optional step; nothing when there is none.
void insert_optional(K_state_machine_t* m, uint64_t id, uint32_t status, const char* descr,
                     h::flows::Machine which, h_txn_t* txn) {
  K_state_machine_t* sub = h::flows::machine(which, txn);
  if (!sub) return;
  // Uses state_next_post, so the outcome of an optional step does not decide whether the following
  // steps run.
  K_state_machine_insert_sub_state_machine(m, id, status, descr, sub, nullptr, state_next_post,
                                           nullptr, 0);
  K_state_machine_destroy(sub);
}

K_state_machine_status_t state_cancel(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // A reason that was set earlier is kept; the clerk's cancel is only the default.
  if (!txn->reversal_reason || !*txn->reversal_reason) txn->reversal_reason = "CLERKCANCEL";
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t cleanup_reversal_start(void*, int reason, uint64_t*) {
  // Only a cancel goes on to the reversal in state 2. For any other reason the cleanup ends here.
  return reason == K_STATE_MACHINE_REASON_CANCEL ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_DONE;
}

// The payment server's own answer code: approved, timed out, or anything else.
int32_t outcome_of_code(const char* code) {
  if (code && strcasecmp(code, "auth") == 0) return H_OUTCOME_APPROVED;
  if (code && strcasecmp(code, "timeout") == 0) return H_OUTCOME_TIMEOUT;
  // A missing code counts as declined, as does any unknown one.
  return H_OUTCOME_DECLINED;
}

K_state_machine_status_t cleanup_kelvara_wait(void* arg, int, uint64_t*) {
  h_txn_t* txn = T(arg);
  // Holds the cleanup until the request has been given a class, so the reply is collected before
  // anything else happens.
  if (txn->kel_class == H_KEL_CLASS_NONE) return K_STATE_MACHINE_WAIT;
  const K_hash_dict_t* resp = txn->kel_resp.get();
  // A reply without a ttid leaves the one already on the transaction.
  if (const char* ttid = K_hash_dict_get(resp, "ttid"); ttid && *ttid) txn->ttid = ttid;
  txn->outcome = outcome_of_code(K_hash_dict_get(resp, "code"));
  // Empties the request, so that keys of this action do not leak into the next one that fills the
  // same dictionary.
  if (txn->kel_req && K_hash_dict_count(txn->kel_req.get()) > 0)
    K_hash_dict_clear(txn->kel_req.get());
  txn->kel_in_flight = 0;
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t cleanup_gui_status(void*, int, uint64_t*) {
  h_gui_show_status();
  return K_STATE_MACHINE_NEXT;
}

// Shared by the close and destroy cleanups, which differ only in text and flow machine. If the
// flows have no such machine, the cleanup is returned without any step.
K_state_machine_cleanup_t* device_cleanup(const char* descr, h::flows::Machine which) {
  K_state_machine_cleanup_t* c =
      K_state_machine_cleanup_create(H_STATUS_DEVICECLOSE, descr, H_SM_FLAGS);
  if (K_state_machine_t* sub = h::flows::machine(which, nullptr)) {
    K_state_machine_cleanup_insert_sub_state_machine(c, 1, H_STATUS_DEVICECLOSE, descr, sub,
                                                     nullptr, nullptr, nullptr, 0);
    K_state_machine_destroy(sub);
  }
  return c;
}

}  // namespace

// Ignores the status of the sub-machine that has just ended and moves on, even after an error.
K_state_machine_status_t state_next_post(void*, K_state_machine_status_t, uint64_t*) {
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_t* h_create_state_machine_canceled() {
  K_state_machine_t* m =
      K_state_machine_create(H_STATUS_CANCEL, "Canceling transaction - d", H_SM_FLAGS);
  // Comes first so that the reversal reason is set before the reversal in step 4. The ids are
  // fixed: when an optional step is absent its number is simply not used.
  K_state_machine_insert_state(m, 1, H_STATUS_CANCEL, "Cancel", state_cancel, nullptr, 0);
  insert_optional(m, 2, H_STATUS_DEVICELOAD, "Loading device keys",
                  h::flows::Machine::kMacKeyLoadShort, nullptr);
  insert_optional(m, 3, H_STATUS_EMVCOMPLETE, "Processing EMV complete operation",
                  h::flows::Machine::kEmvComplete, nullptr);
  insert_optional(m, 4, H_STATUS_REVERSAL, "Attempting to reverse transaction",
                  h::flows::Machine::kReversal, nullptr);
  return m;
}

// State 1 filters by reset reason and state 2 does the reversal, so the filter must keep the lower
// id. Without a reversal machine only the filter is left.
K_state_machine_cleanup_t* h_create_cleanup_reversal() {
  K_state_machine_cleanup_t* c =
      K_state_machine_cleanup_create(H_STATUS_REVERSAL, "Reversal", H_SM_FLAGS);
  K_state_machine_cleanup_insert_state(c, 1, H_STATUS_REVERSAL, "Working...",
                                       cleanup_reversal_start, nullptr, 0);
  if (K_state_machine_t* sub = h::flows::machine(h::flows::Machine::kReversal, nullptr)) {
    K_state_machine_cleanup_insert_sub_state_machine(c, 2, H_STATUS_REVERSAL,
                                                     "Reversing transaction", sub, nullptr,
                                                     nullptr, nullptr, 0);
    K_state_machine_destroy(sub);
  }
  return c;
}

// Has a single state, which waits for the outstanding reply and copies its ttid and outcome to the
// transaction.
K_state_machine_cleanup_t* h_create_cleanup_kelvara() {
  K_state_machine_cleanup_t* c = K_state_machine_cleanup_create(
      H_STATUS_KELVARA, "Clean up Payment Server request", H_SM_FLAGS);
  K_state_machine_cleanup_insert_state(c, 1, H_STATUS_KELVARA,
                                       "Waiting for response from the Payment Server",
                                       cleanup_kelvara_wait, nullptr, 0);
  return c;
}

K_state_machine_cleanup_t* h_create_cleanup_gui() {
  // The status 0 is given to both the cleanup and its state, unlike the other cleanups here, which
  // carry an H_STATUS value.
  K_state_machine_cleanup_t* c = K_state_machine_cleanup_create(0, "Clean up GUI", H_SM_FLAGS);
  K_state_machine_cleanup_insert_state(c, 1, 0, "Showing GUI status screen", cleanup_gui_status,
                                       nullptr, 0);
  return c;
}

K_state_machine_cleanup_t* h_create_cleanup_device_close() {
  return device_cleanup("Closing device - step cc", h::flows::Machine::kDeviceClose);
}

K_state_machine_cleanup_t* h_create_cleanup_device_destroy() {
  return device_cleanup("Closing device - step cd", h::flows::Machine::kDeviceDestroy);
}
