// The store's modules behind the client side's and the dispatcher's hooks.

#include "core/startup/wiring.h"

#include <stdlib.h>

#include "core/client/comm.h"
#include "core/client/peer.h"
#include "core/denylist/access_lists.h"
#include "core/denylist/denylist.h"
#include "core/dispatch/dispatch.h"
#include "core/keys/mac_keystore.h"
#include "core/keys/pwd_keystore.h"
#include "core/log/logging.h"
#include "core/results/results.h"
#include "core/service/service.h"
#include "core/store/store.h"
#include "core/sysinfo/records.h"
#include "core/txn/txn.h"

namespace {

bool is_banned(h::comm::Connection& conn) { return h_bl_conn_is_blacklisted(conn, H_LOGID_CONN); }

bool record_event(h::comm::Connection& conn, int type, h_action_t action, bool disconnect) {
  return h_bl_conn_record_event(conn, H_LOGID_CONN, type, action, disconnect);
}

bool record_request(h::comm::Connection& conn, h_action_t action, bool count_request) {
  return h_bl_record_request(conn, H_LOGID_CONN, action, count_request, true);
}

void add_conn_fail(const char* addr, uint32_t port, const char* error) {
  h_add_conn_fail(addr, port, error, false);
}

K_state_machine_t* ping_machine(h_txn_t*) { return h_create_state_machine_ping(); }
K_state_machine_t* modify_config_machine(h_txn_t*) {
  return h_create_state_machine_modify_config();
}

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

void set_reports(bool on) {
  h_dispatch_set_report(H_DISPATCH_REPORT_STATS, on ? report_stats : nullptr);
  h_dispatch_set_report(H_DISPATCH_REPORT_ACCESS, on ? report_access : nullptr);
  h_dispatch_set_report(H_DISPATCH_REPORT_BANNED, on ? report_banned : nullptr);
  h_dispatch_set_report(H_DISPATCH_REPORT_BANNED_HISTORY, on ? report_banned_history : nullptr);
  h_dispatch_set_report(H_DISPATCH_REPORT_CONNECTION_FAILS, on ? report_conn_fails : nullptr);
  h_dispatch_set_report(H_DISPATCH_REPORT_IPCLIENT_HISTORY, on ? report_ipdev_history : nullptr);
}

}  // namespace

void h_store_modules_install() {
  comm_services_t cs{};
  cs.bl_reap = h_bl_reap;
  cs.db_cleanup = db_cleanup;
  cs.db_stall_check = db_stall_check;
  comm_set_services(&cs);

  h_txn_hooks_t th = *h_txn_hooks();
  th.update_user_record = h_update_user_record;
  th.running_dec = h_modify_config_running_dec;
  th.running_dec_wanted = h_modify_config_running_dec_wanted;
  h_txn_set_hooks(&th);

  comm_peer_hooks_t ph{};
  ph.is_banned = is_banned;
  ph.record_event = record_event;
  ph.record_request = record_request;
  ph.record_event_device = h_bl_record_event_device;
  ph.is_health_checker = h_bl_is_health_checker;
  ph.add_conn_fail = add_conn_fail;
  comm_set_peer_hooks(&ph);

  h_dispatch_set_machine(H_DISPATCH_SM_PING, ping_machine);
  h_dispatch_set_machine(H_DISPATCH_SM_MODIFYCONFIG, modify_config_machine);
  set_reports(true);

  h_dispatch_hooks_t dh = h::dispatch::hooks();
  dh.allowlisted = h_access_addr_allowlisted;
  h_dispatch_set_hooks(&dh);
}

void h_store_modules_uninstall() {
  comm_set_services(nullptr);
  h_txn_hooks_t th = *h_txn_hooks();
  th.update_user_record = nullptr;
  th.running_dec = nullptr;
  th.running_dec_wanted = nullptr;
  h_txn_set_hooks(&th);
  comm_set_peer_hooks(nullptr);
  h_dispatch_set_machine(H_DISPATCH_SM_PING, nullptr);
  h_dispatch_set_machine(H_DISPATCH_SM_MODIFYCONFIG, nullptr);
  set_reports(false);
  h_dispatch_hooks_t dh = h::dispatch::hooks();
  dh.allowlisted = nullptr;
  h_dispatch_set_hooks(&dh);
}

bool h_store_start(char* errbuf, size_t errlen) {
  h_records_init();
  h_access_lists_init();
  ms_keystore_init();
  pwd_keystore_init();
  h_store_modules_install();
  if (!db_init(errbuf, errlen)) return false;
  h_bl_init();
  return true;
}

void h_store_stop() {
  h_store_modules_uninstall();
  db_deinit();
  h_bl_deinit();
  pwd_keystore_deinit();
  ms_keystore_deinit();
  h_access_lists_deinit();
  h_records_deinit();
}
