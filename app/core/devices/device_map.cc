// The device map: one record per device uid (and one for the window under the system id), the
// in-use marks, the reap times and the kept handles; device handles and their log files.

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "core/config/settings.h"
#include "core/devices/devices.h"
#include "core/log/logging.h"
#include "core/txn/gui.h"
#include "kbase/fs.h"
#include "kbase/time.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_load.h"
#include "kdevices/kd_log.h"

namespace {

// Keeps one process-wide table, under one mutex, of which transaction holds each device, which
// open handle is kept for it and when that handle becomes due for reaping. The window is tracked
// as one more record, under the system id, so marking it follows the same rules as marking a
// device. Functions copy what they need under the lock and write log lines after releasing it.
// Init must run before the window can be marked, because an empty system id is refused. A cancel
// from the window is posted as a task to the transaction's own event loop.
constexpr int64_t kReapAfterSeconds = 900;
constexpr uint32_t kLogTypeFile = 0x1;

// The record owns its handle and destroys it when the record goes. The implicit copy would copy
// the raw pointer and lead to a double destroy, so work through references or swap whole maps, as
// the code here does.
struct DeviceRecord {
  KD_dev_t* dev = nullptr;
  std::string owner;
  // Zero means that no reap is pending; any other value is a K_time() deadline.
  int64_t reap_time = 0;
  ~DeviceRecord() {
    if (dev) KD_destroy(dev, nullptr, nullptr);
  }
};

std::mutex devices_mutex;
// The transparent comparator lets find() take a string_view, so a lookup by const char* builds no
// temporary std::string.
std::map<std::string, DeviceRecord, std::less<>> devices_tran_map;
std::string system_id;
uint32_t devices_logtype = 0;
std::string devices_logpath;

constexpr h_code_t kLogTypes[] = {{"file", 1}, {"console", 2}, {"buffer", 4}, {nullptr, 0}};

// Called with devices_mutex held.
DeviceRecord& record(const std::string& uid) { return devices_tran_map[uid]; }

// Tries the machine id, then the host name, then "localhost", so the result has text after "SYS:".
// That prefix keeps the window's key apart from the uids of h_get_device_uid, which begin with a
// connection name or "UNK".
std::string read_machine_id() {
  uint8_t* bytes = nullptr;
  size_t len = 0;
  std::string id;
  if (K_fs_file_read_bytes("/etc/machine-id", 256, &bytes, &len) == 0 && bytes) {
    id.assign(reinterpret_cast<const char*>(bytes), len);
    free(bytes);
  }
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  if (id.empty()) {
    char host[HOST_NAME_MAX + 1] = "";
    if (gethostname(host, sizeof host) == 0) id = host;
  }
  if (id.empty()) id = "localhost";
  return "SYS:" + id;
}

// The "device" directory beside the configuration file, created when missing; empty when
// file logging is off or the directory cannot be made.
std::string log_directory(uint32_t logtype) {
  // Tested first so that no directory is created while file logging is off.
  if (!(logtype & kLogTypeFile)) return {};
  const char* ini = h_settings_ini_filename();
  if (!ini || !*ini) return {};
  std::string out;
  char* dir = K_fs_path_dirname(ini);
  char* joined = dir ? K_fs_path_join(dir, "device") : nullptr;
  char* norm = joined ? K_fs_path_norm(joined) : nullptr;
  // An existing directory is taken as it is; mode 0700 applies only to one created here. On
  // failure out stays empty, which h_devices_enable_logging reads as no log file.
  if (norm && (K_fs_exists(norm) || K_fs_mkdirs(norm, 0700) == 0)) out = norm;
  free(norm);
  free(joined);
  free(dir);
  return out;
}

// The window's cancel, carried from the window's thread to the transaction's loop.
struct GuiCancel {
  h_txn_t* txn;  // referenced until the task has run
  int32_t state;
};

// Any event type other than K_EVENT_OTHER skips the cancel but still drops the reference and frees
// the carrier, so neither leaks.
void gui_do_cancel(K_event_loop_t*, int event_type, K_io_t*, void* arg) {
  auto* c = static_cast<GuiCancel*>(arg);
  if (event_type == K_EVENT_OTHER) h_txn_set_txn_canceled(c->txn, c->state, false);
  h_txn_unref(c->txn);
  delete c;
}

}  // namespace

void h_devices_init() {
  std::string id = read_machine_id();
  // The settings, the machine id and the log directory are read before the lock is taken, so no
  // file access happens while other threads wait for the map.
  const uint32_t logtype = static_cast<uint32_t>(
      h_parse_generic_flags(h_settings_get_str(H_SETTINGS_LOGGING_DEVICE, ""), kLogTypes));
  std::string logpath = log_directory(logtype);
  // Handles left by an earlier run are destroyed after the lock is released.
  std::map<std::string, DeviceRecord, std::less<>> gone;
  // Declared after gone on purpose: locals are destroyed in reverse order, so the mutex is
  // released before the old handles go.
  std::lock_guard g(devices_mutex);
  gone.swap(devices_tran_map);
  system_id = std::move(id);
  devices_logtype = logtype;
  devices_logpath = std::move(logpath);
}

// The inner scope ends the lock before gone is destroyed, so closing handles does not hold up the
// map. Afterwards the system id is empty and h_devices_inuse_mark_gui returns false until the next
// init.
void h_devices_deinit() {
  std::map<std::string, DeviceRecord, std::less<>> gone;
  {
    std::lock_guard g(devices_mutex);
    gone.swap(devices_tran_map);
    system_id.clear();
    devices_logpath.clear();
    devices_logtype = 0;
  }
}

// Returns the map's own text, which init and deinit replace; callers in this file copy it into a
// std::string at once.
const char* h_devices_system_id() {
  std::lock_guard g(devices_mutex);
  return system_id.c_str();
}

KD_dev_t* h_device_create(KD_conn_type_t conn_type, KD_dev_type_t dev_type, const char* path) {
  // A serial location must name a port: a client could otherwise have any file opened and
  // configured as one.
  std::error_code ec;
  // The error_code overload returns false instead of throwing when the path cannot be examined. A
  // null path becomes "" and is refused too. Other connection types skip this test.
  if (conn_type == KD_CONN_SERIAL && !std::filesystem::is_character_file(path ? path : "", ec))
    return nullptr;
  KD_load_t* load = KD_load_create();
  KD_load_set_emvfield(load, "", KD_LOAD_FIELD_LOADID, H_DEFAULT_LOADID, false);
  const uint32_t quirks =
      h_devices_serial_quirks(h_settings_get_str(H_SETTINGS_HALVANI_SERIALQUIRKS, ""));
  KD_dev_t* dev = KD_create(conn_type, dev_type, path ? path : "", load, quirks);
  KD_load_destroy(load);
  return dev;
}

// A free device is taken, a repeated mark by the same h_id succeeds again, and any other holder
// makes it return false. With "A" holding the device, a mark by "A" gives true and one by "B"
// gives false. quiet silences only the refusal message.
bool h_devices_inuse_mark(const char* uid, const char* h_id, bool quiet) {
  if (!uid || !*uid || !h_id || !*h_id) return false;
  enum { kMarked, kRemarked, kHeld } outcome;
  std::string holder;
  {
    std::lock_guard g(devices_mutex);
    DeviceRecord& r = record(uid);
    if (r.owner.empty()) {
      r.owner = h_id;
      // A new holder cancels a pending reap, which would otherwise fall due while the device is in
      // use.
      r.reap_time = 0;
      outcome = kMarked;
    } else if (r.owner == h_id) {
      outcome = kRemarked;
    } else {
      holder = r.owner;
      outcome = kHeld;
    }
  }
  if (outcome == kMarked)
    h_logging_log(H_LOG_INFO, 0, H_LOGID_NONE, "[H_ID %s] Marking device '%s' in use", h_id, uid);
  else if (outcome == kRemarked)
    h_logging_log(H_LOG_INFO, 0, H_LOGID_NONE, "[H_ID %s] Remarking device '%s' in use", h_id, uid);
  else if (!quiet)
    h_logging_log(H_LOG_INFO, 0, H_LOGID_NONE,
                  "[H_ID %s] Cannot mark device '%s' as in use because it is already in use by "
                  "'%s'",
                  h_id, uid, holder.c_str());
  return outcome != kHeld;
}

// Clears the mark whoever holds it, so the caller must know that the device is its own. The handle
// stays in the record for a later request.
void h_devices_inuse_unmark(const char* uid) {
  if (!uid || !*uid) return;
  std::string old;
  {
    std::lock_guard g(devices_mutex);
    DeviceRecord& r = record(uid);
    old.swap(r.owner);
    r.reap_time = 0;
  }
  h_logging_log(H_LOG_INFO, 0, H_LOGID_NONE, "[H_ID %s] Marking device '%s' NOT in use ",
                old.c_str(), uid);
}

// Fails when the system id is empty or the transaction has no h_id; an empty owner means free, so
// an empty id could not hold the window.
bool h_devices_inuse_mark_gui(h_txn_t* txn) {
  const std::string sid = h_devices_system_id();
  if (sid.empty() || !txn || txn->h_id.empty()) return false;
  bool marked = false, remarked = false;
  std::string holder;
  {
    std::lock_guard g(devices_mutex);
    DeviceRecord& r = record(sid);
    if (r.owner.empty()) {
      r.owner = txn->h_id;
      marked = true;
    } else if (r.owner == txn->h_id) {
      remarked = true;
    } else {
      holder = r.owner;
    }
  }
  const char* id = txn->h_id.c_str();
  // Only a new mark installs the callback, since a repeated one finds it already in place. The
  // call comes after the map's lock is released, which keeps that lock a leaf.
  if (marked) {
    // The window contract holds a reference on txn while the callback is installed.
    h_gui_set_cancel_cb(h_devices_gui_canceled, txn);
    h_logging_log(H_LOG_INFO, 0, H_LOGID_NONE, "[H_ID %s] Marking GUI in use", id);
  } else if (remarked) {
    h_logging_log(H_LOG_INFO, 0, H_LOGID_NONE, "[H_ID %s] Remarking GUI in use", id);
  } else {
    h_logging_log(H_LOG_INFO, 0, H_LOGID_NONE,
                  "[H_ID %s] Cannot mark GUI as in use because it is already in use by '%s'", id,
                  holder.c_str());
  }
  return marked || remarked;
}

void h_devices_inuse_unmark_gui() {
  const std::string sid = h_devices_system_id();
  std::string old;
  {
    std::lock_guard g(devices_mutex);
    // The swap frees the window and saves the former holder's id for the log line below.
    old.swap(record(sid).owner);
  }
  h_gui_set_cancel_cb(nullptr, nullptr);
  h_logging_log(H_LOG_INFO, 0, H_LOGID_NONE, "[H_ID %s] Marking GUI NOT in use ", old.c_str());
}

void h_devices_gui_canceled(h_gui_cancel_reason_t reason, void* arg) {
  // Runs on the window's thread: only the loop's task touches the transaction's state. The
  // window contract keeps txn alive during the call; the task holds a reference of its own, and
  // the cancel does nothing once the transaction was torn down.
  auto* txn = static_cast<h_txn_t*>(arg);
  if (!txn) return;
  // Taken before the task is queued, because the loop may run gui_do_cancel before this function
  // returns.
  h_txn_ref(txn);
  auto* c = new GuiCancel{txn, reason == H_GUI_CANCEL_TIMEOUT ? H_TXN_TIMEDOUT : H_TXN_CANCELED};
  // Without a loop or a queued task gui_do_cancel will not run, so its reference and carrier are
  // released here instead.
  if (!txn->el || !K_event_task_add(txn->el, gui_do_cancel, c)) {
    h_txn_unref(txn);
    delete c;
  }
}

// Looks up with find, so asking about an unknown uid adds no record. The record keeps ownership;
// the caller must not destroy the handle while it is still stored.
KD_dev_t* h_devices_get_device(h_txn_t* txn) {
  if (!txn || txn->dev_uid.empty()) return nullptr;
  std::lock_guard g(devices_mutex);
  auto it = devices_tran_map.find(txn->dev_uid);
  return it == devices_tran_map.end() ? nullptr : it->second.dev;
}

void h_devices_set_device(h_txn_t* txn, KD_dev_t* dev) {
  if (!txn || txn->dev_uid.empty()) return;
  std::lock_guard g(devices_mutex);
  // The record owns dev from here on. Storing null detaches the handle, so the record's destructor
  // leaves it alone.
  record(txn->dev_uid).dev = dev;
}

const char* h_devices_get_tran_uid(const char* uid) {
  if (!uid || !*uid) return nullptr;
  std::lock_guard g(devices_mutex);
  auto it = devices_tran_map.find(std::string_view(uid));
  if (it == devices_tran_map.end() || it->second.owner.empty()) return nullptr;
  return it->second.owner.c_str();
}

std::string h_devices_holder(const char* uid) {
  if (!uid || !*uid) return {};
  std::lock_guard g(devices_mutex);
  auto it = devices_tran_map.find(std::string_view(uid));
  return it == devices_tran_map.end() ? std::string() : it->second.owner;
}

// Each call pushes the deadline to 900 seconds from now: at K_time() 1000 it becomes 1900, and
// reap_due first reports it at 1900.
void h_devices_update_reap_time(const char* uid) {
  if (!uid || !*uid) return;
  const int64_t when = K_time() + kReapAfterSeconds;
  {
    std::lock_guard g(devices_mutex);
    record(uid).reap_time = when;
  }
  h_logging_log(H_LOG_INFO, 0, H_LOGID_NONE, "Setting reap time for device '%s' to '%lld'", uid,
                static_cast<long long>(when));
}

void h_devices_clear_reap_time(const char* uid) {
  if (!uid || !*uid) return;
  std::lock_guard g(devices_mutex);
  // Uses find rather than record(), so clearing an unknown uid does not create an entry.
  auto it = devices_tran_map.find(std::string_view(uid));
  if (it != devices_tran_map.end()) it->second.reap_time = 0;
}

int64_t h_devices_get_reap_time(const char* uid) {
  if (!uid || !*uid) return 0;
  std::lock_guard g(devices_mutex);
  auto it = devices_tran_map.find(std::string_view(uid));
  return it == devices_tran_map.end() ? 0 : it->second.reap_time;
}

bool h_devices_is_buffer_logging() { return false; }

void h_devices_enable_logging(h_txn_t* txn) {
  std::string dir;
  {
    std::lock_guard g(devices_mutex);
    if (!(devices_logtype & kLogTypeFile)) return;
    dir = devices_logpath;
  }
  if (dir.empty() || !txn || !txn->dev) return;
  char addr[32];
  snprintf(addr, sizeof addr, "%p", static_cast<void*>(txn->dev));
  // Time and handle address together keep apart the logs of two handles opened in the same second.
  std::string name = std::to_string(K_time()) + "_" + txn->dev_uid + "_" + addr + ".log";
  std::string clean;
  // Dropping these characters keeps the uid from adding directories to the path:
  // "SER:/dev/ttyUSB0:x" becomes "SERdevttyUSB0x".
  for (char c : name)
    if (!strchr("<>:\"/\\|?*", c)) clean += c;
  char* path = K_fs_path_join(dir.c_str(), clean.c_str());
  if (path) KD_dev_logging_enable_file(txn->dev, path, 0x1 | 0x2 | 0x4 | 0x8);
  free(path);
}

namespace h::devices {

void release(h_txn_t* txn) { h_devices_inuse_unmark(txn->dev_uid.c_str()); }

// Reports a due reap once, since the deadline is cleared as it is reported. force skips the wait
// but still needs a pending deadline.
bool reap_due(h_txn_t* txn, bool force, uint64_t* dev_log_id) {
  if (txn->dev_uid.empty()) return false;
  std::lock_guard g(devices_mutex);
  auto it = devices_tran_map.find(txn->dev_uid);
  if (it == devices_tran_map.end() || it->second.reap_time == 0) return false;
  if (!force && it->second.reap_time > K_time()) return false;
  it->second.reap_time = 0;
  // Passes out the handle's address as a number for log lines; it gives no ownership and is 0 when
  // no handle is kept.
  if (dev_log_id) *dev_log_id = reinterpret_cast<uintptr_t>(it->second.dev);
  return true;
}

void release_gui(h_txn_t*) { h_devices_inuse_unmark_gui(); }

}  // namespace h::devices
