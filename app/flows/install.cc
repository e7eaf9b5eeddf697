// Installs the flows into the core's seams: one function per family.

#include "flows/install.h"

#include "core/devices/devices.h"
#include "core/devserver/devserver.h"
#include "core/dispatch/dispatch.h"
#include "core/runner/db_step.h"
#include "core/runner/machine_proto.h"
#include "core/runner/runner.h"
#include "core/service/service.h"
#include "core/store/stored_trans.h"
#include "flows/device/device_misc.h"
#include "flows/device/device_ops.h"
#include "flows/device/shutdown.h"
#include "flows/device/verify_device.h"
#include "flows/flow_steps.h"
#include "flows/merchant/binranges.h"
#include "flows/merchant/map_ttid.h"
#include "flows/merchant/merchinfo.h"
#include "flows/payment/standalone.h"
#include "flows/payment/txn_flow.h"
#include "flows/server/chkpwd.h"
#include "flows/server/kelvara.h"
#include "flows/server/passthrough.h"
#include "flows/standin/standin.h"
#include "flows/standin/stored_keys.h"
#include "flows/standin/stored_requests.h"
#include "flows/standin/upload.h"

namespace {

K_state_machine_t* passthrough_machine(h_txn_t*) { return h_create_state_machine_passthrough(); }
K_state_machine_t* passthroughmac_machine(h_txn_t*) {
  return h_create_state_machine_passthroughmac();
}

// The request machine every payment server step inserts.
void install_payment(bool on) {
  h_flow_payment_t p{};
  if (on) {
    p.kelvara_machine = h_create_state_machine_kelvara;
    p.reversal_machine = h_create_state_machine_reversal;
  }
  h_flow_set_payment(&p);
}

// The chip completion the canceled machine runs.
void install_emv(bool on) {
  h_flow_emv_t e{};
  if (on) e.emv_complete_machine = h_create_state_machine_emvcomplete;
  h_flow_set_emv(&e);
}

void install_password(bool on) {
  h_dispatch_set_step(H_VERIFY_STEP_CHKPWD, on ? h_create_state_machine_chkpwd : nullptr);
}

void install_passthrough(bool on) {
  h_dispatch_set_machine(H_DISPATCH_SM_PASSTHROUGH, on ? passthrough_machine : nullptr);
  h_dispatch_set_machine(H_DISPATCH_SM_PASSTHROUGHMAC, on ? passthroughmac_machine : nullptr);
}

// A modifyconfig drops the link before it opens the database again, perhaps another one.
void link_disconnect() {
  comm_kelvara_disconnect();
  h::chkpwd::forget_users();
}

// What a modifyconfig restarts of the flows.
void install_modify_config(bool on) {
  h_modify_config_hooks_t mh{};
  if (on) {
    mh.kelvara_disconnect = link_disconnect;
    mh.kelvara_update_id = comm_kelvara_update_id;
    mh.binranges_drop = h_binranges_drop;
    mh.device_servers_restart = h_deviceserver_restart;
  }
  h_modify_config_set_hooks(&mh);
}

K_state_machine_t* expire_machine(h_txn_t*) { return h_create_state_machine_expire_merch_info(); }

// The merchant data, standin key, BIN range and ttid steps of the verification machine, the
// expirecached machine, and the merchant record behind the core's reads of it. The dispatcher's
// and the registry's tables are amended, keeping what the core installed in them.
void install_merchant(bool on) {
  h_dispatch_set_step(H_VERIFY_STEP_MERCHINFO, on ? h_create_state_machine_merchinfo : nullptr);
  h_dispatch_set_step(H_VERIFY_STEP_STANDIN_KEY,
                      on ? h_create_state_machine_stored_keys_pull : nullptr);
  h_dispatch_set_step(H_VERIFY_STEP_BINRANGES, on ? h_create_state_machine_binranges : nullptr);
  h_dispatch_set_step(H_VERIFY_STEP_TTID, on ? h_create_state_machine_map_ttid : nullptr);
  h_dispatch_set_machine(H_DISPATCH_SM_EXPIRECACHED, on ? expire_machine : nullptr);
  h_dispatch_hooks_t dh = h::dispatch::hooks();
  dh.merch_features = on ? h_merchinfo_features : nullptr;
  dh.ebt_mapped_type = on ? h_kelvara_ebt_mapped_type : nullptr;
  dh.user_permitted = on ? h_merchinfo_user_permitted : nullptr;
  h_dispatch_set_hooks(&dh);
  h_txn_hooks_t th = *h_txn_hooks();
  th.merchinfo_create = on ? h_merchinfo_create : nullptr;
  th.merchinfo_destroy = on ? h_merchinfo_destroy : nullptr;
  h_txn_set_hooks(&th);
  h_merchinfo_install_access(on);
}

K_state_machine_t* ble_scan_machine(h_txn_t*) { return h_create_state_machine_ble_scan(); }
K_state_machine_t* ipclientlist_machine(h_txn_t*) { return h_create_state_machine_ipclientlist(); }

// The device actions' machines.
void install_devices(bool on) {
  h_dispatch_set_machine(H_DISPATCH_SM_BLE_SCAN, on ? ble_scan_machine : nullptr);
  h_dispatch_set_machine(H_DISPATCH_SM_IPCLIENTLIST, on ? ipclientlist_machine : nullptr);
}

// ---- Device operations, barcode, cash drawer, shutdown: the device-done machine and its
// cleanups, and the shutdown's wake-up chained after the one the core installed ----

K_state_machine_t* barcode_machine(h_txn_t*) { return h_create_state_machine_barcode_read(); }
K_state_machine_t* cashdrawer_machine(h_txn_t*) { return h_create_state_machine_cashdrawer_open(); }
K_state_machine_t* shutdown_machine(h_txn_t*) { return h_create_state_machine_shutdown(); }
// The same machine after every request: built once, handed out as copies.
K_state_machine_t* device_done_machine(h_txn_t*) {
  static h::runner::MachineProto proto(h_create_state_machine_device_done);
  return proto.copy(h::flows::tables_generation());
}
bool reply_after_device(h_txn_t*) { return h_devices_is_buffer_logging(); }

void (*core_running_dec)(uint64_t) = nullptr;
bool (*core_running_dec_wanted)() = nullptr;

bool running_dec_wanted() {
  if (h::shutdown::running_dec_wanted()) return true;
  if (!core_running_dec) return false;
  return !core_running_dec_wanted || core_running_dec_wanted();
}

void running_dec(uint64_t running_left) {
  if (core_running_dec) core_running_dec(running_left);
  h::shutdown::running_dec(running_left);
}

void install_device_ops(bool on) {
  h_dispatch_set_machine(H_DISPATCH_SM_DEVICE_OP, on ? h::ops::action_machine : nullptr);
  h_dispatch_set_machine(H_DISPATCH_SM_BARCODE, on ? barcode_machine : nullptr);
  h_dispatch_set_machine(H_DISPATCH_SM_CASHDRAWER, on ? cashdrawer_machine : nullptr);
  h_dispatch_set_machine(H_DISPATCH_SM_SHUTDOWN, on ? shutdown_machine : nullptr);
  h_flow_device_t fd{};
  if (on) {
    fd.reply_after_device = reply_after_device;
    fd.device_done_machine = device_done_machine;
    fd.mac_key_load_short_machine = h_create_state_machine_loadkeys_mini;
    fd.device_close_machine = h_create_state_machine_device_close;
    fd.device_destroy_machine = h_create_state_machine_device_destroy;
  }
  h_flow_set_device(&fd);
  h_txn_hooks_t th = *h_txn_hooks();
  if (on && th.running_dec != running_dec) {
    core_running_dec = th.running_dec;
    core_running_dec_wanted = th.running_dec_wanted;
    th.running_dec = running_dec;
    th.running_dec_wanted = running_dec_wanted;
  } else if (!on && th.running_dec == running_dec) {
    th.running_dec = core_running_dec;
    th.running_dec_wanted = core_running_dec_wanted;
    core_running_dec = nullptr;
    core_running_dec_wanted = nullptr;
  }
  h_txn_set_hooks(&th);
}

// The device and window steps of the verification machine.
void install_verify_device(bool on) {
  h_dispatch_set_step(H_VERIFY_STEP_DEVICE, on ? h_create_state_machine_verify_device : nullptr);
  h_dispatch_set_step(H_VERIFY_STEP_GUI, on ? h_create_state_machine_verify_gui : nullptr);
}

K_state_machine_t* txn_machine(h_txn_t*) { return h_create_state_machine_txn(); }
K_state_machine_t* txn_gui_machine(h_txn_t*) { return h_create_state_machine_txn_gui(); }

// The two transaction machines the verification chooses at its end for txnrequest, txnquick,
// txnstart and tab (it arms a txnstart's early reply itself).
void install_txn(bool on) {
  h_dispatch_set_machine(H_DISPATCH_SM_TXN, on ? txn_machine : nullptr);
  h_dispatch_set_machine(H_DISPATCH_SM_TXN_GUI, on ? txn_gui_machine : nullptr);
}

// Requests on a running transaction, chosen by their action.
K_state_machine_t* running_txn_machine(h_txn_t* txn) {
  switch (txn->action) {
    case H_ACTION_STATUS:
      return h_create_state_machine_update_txn_status();
    case H_ACTION_CANCEL:
      return h_create_state_machine_update_txn_cancel();
    case H_ACTION_DEVICEPOLEMSG:
      return h_create_state_machine_update_txn_pole();
    case H_ACTION_EXTERNALSELECT:
      return h_create_state_machine_update_txn_external_select();
    default:
      return nullptr;
  }
}

K_state_machine_t* txnfinish_machine(h_txn_t*) {
  return h_create_state_machine_update_txn_transfer_state();
}

void install_running_txn(bool on) {
  h_dispatch_set_machine(H_DISPATCH_SM_RUNNING_TXN, on ? running_txn_machine : nullptr);
  h_dispatch_set_machine(H_DISPATCH_SM_TXNFINISH, on ? txnfinish_machine : nullptr);
}

// The client prompts, chosen by their action.
K_state_machine_t* prompt_machine(h_txn_t* txn) {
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

void install_client_prompts(bool on) {
  h_dispatch_set_machine(H_DISPATCH_SM_PROMPT, on ? prompt_machine : nullptr);
}

K_state_machine_t* cardrequest_machine(h_txn_t*) { return h_create_state_machine_cardrequest(); }

// The card request action's machine.
void install_cardentry(bool on) {
  h_dispatch_set_machine(H_DISPATCH_SM_CARDREQUEST, on ? cardrequest_machine : nullptr);
}

K_state_machine_t* stored_void_machine() { return h_create_state_machine_stored_void(); }

// The stored transaction requests of the tab and standin actions, and the void of a standin
// approval that the reversal runs. The standin table's other members are left as they are.
void install_stored_requests(bool on) {
  h_dispatch_set_machine(H_DISPATCH_SM_TAB_STORED, on ? h_stored_request_machine : nullptr);
  h_dispatch_set_machine(H_DISPATCH_SM_STANDIN_STORED, on ? h_stored_request_machine : nullptr);
  h_flow_standin_t st = h::flows::standin();
  st.stored_void_machine = on ? stored_void_machine : nullptr;
  h_flow_set_standin(&st);
}

K_state_machine_t* tab_close_machine(h_txn_t*) { return h_create_state_machine_txn_tab_close(); }
K_state_machine_t* tab_force_close_machine(h_txn_t*) {
  return h_create_state_machine_store_tab_close_force();
}

// The stored public key of verification; a user without one is not a database failure, the
// verification answers that the key is not available.
int load_pubkey(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  const int rc = stored_key_load(trans, txn, errbuf, errlen);
  return rc == K_SQL_FAILURE ? K_SQL_SUCCESS : rc;
}

// The storage steps of the transaction flow, the tab-close machines and the key load of
// verification. The standin table keeps the members other families set in it.
void install_standin(bool on) {
  h_flow_standin_t s = h::flows::standin();
  s.store_tran_maybe_machine = on ? h_create_state_machine_store_tran_maybe : nullptr;
  s.store_tab_machine = on ? h_create_state_machine_store_tab : nullptr;
  s.store_tran_machine = on ? h_create_state_machine_store_tran : nullptr;
  h_flow_set_standin(&s);
  h_dispatch_set_machine(H_DISPATCH_SM_TAB_CLOSE, on ? tab_close_machine : nullptr);
  h_dispatch_set_machine(H_DISPATCH_SM_TAB_FORCE_CLOSE, on ? tab_force_close_machine : nullptr);
  h_dispatch_hooks_t dh = h::dispatch::hooks();
  dh.load_pubkey = on ? load_pubkey : nullptr;
  h_dispatch_set_hooks(&dh);
}

K_state_machine_t* stored_send_machine(h_uptxn_t*) {
  return h_create_state_machine_store_tran_send();
}

// The stored-transaction upload, set into the standin table beside the other standin flows.
void install_upload(bool on) {
  h_flow_standin_t s = h::flows::standin();
  s.stored_send_machine = on ? stored_send_machine : nullptr;
  h_flow_set_standin(&s);
}

K_state_machine_t* standalone_machine(h_txn_t*) { return h_create_state_machine_txn_standalone(); }

// The standalone loop of the standalone action and of the device server's standalone ports.
void install_standalone(bool on) {
  h_dispatch_set_machine(H_DISPATCH_SM_STANDALONE, on ? standalone_machine : nullptr);
}

void install_all(bool on) {
  h_flow_set_db_job_end(on ? h::flows::db_job_ended : nullptr);
  install_payment(on);
  install_emv(on);
  install_password(on);
  install_passthrough(on);
  install_modify_config(on);
  install_merchant(on);
  install_devices(on);
  install_device_ops(on);
  install_verify_device(on);
  install_running_txn(on);
  install_client_prompts(on);
  install_cardentry(on);
  install_standin(on);
  install_txn(on);
  install_stored_requests(on);
  install_upload(on);
  install_standalone(on);
}

}  // namespace

namespace h::flows {

void install() { install_all(true); }
void uninstall() { install_all(false); }

}  // namespace h::flows
