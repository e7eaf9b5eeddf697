// The statistics pairs of the sysinfo request.

#include <mutex>
#include <string>

#include "core/client/comm.h"
#include "core/dispatch/dispatch.h"
#include "core/process/process.h"
#include "core/txn/txn.h"
#include "kdevices/kd_ipserver.h"

// Takes its readings one after another, so the pairs are not a single consistent snapshot.
// comm_mutex covers the modify flag alone and is released before the dictionary is built.
K_hash_dict_t* h_sysinfo_stats() {
  // The count is unsigned, so the subtraction below is guarded: 1 running is reported as 0, and 0
  // stays 0 instead of wrapping round.
  const uint64_t running = h_txn_running_cnt();
  const size_t pending = h_txn_pending_cnt();
  bool modifying;
  {
    std::lock_guard lk(comm_mutex);
    modifying = modify_pending != 0;
  }
  K_hash_dict_t* d = K_hash_dict_create_request();
  // The request asking is itself running.
  K_hash_dict_insert(d, "txn_running", std::to_string(running > 0 ? running - 1 : 0).c_str());
  K_hash_dict_insert(d, "txn_pending", std::to_string(pending).c_str());
  K_hash_dict_insert(d, "modify_config_pending", modifying ? "yes" : "no");
  K_hash_dict_insert(d, "shutdown_pending", h_shutdown_pending() ? "yes" : "no");
  K_hash_dict_insert(d, "ip_client_devices", std::to_string(KD_ipserver_client_count()).c_str());
  K_hash_dict_insert(d, "verbiage", "Success");
  return d;
}
