// In-process requests: made by code inside the process, each on a thread of its own that waits
// for the reply.

#include <strings.h>

#include <memory>
#include <thread>
#include <unordered_set>

#include "core/client/comm_internal.h"
#include "core/log/logging.h"
#include "core/vocab/vocab.h"

namespace h::comm {
namespace {

// The states whose caller has been woken. A flag of its own, rather than the result being set,
// tells the caller that the writer is done with the state, so that it may free it.
std::mutex g_done_mu;
std::unordered_set<const comm_state_t*> g_done;  // guarded by g_done_mu

bool take_done(const comm_state_t* comm) {
  std::lock_guard<std::mutex> lk(g_done_mu);
  return g_done.erase(comm) > 0;
}

bool is_action(const K_hash_dict_t* request, const char* word) {
  const char* a = request ? K_hash_dict_get(request, h::key::kAction) : nullptr;
  return a && strcasecmp(a, word) == 0;
}

K_hash_dict_t* run_on_thread(const K_hash_dict_t* request) {
  K_hash_dict_t* reply = nullptr;
  std::thread t([&reply, request] { reply = run_trans(request); });
  t.join();
  return reply;
}

}  // namespace

K_event_loop_t*& app_loop() {
  static K_event_loop_t* el = nullptr;
  return el;
}

}  // namespace h::comm

void comm_func_signal_done(comm_state_t* comm) {
  if (!comm) return;
  std::lock_guard<std::mutex> lk(comm->mutex);
  {
    std::lock_guard<std::mutex> dl(h::comm::g_done_mu);
    h::comm::g_done.insert(comm);
  }
  comm->cond.notify_all();
}

K_hash_dict_t* run_trans(const K_hash_dict_t* request) {
  K_event_loop_t* el = h::comm::app_loop();
  if (!el || !request) return nullptr;
  K_hash_dict_t* copy = K_hash_dict_create(K_hash_dict_count(request), K_HASH_DICT_REQUEST);
  if (!copy) return nullptr;
  K_hash_dict_merge(copy, request);
  const h_action_t action = h_action_from_str(K_hash_dict_get(copy, h::key::kAction));
  if (action != H_ACTION_STATUS && action != H_ACTION_PING && action != H_ACTION_STATICRESPONSE) {
    h_logging_log_kvs(H_LOG_TRAN_DETAIL, 0, H_LOGID_SYS, copy, H_LOGGING_KVS_REQUEST);
  }
  comm_state_t* comm = comm_state_create();
  comm->kind = COMM_TYPE_FUNC;
  // The state's lock is not held while the dispatcher runs: an answer that is known at once is
  // written from inside it.
  if (!h::comm::dispatch(el, copy, comm)) {
    h::comm::take_done(comm);
    comm_state_destroy(comm);
    return nullptr;
  }
  K_hash_dict_t* reply = nullptr;
  {
    std::unique_lock<std::mutex> lk(comm->mutex);
    comm->cond.wait(lk, [comm] {
      std::lock_guard<std::mutex> dl(h::comm::g_done_mu);
      return h::comm::g_done.count(comm) > 0;
    });
    reply = comm->result;
    comm->result = nullptr;
  }
  h::comm::take_done(comm);
  comm_state_destroy(comm);
  return reply;
}

K_hash_dict_t* comm_func_run_txn_direct(const K_hash_dict_t* request) {
  if (h::comm::is_action(request, "modifyconfig")) {
    K_hash_dict_t* reply = K_hash_dict_create(4, K_HASH_DICT_REQUEST);
    if (!reply) return nullptr;
    K_hash_dict_insert(reply, h::key::kErrorCode, "INVALID_USE");
    K_hash_dict_insert(reply, h::key::kVerbiage,
                       "modifyconfig cannot be used for this connectivity method");
    return reply;
  }
  return h::comm::run_on_thread(request);
}

bool comm_func_modifyconfig(const K_hash_dict_t* request) {
  K_hash_dict_t* copy = K_hash_dict_create(16, K_HASH_DICT_REQUEST);
  if (!copy) return false;
  K_hash_dict_merge(copy, request);
  K_hash_dict_insert(copy, h::key::kAction, "modifyconfig");
  K_hash_dict_t* reply = h::comm::run_on_thread(copy);
  K_hash_dict_destroy(copy);
  const char* code = reply ? K_hash_dict_get(reply, h::key::kErrorCode) : nullptr;
  const bool ok = code && strcasecmp(code, "SUCCESS") == 0;
  K_hash_dict_destroy(reply);
  return ok;
}
