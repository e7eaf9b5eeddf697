// The registry of running transactions, the counters and the reaper.

#include <stdio.h>
#include <strings.h>

#include <atomic>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/config/settings.h"
#include "core/log/logging.h"
#include "core/txn/txn.h"
#include "core/txn/txn_internal.h"
#include "core/vocab/vocab_keys.h"
#include "kbase/money.h"
#include "kdevices/kd_dev.h"

namespace h {
namespace {

struct Registry {
  std::mutex trans_mutex;
  std::map<std::string, h_txn_t*> trans_uids;  // guarded by trans_mutex; not owned

  // Counted without the lock; decrements take it, so that the hook sees them in order.
  std::atomic<uint64_t> trans_running_cnt{0};
  std::atomic<uint64_t> total_trans_cnt{0};

  std::mutex trans_cnt_mutex;  // guards what follows
  uint64_t total_financial_cnt = 0;
  std::map<std::string, size_t> active_users;
  std::map<std::string, size_t> active_apikey_users;

  h::txn::Services default_services;  // without an installed object: every call does nothing
  // Set at start-up, before any transaction exists; never NULL.
  h::txn::Services* services = &default_services;
};

Registry& reg() {
  static Registry* r = new Registry;  // outlives every thread that may still end a transaction
  return *r;
}

bool is_financial(h_action_t a) {
  return a == H_ACTION_TXNREQUEST || a == H_ACTION_TXNQUICK || a == H_ACTION_TXNFINISH;
}

// The decrypted credential `key` of a transaction, or "".
std::string credential(const h_txn_t* txn, const char* key) {
  char* v = h_enc_dict_get_direct(txn->credentials.get(), key);
  std::string out = v ? v : "";
  free(v);
  return out;
}

void log_standin_config() {
  if (!h_settings_get_bool(H_SETTINGS_STANDIN_ENABLED, false)) {
    h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "Standin authorization disabled");
    return;
  }
  int64_t minutes = h_settings_get_int(H_SETTINGS_STANDIN_UPLOAD_INTERVAL, 0);
  if (minutes <= 0) minutes = 15;
  h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "Standin authorization enabled: %llum upload interval",
                static_cast<unsigned long long>(minutes));
  auto money_zero = [](h_settings_key_t id) {
    int64_t cents = 0;
    const char* v = h_settings_get_value(id);
    return !v || !K_money_to_cents(v, &cents) || cents == 0;
  };
  if (money_zero(H_SETTINGS_STANDIN_MAX_TRAN_AMOUNT))
    h_logging_log(H_LOG_WARN, 0, H_LOGID_SYS,
                  "Transactions cannot be approved standin: Max offline transaction amount set "
                  "to 0");
  if (money_zero(H_SETTINGS_STANDIN_MAX_AGGREGATE_AMOUNT))
    h_logging_log(H_LOG_WARN, 0, H_LOGID_SYS,
                  "Transactions cannot be approved standin: Max aggergate offline transaction "
                  "amount set to 0");
  if (h_settings_get_int(H_SETTINGS_STANDIN_MAX_TRANS, 0) == 0)
    h_logging_log(H_LOG_WARN, 0, H_LOGID_SYS,
                  "Transactions cannot be approved standin: Max number of offline transactions "
                  "set to 0");
  if (h_settings_get_int(H_SETTINGS_STANDIN_MAX_OFFLINE_TIME, 0) == 0)
    h_logging_log(H_LOG_WARN, 0, H_LOGID_SYS,
                  "Transactions cannot be approved standin: Max offline time set to 0");
}

}  // namespace

void count_created() { reg().total_trans_cnt.fetch_add(1, std::memory_order_relaxed); }

}  // namespace h

using h::reg;

KD_result_t h::txn::Services::dev_cancel(KD_dev_t* dev, KD_op_cb_t cb, void* arg) {
  return KD_cancel(dev, cb, arg);
}

void h_txn_set_services(h::txn::Services* services) {
  reg().services = services ? services : &reg().default_services;
}

h::txn::Services& h_txn_services() { return *reg().services; }

void h_txn_init() {
  auto& r = reg();
  {
    std::lock_guard g(r.trans_mutex);
    r.trans_uids.clear();
  }
  {
    std::lock_guard g(r.trans_cnt_mutex);
    r.active_users.clear();
    r.active_apikey_users.clear();
  }
  h::log_standin_config();
}

void h_txn_deinit() {
  auto& r = reg();
  {
    std::lock_guard g(r.trans_mutex);
    r.trans_uids.clear();
  }
  std::lock_guard g(r.trans_cnt_mutex);
  r.active_users.clear();
  r.active_apikey_users.clear();
}

// ---- Registry ----

bool h_txn_uid_add(const char* h_id, h_txn_t* txn) {
  if (!h_id || !*h_id || !txn) return false;
  std::string id = h_id;  // a copy: h_id may be the transaction's own field
  {
    std::lock_guard g(reg().trans_mutex);
    if (!reg().trans_uids.emplace(id, txn).second) return false;
    txn->h_id = id;
  }
  if (id.rfind("h_int", 0) != 0)
    h_logging_log(H_LOG_INFO, txn->log_id, H_LOGID_TRAN, "[H_ID %s] ASSOCIATED", id.c_str());
  return true;
}

void h_txn_uid_remove(const char* h_id) {
  if (!h_id || !*h_id) return;
  std::lock_guard g(reg().trans_mutex);
  reg().trans_uids.erase(h_id);
}

h_txn_t* h_txn_find_registered(const char* id) {
  if (!id) return nullptr;
  std::lock_guard g(h::reg().trans_mutex);
  auto it = h::reg().trans_uids.find(id);
  if (it == h::reg().trans_uids.end()) return nullptr;
  h_txn_ref(it->second);
  return it->second;
}

std::string h_txn_credential(const h_txn_t* txn, const char* key) {
  return h::credential(txn, key);
}

// ---- Counters ----

// The running count is sequentially consistent: a modifyconfig sets its flags before it reads
// the count, and the dispatcher and the hook read those flags after they change the count, so
// one of the two sides always sees the other.
void h_txn_running_add() { reg().trans_running_cnt.fetch_add(1); }

void h_txn_running_dec() {
  auto& r = reg();
  h::txn::Services& s = *r.services;
  if (s.running_dec_calls == h::txn::RunningDecCalls::kWhenWanted) {
    // Decremented before the hook's flag is read: whoever sets that flag before reading the
    // count sees this decrement, or the hook is called for it. Among the calls made, the one
    // for the lowest count comes last or is followed by the reader's own look at the count.
    uint64_t n = r.trans_running_cnt.load();
    while (n > 0 && !r.trans_running_cnt.compare_exchange_weak(n, n - 1)) {
    }
    if (!s.running_dec_wanted()) return;
    std::lock_guard g(r.trans_cnt_mutex);
    s.running_dec(n > 0 ? n - 1 : 0);
    return;
  }
  std::lock_guard g(r.trans_cnt_mutex);
  uint64_t n = r.trans_running_cnt.load();
  while (n > 0 && !r.trans_running_cnt.compare_exchange_weak(n, n - 1)) {
  }
  s.running_dec(n > 0 ? n - 1 : 0);
}

bool h_txn_running_have() { return reg().trans_running_cnt.load() > 0; }

uint64_t h_txn_running_cnt() { return reg().trans_running_cnt.load(); }

uint64_t h_stats_total_trans() { return reg().total_trans_cnt.load(std::memory_order_relaxed); }

uint64_t h_stats_total_financial_trans() {
  std::lock_guard g(reg().trans_cnt_mutex);
  return reg().total_financial_cnt;
}

void h_txn_update_financial_running_users(h_txn_t* txn, bool add) {
  using namespace h;
  if (!txn || !is_financial(txn->action)) return;
  std::string name = credential(txn, txn->apikey_auth ? key::kApiKeyId : key::kUsername);
  if (name.empty()) return;
  auto& r = reg();
  std::lock_guard g(r.trans_cnt_mutex);
  auto& users = txn->apikey_auth ? r.active_apikey_users : r.active_users;
  const auto log_id = static_cast<unsigned long long>(txn->log_id);
  if (add) {
    size_t n = ++users[name];
    ++r.total_financial_cnt;
    h_logging_log(H_LOG_DEBUG, 0, H_LOGID_NONE,
                  "[TRAN 0x%llX] Marking user as financial active (%zu)", log_id, n);
    return;
  }
  auto it = users.find(name);
  if (it == users.end()) return;
  if (it->second == 0) {
    h_logging_log(H_LOG_WARN, 0, H_LOGID_NONE,
                  "[TRAN 0x%llX] Unmarking user with no financial active as not active", log_id);
  } else {
    --it->second;
    h_logging_log(H_LOG_DEBUG, 0, H_LOGID_NONE,
                  "[TRAN 0x%llX] Unmarking user as financial active (%zu)", log_id, it->second);
  }
  if (it->second == 0) users.erase(it);
}

bool h_txn_isfinancial_running_user(const char* name, int kind) {
  if (!name || !*name) return false;
  auto& r = reg();
  std::lock_guard g(r.trans_cnt_mutex);
  const auto& users = kind == 1 ? r.active_apikey_users : r.active_users;
  return users.count(name) > 0;
}

// ---- Reaper ----

void h_txn_reap(bool force) {
  auto& r = reg();
  // Collected under the registry lock, then each handled under its own lock alone.
  std::vector<std::pair<std::string, h_txn_t*>> registered;
  {
    std::lock_guard g(r.trans_mutex);
    registered.reserve(r.trans_uids.size());
    for (auto& [id, txn] : r.trans_uids) {
      h_txn_ref(txn);
      registered.emplace_back(id, txn);
    }
  }
  for (auto& [id, txn] : registered) {
    {
      std::lock_guard tl(txn->lock);
      uint64_t dev_log_id = 0;
      if (!txn->destroyed && txn->action == H_ACTION_TXNSTART &&
          r.services->device_reap_due(txn, force, &dev_log_id)) {
        h_logging_log(H_LOG_WARN, 0, H_LOGID_NONE,
                      "[TRAN 0x%llX] [H_ID %s] [DEV 0x%llX] REAPING device '%s'",
                      static_cast<unsigned long long>(txn->log_id), id.c_str(),
                      static_cast<unsigned long long>(dev_log_id), txn->dev_uid.c_str());
        h_txn_set_txn_canceled(txn, H_TXN_CANCELED, true);
      }
    }
    h_txn_unref(txn);
  }
}
