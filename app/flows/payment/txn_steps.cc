// The two top-level transaction machines with the flows' own steps.

#include "core/runner/machine_proto.h"
#include "core/runner/runner.h"
#include "flows/device/device_display.h"
#include "flows/device/device_ops.h"
#include "flows/payment/txn_flow.h"
#include "flows/payment/txn_internal.h"

namespace {

// The standin steps, as h::flows::machine gives them when the machine is built.
K_state_machine_t* store_tab() { return h::flows::machine(h::flows::Machine::kStoreTab, nullptr); }
// Like store_tab, this fixes the machine's kind, because a Steps entry is a function called
// without arguments while h::flows::machine takes two.
K_state_machine_t* store_tran_maybe() {
  return h::flows::machine(h::flows::Machine::kStoreTranMaybe, nullptr);
}

// Fills the table with maker functions, not with machines: nothing is built here. Both top-level
// builders get the same set, so changing one line changes that step for the plain and the GUI
// machine alike.
h::txnflow::Steps flow_steps() {
  // The braces initialise every entry, so one without an assignment below is not left
  // indeterminate.
  h::txnflow::Steps s{};
  s.device_load = h_create_state_machine_device_load;
  s.tip = h_create_state_machine_tip;
  s.txnreset = h_create_state_machine_txnreset;
  s.confirmretry = h_create_state_machine_confirmretry;
  s.cardentry = h_create_state_machine_cardentry;
  s.cardtype_offline = h_create_state_machine_cardtype_offline;
  s.cardtype = h_create_state_machine_cardtype;
  s.cardclass = h_create_state_machine_cardclass;
  s.pin = h_create_state_machine_pin;
  s.seccode = h_create_state_machine_seccode;
  s.emv_continue = h_create_state_machine_payment_device_continue;
  s.waitmessage = h_create_state_machine_waitmessage;
  s.store_tab = store_tab;
  s.cashback = h_create_state_machine_cashback;
  s.confirmamount = h_create_state_machine_confirmamount;
  s.confirmfood = h_create_state_machine_confirmfood;
  s.reqzip = h_create_state_machine_device_reqzip;
  s.macgen = h_create_state_machine_macgen;
  s.txndatasend = h_create_state_machine_txndatasend;
  s.cardsend = h_create_state_machine_cardsend;
  s.store_tran_maybe = store_tran_maybe;
  s.loadkeys = h_create_state_machine_loadkeys;
  s.macverify = h_create_state_machine_macverify;
  s.emvcomplete = h_create_state_machine_emvcomplete;
  s.removecard = h_create_state_machine_removecard;
  s.signature = h_create_state_machine_signature;
  s.emvstartcancel = h_create_state_machine_emvstartcancel;
  return s;
}

K_state_machine_t* build_txn() { return h::txnflow::build_txn(flow_steps()); }
K_state_machine_t* build_txn_gui() { return h::txnflow::build_txn_gui(flow_steps()); }

}  // namespace

// Both are the same for every transaction while the flows stay as they are.
K_state_machine_t* h_create_state_machine_txn() {
  // A function-local static is constructed once, on the first call, even when threads race to it.
  // Later calls reuse it and pass the current tables generation along when they ask for a copy.
  static h::runner::MachineProto proto(build_txn);
  return proto.copy(h::flows::tables_generation());
}

K_state_machine_t* h_create_state_machine_txn_gui() {
  // The GUI machine needs a prototype of its own, as a prototype is tied to the one builder given
  // to its constructor.
  static h::runner::MachineProto proto(build_txn_gui);
  return proto.copy(h::flows::tables_generation());
}
