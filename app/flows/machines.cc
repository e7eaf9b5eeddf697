// The machines of the flows that the core starts: which constructor each kind calls.

#include "flows/machines.h"

#include "core/devices/devices.h"
#include "core/runner/machine_proto.h"
#include "core/service/service.h"
#include "flows/device/device_misc.h"
#include "flows/device/device_ops.h"
#include "flows/device/shutdown.h"
#include "flows/device/verify_device.h"
#include "flows/merchant/binranges.h"
#include "flows/merchant/map_ttid.h"
#include "flows/merchant/merchinfo.h"
#include "flows/payment/standalone.h"
#include "flows/payment/txn_flow.h"
#include "flows/server/chkpwd.h"
#include "flows/server/passthrough.h"
#include "flows/standin/standin.h"
#include "flows/standin/stored_keys.h"
#include "flows/standin/stored_requests.h"
#include "flows/standin/upload.h"

namespace {

// Requests on a running transaction, chosen by their action.
K_state_machine_t* running_txn_machine(const h_txn_t* txn) {
  // The dispatcher knows only that the request concerns a running transaction; the action picks
  // which of the four update machines handles it.
  switch (txn->action) {
    case H_ACTION_STATUS:
      return h_create_state_machine_update_txn_status();
    case H_ACTION_CANCEL:
      return h_create_state_machine_update_txn_cancel();
    case H_ACTION_DEVICEPOLEMSG:
      return h_create_state_machine_update_txn_pole();
    case H_ACTION_EXTERNALSELECT:
      return h_create_state_machine_update_txn_external_select();
    // An action without an update machine gives null, which dispatch_machine hands on unchanged,
    // so its caller has to expect null.
    default:
      return nullptr;
  }
}

// The client prompts, chosen by their action.
K_state_machine_t* prompt_machine(const h_txn_t* txn) {
  // Works like running_txn_machine: one dispatch kind covers three prompts, and any other action
  // gives null.
  switch (txn->action) {
    case H_ACTION_REQSIGNATURE:
      return h_create_state_machine_reqsignature();
    case H_ACTION_REQCONFIRM:
      return h_create_state_machine_reqconfirm();
    case H_ACTION_REQINPUT:
      return h_create_state_machine_reqinput();
    default:
      return nullptr;
  }
}

}  // namespace

namespace h::flows {

// Maps each dispatch kind to the constructor of its machine. Only the kinds that cover several
// requests look at txn: running transactions, stored requests, device operations and prompts. For
// the others the kind alone decides, and the machine meets its transaction when its states run.
K_state_machine_t* dispatch_machine(h_dispatch_machine_t kind, h_txn_t* txn) {
  switch (kind) {
    case H_DISPATCH_SM_STANDALONE:
      return h_create_state_machine_txn_standalone();
    case H_DISPATCH_SM_BLE_SCAN:
      return h_create_state_machine_ble_scan();
    // Ping and modifyconfig are the core's own, started with the store's modules as the flows.
    case H_DISPATCH_SM_PING:
      return h_create_state_machine_ping();
    case H_DISPATCH_SM_TXNFINISH:
      return h_create_state_machine_update_txn_transfer_state();
    case H_DISPATCH_SM_RUNNING_TXN:
      return running_txn_machine(txn);
    case H_DISPATCH_SM_MODIFYCONFIG:
      return h_create_state_machine_modify_config();
    case H_DISPATCH_SM_IPCLIENTLIST:
      return h_create_state_machine_ipclientlist();
    case H_DISPATCH_SM_EXPIRECACHED:
      return h_create_state_machine_expire_merch_info();
    // Both stored kinds share one constructor, which is given txn as well because the kind is not
    // passed on.
    case H_DISPATCH_SM_TAB_STORED:
    case H_DISPATCH_SM_STANDIN_STORED:
      return h_stored_request_machine(txn);
    // Not to be confused with H_DISPATCH_SM_TAB_CLOSE below, which builds a different machine.
    case H_DISPATCH_SM_TAB_FORCE_CLOSE:
      return h_create_state_machine_store_tab_close_force();
    case H_DISPATCH_SM_SHUTDOWN:
      return h_create_state_machine_shutdown();
    case H_DISPATCH_SM_TXN:
      return h_create_state_machine_txn();
    case H_DISPATCH_SM_TXN_GUI:
      return h_create_state_machine_txn_gui();
    case H_DISPATCH_SM_TAB_CLOSE:
      return h_create_state_machine_txn_tab_close();
    case H_DISPATCH_SM_CARDREQUEST:
      return h_create_state_machine_cardrequest();
    case H_DISPATCH_SM_PASSTHROUGH:
      return h_create_state_machine_passthrough();
    case H_DISPATCH_SM_PASSTHROUGHMAC:
      return h_create_state_machine_passthroughmac();
    case H_DISPATCH_SM_DEVICE_OP:
      return h::ops::action_machine(txn);
    case H_DISPATCH_SM_PROMPT:
      return prompt_machine(txn);
    case H_DISPATCH_SM_BARCODE:
      return h_create_state_machine_barcode_read();
    case H_DISPATCH_SM_CASHDRAWER:
      return h_create_state_machine_cashdrawer_open();
    // The count is listed and there is no default label, so a compiler that checks enum switches
    // can point out a kind added without a case. The count, or a value outside the enum, ends in
    // the null return below.
    case H_DISPATCH_SM_COUNT:
      break;
  }
  return nullptr;
}

// One machine for each step of request verification. Neither the request nor the transaction is
// passed, so whether a step is needed must be settled by the caller or inside the machine itself.
// The count gives null, as in dispatch_machine.
K_state_machine_t* verify_step(h_verify_step_t step) {
  switch (step) {
    case H_VERIFY_STEP_CHKPWD:
      return h_create_state_machine_chkpwd();
    case H_VERIFY_STEP_MERCHINFO:
      return h_create_state_machine_merchinfo();
    case H_VERIFY_STEP_STANDIN_KEY:
      return h_create_state_machine_stored_keys_pull();
    case H_VERIFY_STEP_BINRANGES:
      return h_create_state_machine_binranges();
    case H_VERIFY_STEP_TTID:
      return h_create_state_machine_map_ttid();
    case H_VERIFY_STEP_DEVICE:
      return h_create_state_machine_verify_device();
    case H_VERIFY_STEP_GUI:
      return h_create_state_machine_verify_gui();
    case H_VERIFY_STEP_COUNT:
      break;
  }
  return nullptr;
}

// The machines the runner starts by itself. The transaction parameter is unnamed because the
// choice rests on `which` alone.
K_state_machine_t* runner_machine(Machine which, h_txn_t*) {
  switch (which) {
    // The constructor is passed as a function, not called here. The static is initialised on the
    // first request for this machine, and the language makes that initialisation safe when several
    // threads arrive at once.
    case Machine::kDeviceDone: {
      // The same machine after every request: built once, handed out as copies.
      static h::runner::MachineProto proto(h_create_state_machine_device_done);
      // The generation is read anew for each copy, not fixed when the static was built.
      return proto.copy(tables_generation());
    }
    case Machine::kMacKeyLoadShort:
      return h_create_state_machine_loadkeys_mini();
    // Closing and destroying a device are separate machines, so callers must choose the one they
    // mean.
    case Machine::kDeviceClose:
      return h_create_state_machine_device_close();
    case Machine::kDeviceDestroy:
      return h_create_state_machine_device_destroy();
    case Machine::kReversal:
      return h_create_state_machine_reversal();
    case Machine::kEmvComplete:
      return h_create_state_machine_emvcomplete();
    case Machine::kStoredSend:
      return h_create_state_machine_store_tran_send();
    // The "maybe" machine is separate from kStoreTran below; swapping the two changes what the
    // runner starts, although both constructors have the same signature and would still compile.
    case Machine::kStoreTranMaybe:
      return h_create_state_machine_store_tran_maybe();
    case Machine::kStoreTab:
      return h_create_state_machine_store_tab();
    case Machine::kStoreTran:
      return h_create_state_machine_store_tran();
    case Machine::kStoredVoid:
      return h_create_state_machine_stored_void();
  }
  return nullptr;
}

// The transaction is ignored: the answer follows the devices' buffer logging state at the moment
// of the call, so it can change between two calls for the same transaction.
bool reply_after_device(h_txn_t*) { return h_devices_is_buffer_logging(); }

}  // namespace h::flows
