#pragma once
// Tests: the flows' machines that the runners start (h::flows::Machine), replaced family by
// family through the double of h::flows::TEST_set_double. A family's table set here answers for
// every machine of that family (a NULL member: the machine is missing); a family without a table
// stays the flows' own, there while the flows are on.

#include <optional>

#include "core/runner/runner.h"
#include "flows/machines.h"

// The device flows: device done, and the short MAC key load and device cleanups.
typedef struct h_flow_device_s {
  K_state_machine_t* (*device_done_machine)(h_txn_t* txn);
  K_state_machine_t* (*mac_key_load_short_machine)();
  K_state_machine_t* (*device_close_machine)();
  K_state_machine_t* (*device_destroy_machine)();
} h_flow_device_t;

// The payment server flows: the reversal of the canceled machine and of the reversal cleanup.
typedef struct h_flow_payment_s {
  K_state_machine_t* (*reversal_machine)();
} h_flow_payment_t;

// The chip flows: the EMV complete step of the canceled machine.
typedef struct h_flow_emv_s {
  K_state_machine_t* (*emv_complete_machine)();
} h_flow_emv_t;

// The standin flows: the upload job's send machine and the transaction flow's storage steps.
typedef struct h_flow_standin_s {
  K_state_machine_t* (*stored_send_machine)(h_uptxn_t* job);
  K_state_machine_t* (*store_tran_maybe_machine)();
  K_state_machine_t* (*store_tab_machine)();
  K_state_machine_t* (*store_tran_machine)();
  K_state_machine_t* (*stored_void_machine)();
} h_flow_standin_t;

namespace h::testing::flow_tables {

struct Replaced {
  std::optional<h_flow_device_t> device;
  std::optional<h_flow_payment_t> payment;
  std::optional<h_flow_emv_t> emv;
  std::optional<h_flow_standin_t> standin;
};

inline Replaced& replaced() {
  static Replaced r;
  return r;
}

inline bool made(K_state_machine_t* (*make)(), K_state_machine_t** out) {
  *out = make ? make() : nullptr;
  return true;
}

inline bool answer(h::flows::Machine which, h_txn_t* txn, K_state_machine_t** out) {
  using M = h::flows::Machine;
  const Replaced& r = replaced();
  switch (which) {
    case M::kDeviceDone:
      if (!r.device) return false;
      *out = r.device->device_done_machine ? r.device->device_done_machine(txn) : nullptr;
      return true;
    case M::kMacKeyLoadShort:
      return r.device && made(r.device->mac_key_load_short_machine, out);
    case M::kDeviceClose:
      return r.device && made(r.device->device_close_machine, out);
    case M::kDeviceDestroy:
      return r.device && made(r.device->device_destroy_machine, out);
    case M::kReversal:
      return r.payment && made(r.payment->reversal_machine, out);
    case M::kEmvComplete:
      return r.emv && made(r.emv->emv_complete_machine, out);
    case M::kStoredSend:
      if (!r.standin) return false;
      *out = r.standin->stored_send_machine ? r.standin->stored_send_machine(nullptr) : nullptr;
      return true;
    case M::kStoreTranMaybe:
      return r.standin && made(r.standin->store_tran_maybe_machine, out);
    case M::kStoreTab:
      return r.standin && made(r.standin->store_tab_machine, out);
    case M::kStoreTran:
      return r.standin && made(r.standin->store_tran_machine, out);
    case M::kStoredVoid:
      return r.standin && made(r.standin->stored_void_machine, out);
  }
  return false;
}

inline void changed() { h::flows::TEST_set_double(answer); }

template <h::flows::Machine W>
K_state_machine_t* own() {
  return h::flows::on() ? h::flows::runner_machine(W, nullptr) : nullptr;
}
inline K_state_machine_t* own_device_done(h_txn_t* txn) {
  return h::flows::on() ? h::flows::runner_machine(h::flows::Machine::kDeviceDone, txn) : nullptr;
}
inline K_state_machine_t* own_stored_send(h_uptxn_t*) {
  return own<h::flows::Machine::kStoredSend>();
}

}  // namespace h::testing::flow_tables

// Replaces a family (NULL: with none of its machines).
inline void h_flow_set_device(const h_flow_device_t* t) {
  h::testing::flow_tables::replaced().device = t ? *t : h_flow_device_t{};
  h::testing::flow_tables::changed();
}
inline void h_flow_set_payment(const h_flow_payment_t* t) {
  h::testing::flow_tables::replaced().payment = t ? *t : h_flow_payment_t{};
  h::testing::flow_tables::changed();
}
inline void h_flow_set_emv(const h_flow_emv_t* t) {
  h::testing::flow_tables::replaced().emv = t ? *t : h_flow_emv_t{};
  h::testing::flow_tables::changed();
}
inline void h_flow_set_standin(const h_flow_standin_t* t) {
  h::testing::flow_tables::replaced().standin = t ? *t : h_flow_standin_t{};
  h::testing::flow_tables::changed();
}

namespace h::flows {

// A family's table as it stands: the replaced one, else the flows' own machines.
inline h_flow_device_t device() {
  namespace ft = h::testing::flow_tables;
  if (ft::replaced().device) return *ft::replaced().device;
  return {ft::own_device_done, ft::own<Machine::kMacKeyLoadShort>, ft::own<Machine::kDeviceClose>,
          ft::own<Machine::kDeviceDestroy>};
}
inline h_flow_standin_t standin() {
  namespace ft = h::testing::flow_tables;
  if (ft::replaced().standin) return *ft::replaced().standin;
  return {ft::own_stored_send, ft::own<Machine::kStoreTranMaybe>, ft::own<Machine::kStoreTab>,
          ft::own<Machine::kStoreTran>, ft::own<Machine::kStoredVoid>};
}

// Every family back to the flows' own.
inline void TEST_clear() {
  h::testing::flow_tables::replaced() = {};
  TEST_set_double(nullptr);
}

}  // namespace h::flows
