// The composition root: every seam of the core is filled here and nowhere else. The core's own
// calls are direct, and so are its calls of the flows once h::flows::install (app/flows/
// install.cc) has turned them on with the store's modules; the core's tests run without them.
// What stays a seam stands for a module that is replaced or not there: the reports, the device
// map, the merchant data (core/txn/merch_access.h), the payment server link, the registry's
// wake-ups of the service and the shutdown above it, and the window, which the front end
// installs before h_main (core/txn/gui.h).

#include "core/startup/wiring.h"

#include <stdlib.h>

#include <atomic>

#include "core/client/comm.h"
#include "core/denylist/access_lists.h"
#include "core/denylist/denylist.h"
#include "core/devices/devices.h"
#include "core/devserver/devserver.h"
#include "core/dispatch/dispatch.h"
#include "core/keys/pwd_keystore.h"
#include "core/listener/listener.h"
#include "core/log/logging.h"
#include "core/process/process.h"
#include "core/results/results.h"
#include "core/service/service.h"
#include "core/store/store.h"
#include "core/sysinfo/records.h"
#include "core/txn/txn.h"
#include "flows/device/shutdown.h"
#include "flows/install.h"

namespace {

void csv_result(h_txn_t* txn, char* csv) {
  h_txn_set_result_cvs(txn, H_ERRCODE_SUCCESS, csv ? csv : "");
  free(csv);
}

void report_stats(h_txn_t* txn) {
  K_hash_dict_t* d = h_sysinfo_stats();
  h_txn_set_result_dict(txn, H_ERRCODE_SUCCESS, d);
  K_hash_dict_destroy(d);
}
void report_access(h_txn_t* txn) { csv_result(txn, h_sysinfo_access()); }
void report_banned(h_txn_t* txn) { csv_result(txn, h_bl_banned_report()); }
void report_banned_history(h_txn_t* txn) { csv_result(txn, h_bl_banned_history_report()); }
void report_conn_fails(h_txn_t* txn) { csv_result(txn, h_sysinfo_connection_fails()); }
void report_ipdev_history(h_txn_t* txn) { csv_result(txn, h_sysinfo_ipdev_history()); }

void report_hid(h_txn_t* txn) { csv_result(txn, h_hidlist()); }
void report_serial(h_txn_t* txn) { csv_result(txn, h_seriallist()); }
void report_bluetooth(h_txn_t* txn) { csv_result(txn, h_btlist()); }
void report_ble(h_txn_t* txn) { csv_result(txn, h_blesrvlist()); }
void report_mfi(h_txn_t* txn) { csv_result(txn, h_mfilist()); }
void report_devicetypes(h_txn_t* txn) { csv_result(txn, h_devicetypes()); }

void set_device_reports(bool on) {
  h_dispatch_set_report(H_DISPATCH_REPORT_HID, on ? report_hid : nullptr);
  h_dispatch_set_report(H_DISPATCH_REPORT_SERIAL, on ? report_serial : nullptr);
  h_dispatch_set_report(H_DISPATCH_REPORT_BLUETOOTH, on ? report_bluetooth : nullptr);
  h_dispatch_set_report(H_DISPATCH_REPORT_BLE, on ? report_ble : nullptr);
  h_dispatch_set_report(H_DISPATCH_REPORT_MFI, on ? report_mfi : nullptr);
  h_dispatch_set_report(H_DISPATCH_REPORT_DEVICETYPES, on ? report_devicetypes : nullptr);
}

void set_results_hooks(bool on) {
  h_results_hooks_t rh{};
  if (on) rh.device_holder = h_devices_holder;
  h_results_set_hooks(&rh);
}

void set_reports(bool on) {
  h_dispatch_set_report(H_DISPATCH_REPORT_STATS, on ? report_stats : nullptr);
  h_dispatch_set_report(H_DISPATCH_REPORT_ACCESS, on ? report_access : nullptr);
  h_dispatch_set_report(H_DISPATCH_REPORT_BANNED, on ? report_banned : nullptr);
  h_dispatch_set_report(H_DISPATCH_REPORT_BANNED_HISTORY, on ? report_banned_history : nullptr);
  h_dispatch_set_report(H_DISPATCH_REPORT_CONNECTION_FAILS, on ? report_conn_fails : nullptr);
  h_dispatch_set_report(H_DISPATCH_REPORT_IPCLIENT_HISTORY, on ? report_ipdev_history : nullptr);
}

// The registry's calls upwards, with those of the store's modules once they run: one object,
// installed by connect_core. The store's part answers only while the store runs (`store`).
class TxnServices final : public h::txn::Services {
 public:
  TxnServices() : h::txn::Services(h::txn::RunningDecCalls::kWhenWanted) {}

  std::atomic<bool> store{false};

  void comm_destroy(comm_state_t* comm) override { comm_state_release(comm); }
  // After a decrement of the running count: a modifyconfig or a shutdown waiting for the other
  // requests to end is woken (the registry sits below both).
  void running_dec(uint64_t running_left) override {
    h_modify_config_running_dec(running_left);
    h::shutdown::running_dec(running_left);
  }
  bool running_dec_wanted() override {
    return store.load() &&
           (h::shutdown::running_dec_wanted() || h_modify_config_running_dec_wanted());
  }
  void update_user_record(h_txn_t* txn) override {
    if (store.load()) h_update_user_record(txn);
  }
  void device_release(h_txn_t* txn) override { h::devices::release(txn); }
  bool device_reap_due(h_txn_t* txn, bool force, uint64_t* dev_log_id) override {
    return h::devices::reap_due(txn, force, dev_log_id);
  }
  void gui_release(h_txn_t* txn) override { h::devices::release_gui(txn); }
};

TxnServices txn_services;

bool upload_timer_start(K_event_loop_t* el, char*, size_t) {
  h_start_standin_timer(el);
  return true;
}

// The client side's services: the standin upload timer from the start (comm_init runs before the
// store's modules), the housekeeping of the store's modules once they run.
comm_services_t comm_services(bool store) {
  comm_services_t cs{};
  cs.upload_timer_start = upload_timer_start;
  if (store) {
    cs.bl_reap = h_bl_reap;
    cs.db_cleanup = db_cleanup;
    cs.db_stall_check = db_stall_check;
  }
  return cs;
}

}  // namespace

namespace h::wiring {

void connect_core() {
  comm_startup_t cs{hlv_ports.data(), hlv_ports.size(), ini_directory.c_str(), h_start_ts};
  comm_set_startup(&cs);
  const comm_services_t services = comm_services(false);
  comm_set_services(&services);
  h_txn_set_services(&txn_services);
  set_device_reports(true);
  set_results_hooks(true);
}

void disconnect_core() {
  h_txn_set_services(nullptr);
  comm_set_services(nullptr);
  set_device_reports(false);
  set_results_hooks(false);
}

void connect_store() {
  const comm_services_t cs = comm_services(true);
  comm_set_services(&cs);

  txn_services.store = true;

  set_reports(true);

  h_dispatch_hooks_t dh{};
  dh.allowlisted = h_access_addr_allowlisted;
  h_dispatch_set_hooks(&dh);
  h::flows::install();
}

void disconnect_store() {
  h::flows::uninstall();
  const comm_services_t cs = comm_services(false);
  comm_set_services(&cs);
  txn_services.store = false;
  set_reports(false);
  h_dispatch_set_hooks(nullptr);
}

}  // namespace h::wiring
