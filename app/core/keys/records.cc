// Access records and the two connection histories, with their reports.

#include "core/keys/records.h"

#include <stdlib.h>
#include <string.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/keys/csv_report.h"
#include "core/keys/mac_keystore.h"
#include "core/results.h"
#include "core/vocab.h"
#include "kbase/wall_clock.hpp"
#include "kdevices/kd_enums.h"

namespace {

// Remembers the latest request of each user name and API key id, plus two bounded histories of
// failed connections and IP device events, and renders them as CSV text. Writers build the whole
// record before they lock, then store it only if the container exists, which is between init and
// deinit. The reports add their rows under the lock and produce the text after releasing it. The
// two access maps share one mutex, and each history has its own.
struct UserRecord {
  std::string device;
  std::string action;
  std::string code;
  std::string ttid;
  std::string verbiage;
  h_action_t h_action = 0;
  int result = 0;
  int64_t finish_ts = 0;
};
using UserRecords = std::map<std::string, UserRecord>;

struct ConnFail {
  std::string addr;
  uint32_t port;
  std::string error;
  bool device_port;
  int64_t ts;
};

struct IpDevEvent {
  std::string addr;
  uint32_t port;
  std::string serial;
  uint32_t dev_type;
  // 1 is reported as "connect", anything else as "disconnect".
  int event;
  int64_t ts;
};

std::mutex user_records_mutex;
std::unique_ptr<UserRecords> user_records;         // by user name
std::unique_ptr<UserRecords> user_apikey_records;  // by API key id

std::mutex ipconn_fail_mutex;
std::unique_ptr<std::deque<ConnFail>> ipconn_fail;

std::mutex ipdev_hist_mutex;
std::unique_ptr<std::deque<IpDevEvent>> ipdev_hist;

// The caller holds the mutex of the deque. The new record goes to the back and the oldest leaves
// at the front: on a full deque the push makes it one too long and a single pop restores the
// limit.
template <typename T>
void append_capped(std::deque<T>* d, T rec) {
  d->push_back(std::move(rec));
  while (d->size() > H_RECORDS_HISTORY_MAX) d->pop_front();
}

// Building a std::string from a null pointer is undefined, so a missing dictionary value becomes
// "".
std::string text(const char* s) { return s ? s : ""; }

// These actions must not overwrite the record, or a mere status or ping would hide the last
// request of another kind.
bool skips_record(h_action_t a) {
  return a == H_ACTION_STATUS || a == H_ACTION_CANCEL || a == H_ACTION_EXTERNALSELECT ||
         a == H_ACTION_PING || a == H_ACTION_DEVICEPOLEMSG || a == H_ACTION_STATICRESPONSE;
}

// The cells must follow the column order given in h_sysinfo_access. `apikey` decides which of the
// first two columns holds the name, and the other stays empty. Rows come out sorted by name, as
// the map is.
void add_access_rows(h::keys::CsvReport* csv, const UserRecords& recs, bool apikey) {
  for (const auto& [name, r] : recs) {
    const char* action_name = h_action_to_str(r.h_action);
    const char* errcode = h_errcode_from_enum(r.result);
    csv->row({apikey ? "" : name, apikey ? name : "", r.device, action_name ? action_name : "",
              r.action, errcode ? errcode : "", r.verbiage, r.code, r.ttid,
              std::to_string(r.finish_ts)});
  }
}

}  // namespace

// Each mutex is released before the next is taken, so no lock order arises between them. Calling
// it again starts with empty containers.
void h_records_init() {
  {
    std::lock_guard lk(user_records_mutex);
    user_records = std::make_unique<UserRecords>();
    user_apikey_records = std::make_unique<UserRecords>();
  }
  {
    std::lock_guard lk(ipconn_fail_mutex);
    ipconn_fail = std::make_unique<std::deque<ConnFail>>();
  }
  std::lock_guard lk(ipdev_hist_mutex);
  ipdev_hist = std::make_unique<std::deque<IpDevEvent>>();
}

void h_records_deinit() {
  {
    std::lock_guard lk(user_records_mutex);
    user_records.reset();
    user_apikey_records.reset();
  }
  {
    std::lock_guard lk(ipconn_fail_mutex);
    ipconn_fail.reset();
  }
  std::lock_guard lk(ipdev_hist_mutex);
  ipdev_hist.reset();
}

void h_update_user_record(h_txn_t* txn) {
  if (!txn || skips_record(txn->action) || !txn->credentials) return;
  // Requests made with an API key are filed by key id in their own map, so a key id equal to a
  // user name does not overwrite that user's record.
  const bool apikey = txn->apikey_auth != 0;
  char* name = h_enc_dict_get_direct(txn->credentials.get(), apikey ? "auth_apikey_id" : "username");
  if (!name) return;
  std::string key = name;
  free(name);
  if (key.empty()) return;

  UserRecord rec;
  rec.device = txn->dev_uid;
  rec.action = text(h::dict_value(txn->request, "action"));
  rec.code = text(h::dict_value(txn->response, "code"));
  rec.ttid = txn->ttid;
  rec.verbiage = text(h::dict_value(txn->response, "verbiage"));
  rec.h_action = txn->action;
  rec.result = txn->result;
  rec.finish_ts = k::wall_clock().now();

  std::lock_guard lk(user_records_mutex);
  UserRecords* recs = apikey ? user_apikey_records.get() : user_records.get();
  // Replaces the earlier record whole, so a text missing from this response does not linger from
  // the one before.
  if (recs) (*recs)[key] = std::move(rec);
}

void h_add_conn_fail(const char* addr, uint32_t port, const char* error, bool device_port) {
  // The time is taken before the lock, so with several threads neighbouring entries may be
  // slightly out of time order.
  ConnFail rec{text(addr), port, text(error), device_port, k::wall_clock().now()};
  std::lock_guard lk(ipconn_fail_mutex);
  if (ipconn_fail) append_capped(ipconn_fail.get(), std::move(rec));
}

void h_add_ipdevice_history(const char* addr, uint32_t port, uint32_t dev_type,
                            const char* serial, int event) {
  IpDevEvent rec{text(addr), port, text(serial), dev_type, event, k::wall_clock().now()};
  std::lock_guard lk(ipdev_hist_mutex);
  if (ipdev_hist) append_capped(ipdev_hist.get(), std::move(rec));
}

char* h_sysinfo_access() {
  h::keys::CsvReport csv({"username", "apikey_id", "device", "h_action", "action", "h_errcode",
                          "verbiage", "code", "ttid", "tran_finish_ts"});
  {
    std::lock_guard lk(user_records_mutex);
    if (user_records) add_access_rows(&csv, *user_records, false);
    if (user_apikey_records) add_access_rows(&csv, *user_apikey_records, true);
  }
  return csv.text();
}

char* h_sysinfo_connection_fails() {
  h::keys::CsvReport csv({"ipaddr", "port", "error", "device_port", "ts"});
  {
    std::lock_guard lk(ipconn_fail_mutex);
    // New entries are appended at the back, so walking in reverse lists the newest first.
    if (ipconn_fail)
      for (auto it = ipconn_fail->rbegin(); it != ipconn_fail->rend(); ++it)
        csv.row({it->addr, std::to_string(it->port), it->error, it->device_port ? "yes" : "",
                 std::to_string(it->ts)});
  }
  return csv.text();
}

char* h_sysinfo_ipdev_history() {
  h::keys::CsvReport csv({"ipaddr", "port", "serialnum", "dev_type", "event_type", "ts"});
  {
    std::lock_guard lk(ipdev_hist_mutex);
    if (ipdev_hist)
      for (auto it = ipdev_hist->rbegin(); it != ipdev_hist->rend(); ++it)
        csv.row({it->addr, std::to_string(it->port), it->serial,
                 KD_dev_type_to_str(static_cast<KD_dev_type_t>(it->dev_type)),
                 it->event == 1 ? "connect" : "disconnect", std::to_string(it->ts)});
  }
  return csv.text();
}
