// Start and end of the client side: the housekeeping timers and the REST front end.

#include <atomic>
#include <ctime>
#include <memory>
#include <vector>

#include "core/client/comm_internal.h"
#include "core/log/logging.h"
#include "core/rest/rest.h"
#include "kbase/status.h"

namespace h::comm {
namespace {

std::mutex g_mu;  // guards the installed services
// The test's stand-in dispatcher, set while no request is read.
TestDispatch g_test_dispatch = nullptr;
void* g_test_dispatch_arg = nullptr;
comm_services_t g_services{};
int64_t g_start_ts = 0;

// Holds each timer that start_timers added; remove_timers empties it, so a second removal finds
// nothing to do.
std::vector<K_event_timer_t*>& timers() {
  static std::vector<K_event_timer_t*> t;
  return t;
}

// Returns a copy, so that the lock is released before a caller runs the function it picked: a slow
// job does not hold up comm_set_services.
comm_services_t services() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_services;
}

void reap_txns(K_event_loop_t*, int, K_io_t*, void*) { h_txn_reap(false); }

void reap_deny_list(K_event_loop_t*, int, K_io_t*, void*) {
  if (auto fn = services().bl_reap) fn();
}

void db_cleanup(K_event_loop_t*, int, K_io_t*, void*) {
  if (auto fn = services().db_cleanup) fn();
}

void db_stall_check(K_event_loop_t*, int, K_io_t*, void*) {
  if (auto fn = services().db_stall_check) fn();
}

void log_stats(K_event_loop_t*, int, K_io_t*, void*) {
  // A clock set back behind the start time gives a negative difference, logged as 0 below: cast to
  // size_t as it is, -5 would print as a huge number.
  int64_t up = static_cast<int64_t>(std::time(nullptr)) - g_start_ts;
  h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS,
                "Stats: Uptime %zu (s) - Total trans %zu - Total financial trans %zu",
                static_cast<size_t>(up > 0 ? up : 0), static_cast<size_t>(h_stats_total_trans()),
                static_cast<size_t>(h_stats_total_financial_trans()));
}

struct Housekeeping {
  int64_t interval_ms;
  K_event_cb job;
};
// Intervals are in milliseconds: 300000 is five minutes, 3600000 an hour, 86400000 a day, 60000 a
// minute and 600000 ten minutes.
constexpr Housekeeping kHousekeeping[] = {
    {300000, reap_txns},     {3600000, reap_deny_list}, {86400000, db_cleanup},
    {60000, db_stall_check}, {600000, log_stats},
};

void remove_timers() {
  for (K_event_timer_t* t : timers()) K_event_timer_remove(t);
  timers().clear();
}

// On failure the timers added so far stay in timers(); the caller has to run comm_client_deinit to
// remove them.
bool start_timers(K_event_loop_t* el) {
  for (const Housekeeping& h : kHousekeeping) {
    K_event_timer_t* t = K_event_timer_add(el, h.job, nullptr);
    if (!t) return false;
    timers().push_back(t);
    K_event_timer_start(t, h.interval_ms);
  }
  return true;
}

}  // namespace

bool dispatch(K_event_loop_t* el, K_hash_dict_t* request, comm_state_t* comm) {
  if (g_test_dispatch) return g_test_dispatch(el, request, comm, g_test_dispatch_arg);
  return h_dispatch_request(el, request, comm);
}

void TEST_set_dispatch(TestDispatch fn, void* arg) {
  g_test_dispatch = fn;
  g_test_dispatch_arg = arg;
}

}  // namespace h::comm

void comm_set_services(const comm_services_t* services) {
  std::lock_guard<std::mutex> lk(h::comm::g_mu);
  // NULL installs an all-NULL table, which makes the jobs that look up a service do nothing.
  h::comm::g_services = services ? *services : comm_services_t{};
}

void comm_client_set_start_ts(int64_t start_ts) { h::comm::g_start_ts = start_ts; }

bool comm_client_init(K_event_loop_t* el, char* errbuf, size_t errlen) {
  if (!el) {
    k::copy_text("No event loop", errbuf, errlen);
    return false;
  }
  {
    std::lock_guard lk(comm_mutex);
    pending_trans.clear();
    modify_pending = 0;
  }
  // From here run_trans accepts in-process requests; while the loop is NULL it returns no reply at
  // once.
  h::comm::app_loop() = el;
  // With no upload service installed this step is skipped and counts as success; a failing one has
  // the reason in errbuf from `start`.
  if (auto start = h::comm::services().upload_timer_start; start && !start(el, errbuf, errlen)) {
    comm_client_deinit();
    return false;
  }
  if (!h::comm::start_timers(el)) {
    k::copy_text("Failed to add the housekeeping timers", errbuf, errlen);
    comm_client_deinit();
    return false;
  }
  rg_rest_init();
  return true;
}

void comm_client_deinit() {
  h::comm::remove_timers();
  rg_rest_deinit();
  std::vector<h_txn_t*> parked;
  {
    std::lock_guard lk(comm_mutex);
    // Swapped out under the lock and destroyed after it is released, so that h_txn_destroy does
    // not run with comm_mutex held.
    parked.swap(pending_trans);
    modify_pending = 0;
  }
  for (h_txn_t* txn : parked) h_txn_destroy(txn);
  h::comm::app_loop() = nullptr;
}
