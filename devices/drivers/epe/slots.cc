// The EPE family's entry: the private record, the slots, and what every operation slot does
// before its flow (checks, clears, parking) as one table; the pole display's timers.

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "core/conn/connection.h"
#include "core/ops/op.h"
#include "drivers/epe/driver.h"
#include "drivers/epe/http.h"
#include "drivers/epe/replies.h"
#include "kbase/ascii.hpp"
#include "kbase/buf.h"
#include "kbase/store.h"
#include "kdevices/kd_log.h"
#include "kdevices/tar.h"

namespace kd::epe {

KD_INTERNAL bool install_messaging(KD_dev_t* dev);

namespace {

// Checks, run in this order: N no record, B busy (a payment runs), A no payment runs.
enum Check : uint8_t { kN = 1, kB = 2, kA = 4 };
enum class Level : uint8_t { kNone, kOp, kAll };

enum class Op : uint8_t {
  kOpen,
  kOpenIpclient,
  kOpenReboot,
  kHeartbeat,
  kClose,
  kReboot,
  kPaymentStart,
  kComplete,
  kKeyed,
  kPin,
  kSignature,
  kInput,
  kCardclass,
  kSelectAmount,
  kSelectList,
  kConfirm,
  kDisplayString,
  kUploadFile,
  kPrint,
  kInfo,
  kSetDatetime,
  kLoad,
  kGetCredentials,
  kResetState,
  kCount
};

struct OpRow {
  const char* name;
  uint8_t checks;
  Level clears;
  K_state_machine_t* (*flow)();  // null: not built here (FUNCNOTSUPPORTED after the checks)
};

// clang-format off
constexpr OpRow kOpRows[] = {
  /* kOpen */           {"open",             kN,      Level::kAll,  flow_open},
  /* kOpenIpclient */   {"open_ipclient",    kN,      Level::kAll,  flow_open_ipclient},
  /* kOpenReboot */     {"open_reboot",      kN,      Level::kNone, flow_open_reboot},
  /* kHeartbeat */      {"heartbeat",        kN,      Level::kAll,  flow_heartbeat},
  /* kClose */          {"close",            kN,      Level::kOp,   flow_reset},
  /* kReboot */         {"reboot",           kN,      Level::kAll,  flow_reboot},
  /* kPaymentStart */   {"payment_start",    kN,      Level::kAll,  flow_payment_start},
  /* kComplete */       {"payment_complete", kN | kA, Level::kOp,   flow_payment_complete},
  /* kKeyed */          {"keyed",            kN,      Level::kAll,  flow_payment_start},
  /* kPin */          {"pin",              kN | kB, Level::kAll,  flow_pin},
  /* kSignature */     {"signature",        kN,      Level::kAll,  flow_signature},
  /* kInput */          {"input",            kN | kB, Level::kAll,  flow_input},
  /* kCardclass */      {"cardclass",        kN | kB, Level::kAll,  flow_cardclass},
  /* kSelectAmount */   {"select_amount",    kN | kB, Level::kAll,  flow_select_amount},
  /* kSelectList */     {"select_list",      kN | kB, Level::kAll,  flow_select_list},
  /* kConfirm */        {"confirm",          kN | kB, Level::kAll,  flow_confirm},
  /* kDisplayString */  {"display_string",   kN | kB, Level::kOp,   flow_display_msg},
  /* kUploadFile */     {"upload_file",      kN | kB, Level::kOp,   flow_upload_file},
  /* kPrint */          {"print",            kN | kB, Level::kAll,  flow_print},
  /* kInfo */           {"info",             kN,      Level::kNone, flow_reset},
  /* kSetDatetime */    {"set_datetime",     kN | kB, Level::kAll,  flow_set_datetime},
  /* kLoad */           {"load",             kN,      Level::kOp,   flow_load},
  /* kGetCredentials */ {"get_credentials",  kN | kB, Level::kAll,  flow_get_credentials},
  /* kResetState */     {"reset_state",      kN,      Level::kOp,   flow_reset},
};
// clang-format on
static_assert(sizeof(kOpRows) / sizeof(kOpRows[0]) == static_cast<size_t>(Op::kCount));

constexpr int64_t kShowPoleRetryMs = 10;

KD_result_t check(KD_dev_t* dev, uint8_t checks) {
  if (dev == nullptr) return KD_RESULT_INVALIDUSE;
  if ((checks & kN) && data(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  if ((checks & kB) && get_bool(dev, kPaymentActive)) return KD_RESULT_CANNOTRUN;
  if ((checks & kA) && !get_bool(dev, kPaymentActive)) return KD_RESULT_CANNOTRUN;
  return KD_RESULT_SUCCESS;
}

// An operation slot: its checks; FUNCNOTSUPPORTED for a flow not built here; its clear; then
// `park` stores the arguments (or refuses, after the clear); then the flow, or the one `park`
// chose into *chosen.
using FlowFn = K_state_machine_t* (*)();
template <class Park>
KD_result_t start(KD_dev_t* dev, Op op, Park park, const FlowFn* chosen = nullptr) {
  const OpRow& row = kOpRows[static_cast<size_t>(op)];
  if (KD_result_t r = check(dev, row.checks); r != KD_RESULT_SUCCESS) return r;
  if (row.flow == nullptr) return KD_RESULT_FUNCNOTSUPPORTED;
  if (row.clears != Level::kNone) clear_state(dev, row.clears == Level::kAll);
  if (KD_result_t r = park(dev); r != KD_RESULT_SUCCESS) return r;
  K_state_machine_t* sm = (chosen != nullptr && *chosen != nullptr ? *chosen : row.flow)();
  if (sm == nullptr) return KD_RESULT_GENERICFAIL;
  dev->sm = sm;
  return KD_RESULT_SUCCESS;
}
KD_result_t start(KD_dev_t* dev, Op op) {
  return start(dev, op, [](KD_dev_t*) -> KD_result_t { return KD_RESULT_SUCCESS; });
}

// The result of a slot without a flow.
KD_result_t answer(KD_dev_t* dev, const char* key, const char* value) {
  K_hash_dict_insert(result_dict(dev), key, value);
  dev->result_code = KD_RESULT_SUCCESS;
  return KD_RESULT_SUCCESS;
}

// ---- Timers ----

void on_overall_timer(K_event_loop_t*, int, K_io_t*, void* arg) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  KD_epe_data_t* d = data(dev);
  if (d == nullptr) return;
  K_event_timer_stop(d->overall_timer);
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "TIME OUT!");
  if (dev->result_code <= KD_RESULT_SUCCESS) dev->result_code = KD_RESULT_TIMEOUT;
  if (dev->disconnect_expected) {
    KD_call_done_cb(dev);
    return;
  }
  KD_cancel_sm(dev);
  if (dev->result != nullptr && !K_hash_dict_exists(dev->result, "error")) {
    K_hash_dict_insert(dev->result, "error", "timeout");
  }
}

// The pole timers send beside a running operation: a failure of their send (the answer to an
// earlier request) must not become that operation's result.
class KeepResult {
 public:
  explicit KeepResult(KD_dev_t* dev) : dev_(dev), code_(dev->result_code) {
    const char* e = dev->result != nullptr ? K_hash_dict_get(dev->result, "error") : nullptr;
    had_error_ = e != nullptr;
    if (had_error_) error_ = e;
  }
  ~KeepResult() {
    dev_->result_code = code_;
    if (dev_->result == nullptr) return;
    if (had_error_) {
      K_hash_dict_insert(dev_->result, "error", error_.c_str());
    } else {
      K_hash_dict_remove(dev_->result, "error");
    }
  }
  KeepResult(const KeepResult&) = delete;
  KeepResult& operator=(const KeepResult&) = delete;

 private:
  KD_dev_t* dev_;
  KD_result_t code_;
  bool had_error_ = false;
  std::string error_;
};

void on_update_pole(K_event_loop_t*, int, K_io_t*, void* arg) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  KD_epe_data_t* d = data(dev);
  if (d == nullptr) return;
  if (get_bool(dev, kRemoveRequested)) {
    remove(dev, kPolePending);
    return;
  }
  if (!get_bool(dev, kPaymentStepSeen)) {
    set_bool(dev, kPolePending, true);
    return;
  }
  const char* pole = get_str(dev, kPoleText);
  const char* msg = get_str(dev, kMessage);
  const Pairs vars = pole_variables(pole != nullptr ? pole : "", msg != nullptr ? msg : "");
  // Never the step timer: a pole update must not move a running operation's deadline.
  {
    KeepResult keep(dev);
    (void)send_post(dev, "variable/set", vars, {}, 0, "set vars");
  }
  if (!get_bool(dev, kPolePageShown) && can_pretty_pole(d->pinpad)) {
    K_event_timer_start(d->show_pole_timer, kShowPoleRetryMs);
  }
}

void on_show_pole(K_event_loop_t*, int, K_io_t*, void* arg) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  KD_epe_data_t* d = data(dev);
  if (d == nullptr || !dev->is_open) return;  // no answer is owed on a closed connection
  K_state_machine_status_t st;
  {
    KeepResult keep(dev);
    st = send_get(dev, "page/show", {{"path", kPolePage}}, 0, "display msg");
  }
  if (st == K_STATE_MACHINE_NEXT) {
    set_bool(dev, kPolePageShown, true);
  } else {
    K_event_timer_start(d->show_pole_timer, kShowPoleRetryMs);
  }
}

void remove_timers(KD_epe_data_t* d) {
  for (K_event_timer_t** t : {&d->overall_timer, &d->update_pole_timer, &d->show_pole_timer}) {
    if (*t != nullptr) K_event_timer_remove(*t);
    *t = nullptr;
  }
}

// ---- Slots without an operation ----

uint32_t caps_slot(KD_dev_t* dev) {
  const KD_epe_data_t* d = dev != nullptr ? data(dev) : nullptr;
  return d != nullptr ? caps(d->model) : 0;
}

void connected_slot(K_event_loop_t* el, KD_dev_t* dev) {
  if (dev != nullptr) reinit_timers(dev, el);
}

void destroy_slot(KD_dev_t* dev) {
  KD_epe_data_t* d = data(dev);
  if (d == nullptr) return;
  remove_timers(d);
  K_hash_dict_destroy(d->headers);
  delete d;
  dev->drv = nullptr;
}

// The header set of every request: "Host" names the terminal as the connection reaches it.
void make_headers(KD_epe_data_t* d, const std::string& host, int port) {
  K_hash_dict_destroy(d->headers);
  d->headers = K_hash_dict_create(4, K_HASH_DICT_NOCASE);
  K_hash_dict_insert(d->headers, "Connection", "Keep-Alive");
  K_hash_dict_insert(d->headers, "Accept-Encoding", "identity");
  char text[320];
  std::snprintf(text, sizeof text, "%s:%d", host.empty() ? "localhost" : host.c_str(),
                port == 0 ? 80 : port);
  K_hash_dict_insert(d->headers, "Host", text);
}

void setup_io_slot(KD_dev_t* dev, K_io_t* io) {
  if (dev == nullptr || io == nullptr) return;
  KD_epe_data_t* d = data(dev);
  if (d == nullptr) return;
  std::string host;
  int port = 0;
  if (!parse_ip_location(dev->location, &host, &port).ok()) {
    host.clear();
    port = 0;
  }
  make_headers(d, host, port);
  bool added = true;
  switch (dev->conn_type) {
    case KD_CONN_BLE:
    case KD_CONN_BLESRV:
      added = add_ble_layer(io);
      break;
    case KD_CONN_IP:
    case KD_CONN_TLS:
      added = add_persistent_layer(io, dev);
      break;
    default:
      break;
  }
  if (!added) KD_dev_log(dev, KD_LOGLEVEL_ERROR, "The EPE io layer could not be added");
}

void setup_io_ipclient_slot(KD_dev_t* dev, K_io_t* io) {
  if (dev == nullptr || io == nullptr) return;
  if (!add_mux_layer(io)) KD_dev_log(dev, KD_LOGLEVEL_ERROR, "The EPEMUX layer could not be added");
}

KD_result_t update_pole_slot(KD_dev_t* dev, const char* text) {
  if (dev == nullptr) return KD_RESULT_INVALIDUSE;
  KD_epe_data_t* d = data(dev);
  if (d == nullptr) return KD_RESULT_INVALIDUSE;
  set_bool(dev, kPoleActive, true);
  if (text == nullptr || text[0] == '\0') {
    remove(dev, kPoleText);
    remove(dev, kMessage);
    remove(dev, kPoleActive);
  } else {
    const char* old = get_str(dev, kPoleText);
    const std::string joined = old != nullptr ? std::string(old) + "\n" + text : std::string(text);
    set_str(dev, kPoleText, trim_lines_max(joined).c_str());
  }
  if (d->update_pole_timer != nullptr) K_event_timer_start(d->update_pole_timer, 0);
  return KD_RESULT_SUCCESS;
}

KD_result_t info_slot(KD_dev_t* dev) {
  return start(dev, Op::kInfo, [](KD_dev_t* d) -> KD_result_t {
    kd::result_from_info(d);
    return KD_RESULT_SUCCESS;
  });
}

KD_result_t payment_start_slot(KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount,
                               bool quick_remove, KD_interface_t interfaces, int64_t timeout_ms) {
  return start(dev, Op::kPaymentStart, [&](KD_dev_t* d) -> KD_result_t {
    set_uint(d, kTrantype, trantype);
    set_uint(d, kAmount, amount);
    set_bool(d, kQuickRemove, quick_remove);
    set_uint(d, kInterfaces, interfaces);
    if (timeout_ms >= 0) K_store_set_int(d->state, kTimeoutMs, timeout_ms);
    return KD_RESULT_SUCCESS;
  });
}

KD_result_t open_reboot_slot(KD_dev_t* dev) {
  return start(dev, Op::kOpenReboot, [](KD_dev_t* d) -> KD_result_t {
    data(d)->request_in_flight = 0;
    return KD_RESULT_SUCCESS;
  });
}

KD_result_t loas_slot(KD_dev_t* dev) {
  if (check(dev, kN) != KD_RESULT_SUCCESS) return KD_RESULT_INVALIDUSE;
  return answer(dev, "loa", kLoas);
}

KD_result_t get_loadid_slot(KD_dev_t* dev) {
  if (check(dev, kN) != KD_RESULT_SUCCESS) return KD_RESULT_INVALIDUSE;
  const char* id = dev->info != nullptr ? K_hash_dict_get(dev->info, "loadid") : nullptr;
  return answer(dev, "loadid", id != nullptr ? id : "");
}

void op_done_slot(KD_dev_t* dev, int) {
  if (dev != nullptr && data(dev) != nullptr) clear_state(dev, false);
}

// ---- Operation slots whose flows are not built here: their checks first ----

// The prompt row of each input type (1 phone, 2 invoice, 3 zip, 4 amount, 5 cashback).
constexpr uint64_t kInputPrompt[] = {0, 1, 2, 3, 7, 6};

KD_result_t input_slot(KD_dev_t* dev, KD_inputtype_t type) {
  return start(dev, Op::kInput, [&](KD_dev_t* d) -> KD_result_t {
    if (type < 1 || type > 5) {
      KD_dev_log(d, KD_LOGLEVEL_PARAMS, "Invalid input type");
      return KD_RESULT_INVALIDUSE;
    }
    set_uint(d, kPrompt, kInputPrompt[type]);
    return KD_RESULT_SUCCESS;
  });
}

KD_result_t pin_slot(KD_dev_t* dev, const char*, KD_pin_type_t type) {
  if (KD_result_t r = check(dev, kN | kB); r != KD_RESULT_SUCCESS) return r;
  if (type != 1) return KD_RESULT_FUNCNOTSUPPORTED;
  return start(dev, Op::kPin);
}

void slot_free_str_list(void* p) { K_str_list_destroy(static_cast<K_str_list_t*>(p)); }
void slot_free_u64_list(void* p) { K_u64_list_destroy(static_cast<K_u64_list_t*>(p)); }

KD_result_t select_amount_slot(KD_dev_t* dev, KD_amount_type_t type, KD_trantype_t trantype,
                               uint64_t amount, const K_u64_list_t* amounts, bool allow_other) {
  return start(dev, Op::kSelectAmount, [&](KD_dev_t* d) -> KD_result_t {
    if (K_u64_list_count(amounts) == 0 && !allow_other) {
      KD_dev_log(d, KD_LOGLEVEL_PARAMS, "Merchant does not support amount entry");
      return KD_RESULT_INVALIDUSE;
    }
    set_uint(d, kTrantype, trantype);
    set_uint(d, kAmount, amount);
    set_uint(d, kAmountType, type);
    set_bool(d, kAllowOther, allow_other);
    K_u64_list_t* copy = K_u64_list_create(0);
    for (size_t i = 0; i < K_u64_list_count(amounts); ++i) {
      uint64_t v = 0;
      if (K_u64_list_get_nth(amounts, i, &v)) K_u64_list_append(copy, v);
    }
    K_store_set_ptr(d->state, kMenuValues, copy, slot_free_u64_list);
    return KD_RESULT_SUCCESS;
  });
}

KD_result_t select_list_slot(KD_dev_t* dev, const char* title, const K_str_list_t* items) {
  return start(dev, Op::kSelectList, [&](KD_dev_t* d) -> KD_result_t {
    set_str(d, kMenuTitle, title != nullptr ? title : "");
    K_str_list_t* copy = K_str_list_create(0);
    for (size_t i = 0; i < K_str_list_count(items); ++i) {
      const char* item = K_str_list_get_nth(items, i);
      K_str_list_append(copy, item != nullptr ? item : "");
    }
    K_store_set_ptr(d->state, kMenuItems, copy, slot_free_str_list);
    return KD_RESULT_SUCCESS;
  });
}

KD_result_t confirm_slot(KD_dev_t* dev, const char* message, const char*, KD_trantype_t trantype,
                         uint64_t amount) {
  if (dev == nullptr || message == nullptr || message[0] == '\0') return KD_RESULT_INVALIDUSE;
  return start(dev, Op::kConfirm, [&](KD_dev_t* d) -> KD_result_t {
    set_uint(d, kTrantype, trantype);
    set_uint(d, kAmount, amount);
    set_str(d, kMessage, message);
    return KD_RESULT_SUCCESS;
  });
}

void slot_free_buf(void* p) { K_buf_destroy(static_cast<K_buf_t*>(p)); }
void slot_free_tar(void* p) { K_tar_destroy(static_cast<K_tar_t*>(p)); }

// A name the terminal takes: no control character, no ".." step; `base` also no folder.
bool fit_name(std::string_view name, bool base) {
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  if (base) return safe_file_name(name);
  size_t at = 0;
  while (at <= name.size()) {
    size_t end = name.find_first_of("/\\", at);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(at, end - at) == "..") return false;
    at = end + 1;
  }
  return true;
}

// Reads the archive's records until one answers other than a record; *at is then the offset
// of the header that ended the reading.
int load_records(K_tar_t* tar, const uint8_t* bytes, size_t len, size_t* at) {
  for (;;) {
    size_t used = len - *at;
    const int r = K_tar_load_record(tar, bytes + *at, &used);
    if (r != K_TAR_RECORD) return r;
    *at += used;
  }
}

// The path a tar header names (its ustar prefix, "/", its name); "" for a short header.
std::string header_path(const uint8_t* h, size_t len) {
  constexpr size_t kHeader = 512;
  if (len < kHeader) return {};
  auto field = [h](size_t at, size_t n) {
    const char* p = reinterpret_cast<const char*>(h + at);
    return std::string(p, strnlen(p, n));
  };
  std::string path = field(0, 100);
  if (std::memcmp(h + 257, "ustar", 5) == 0 && h[345] != 0) path = field(345, 155) + "/" + path;
  return path;
}

// Whether every regular record of the archive has a name the terminal takes (whitelist files
// go into one folder by their base name).
bool fit_records(const K_tar_t* tar) {
  for (size_t i = 0; i < K_tar_num_records(tar); ++i) {
    const char t = K_tar_get_record_type(tar, i);
    if (t != '0' && t != '7') continue;
    const char* name = K_tar_get_record_name(tar, i);
    const std::string_view n = name != nullptr ? name : "";
    if (!fit_name(n, k::istarts_with(n, "WhiteList.xml") || n.find("WhiteList.xml") != n.npos)) {
      return false;
    }
  }
  return true;
}

// A package unless the archive's regular files are one or two whitelist files.
bool is_package(const K_tar_t* tar) {
  size_t whitelists = 0;
  for (size_t i = 0; i < K_tar_num_records(tar); ++i) {
    const char t = K_tar_get_record_type(tar, i);
    if (t != '0' && t != '7') continue;
    const char* name = K_tar_get_record_name(tar, i);
    if (name == nullptr || !k::istarts_with(name, "WhiteList.xml")) return true;
    ++whitelists;
  }
  return whitelists != 1 && whitelists != 2;
}

// The terminal path of a plain file: the driver's folder, three names in their own spelling,
// and the whitelist files always in the new layout's folder.
std::string upload_path(const KD_epe_data_t& d, const std::string& name) {
  constexpr const char* kSpelled[] = {"Welcome.png", "WhiteList.xml", "WhiteList.xml.sig"};
  std::string file = name;
  for (const char* s : kSpelled) {
    if (k::iequals(name, s)) file = s;
  }
  const bool whitelist = file == "WhiteList.xml" || file == "WhiteList.xml.sig";
  return files_dir(d.new_layout || whitelist, d.model) + file;
}

// Names from the host name no other folder of the terminal.
KD_result_t upload_file_slot(KD_dev_t* dev, const uint8_t* bytes, size_t len, const char* name) {
  if (dev == nullptr || name == nullptr || name[0] == '\0' || (bytes == nullptr && len != 0) ||
      !safe_file_name(name)) {
    return KD_RESULT_INVALIDUSE;
  }
  FlowFn flow = nullptr;
  return start(
      dev, Op::kUploadFile,
      [&](KD_dev_t* d) -> KD_result_t {
        const std::string n = name;
        if (ends_with_nocase(n, ".tar")) {
          K_tar_t* tar = K_tar_create();
          size_t at = 0;
          const int r = load_records(tar, bytes, len, &at);
          if (r != K_TAR_END) {
            KD_dev_log(d, KD_LOGLEVEL_DEBUG, "error reading tar file: %d", r);
            K_tar_destroy(tar);
            // The reader refuses a record whose path is absolute or climbs out of its folder.
            const std::string refused = header_path(bytes + at, len - at);
            if (r == K_TAR_BAD_RECORD && (refused.starts_with('/') || !fit_name(refused, false))) {
              log_error(d, KD_RESULT_PARAMNOTSUPPORTED, "Invalid file name");
            }
            return KD_RESULT_PARAMNOTSUPPORTED;
          }
          if (!fit_records(tar)) {
            K_tar_destroy(tar);
            log_error(d, KD_RESULT_PARAMNOTSUPPORTED, "Invalid file name");
            return KD_RESULT_PARAMNOTSUPPORTED;
          }
          const bool package = is_package(tar);
          if (package) {
            KD_dev_log(d, KD_LOGLEVEL_DEBUG, "Uploading package %s", n.c_str());
          } else {
            KD_dev_log(d, KD_LOGLEVEL_DEBUG, "Uploading white list");
          }
          set_str(d, kFilePath, n.c_str());
          K_store_set_ptr(d->state, kTar, tar, slot_free_tar);
          flow = package ? flow_upload_package : flow_upload_whitelist;
          return KD_RESULT_SUCCESS;
        }
        if (!fit_name(n, true)) {
          log_error(d, KD_RESULT_PARAMNOTSUPPORTED, "Invalid file name");
          return KD_RESULT_PARAMNOTSUPPORTED;
        }
        const std::string path = upload_path(*data(d), n);
        K_buf_t* copy = K_buf_create(len);
        K_buf_add(copy, bytes, bytes != nullptr ? len : 0);
        set_str(d, kFilePath, path.c_str());
        K_store_set_ptr(d->state, kFileData, copy, slot_free_buf);
        set_uint(d, kFileLen, len);
        KD_dev_log(d, KD_LOGLEVEL_DEBUG, "Uploading file %s", path.c_str());
        return KD_RESULT_SUCCESS;
      },
      &flow);
}

// The bytes become a text: it ends at the first zero byte.
KD_result_t print_slot(KD_dev_t* dev, const uint8_t* bytes, size_t len) {
  if (dev == nullptr || (bytes == nullptr && len != 0)) return KD_RESULT_INVALIDUSE;
  return start(dev, Op::kPrint, [&](KD_dev_t* d) -> KD_result_t {
    const auto* chars = reinterpret_cast<const char*>(bytes);
    const std::string text(chars != nullptr ? chars : "",
                           chars != nullptr ? strnlen(chars, len) : 0);
    if (text.empty()) {
      KD_dev_log(d, KD_LOGLEVEL_PARAMS, "No text to print");
      return KD_RESULT_CANNOTRUN;
    }
    set_str(d, kPrintText, text.c_str());
    set_uint(d, kPrintLen, text.size());
    return KD_RESULT_SUCCESS;
  });
}

KD_result_t display_string_slot(KD_dev_t* dev, const char* text) {
  return start(dev, Op::kDisplayString, [&](KD_dev_t* d) -> KD_result_t {
    const std::string shown = trim_lines_max(text != nullptr ? text : "");
    if (!shown.empty()) set_str(d, kMessage, shown.c_str());
    return KD_RESULT_SUCCESS;
  });
}

void fill(KD_driver_slots_t& s) {
  s.caps = caps_slot;
  s.connected = connected_slot;
  s.open = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kOpen); };
  s.open_ipclient = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kOpenIpclient); };
  s.open_reboot = open_reboot_slot;
  s.heartbeat = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kHeartbeat); };
  s.close = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kClose); };
  s.destroy = destroy_slot;
  s.reboot = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kReboot); };
  s.payment_begin = [](KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount,
                       KD_interface_t interfaces) -> KD_result_t {
    return payment_start_slot(dev, trantype, amount, false, interfaces, -1);
  };
  s.payment_start = payment_start_slot;
  s.payment_complete = [](KD_dev_t* dev, const char* icc, bool no_host_response) -> KD_result_t {
    return start(dev, Op::kComplete, [&](KD_dev_t* d) -> KD_result_t {
      set_str(d, kHostIcc, icc);
      set_bool(d, kNoHostResponse, no_host_response);
      return KD_RESULT_SUCCESS;
    });
  };
  s.nonfinancial_swipe = [](KD_dev_t* dev) -> KD_result_t {
    return payment_start_slot(dev, KD_TRANTYPE_NON_FINANCIAL, 0, false, KD_INTERFACE_MSR, -1);
  };
  s.keyed = [](KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount,
               KD_keyedverify_t verify) -> KD_result_t {
    return start(dev, Op::kKeyed, [&](KD_dev_t* d) -> KD_result_t {
      set_uint(d, kTrantype, trantype);
      set_uint(d, kAmount, amount);
      set_uint(d, kKeyedVerify, verify);
      if (verify & KD_KEYEDVERIFY_ZIP) set_uint(d, kPrompt, 3);  // the ZIP code row
      return KD_RESULT_SUCCESS;
    });
  };
  s.pin = pin_slot;
  s.signature = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kSignature); };
  s.input = input_slot;
  s.cardclass = [](KD_dev_t* dev, KD_cardclass_t classes) -> KD_result_t {
    return start(dev, Op::kCardclass, [&](KD_dev_t* d) -> KD_result_t {
      set_uint(d, kCardClasses, classes);
      return KD_RESULT_SUCCESS;
    });
  };
  s.select_amount = select_amount_slot;
  s.select_list = select_list_slot;
  s.confirm = confirm_slot;
  s.display_string = display_string_slot;
  s.upload_file = upload_file_slot;
  s.print = print_slot;
  s.info = info_slot;
  s.loas = loas_slot;
  s.set_datetime = [](KD_dev_t* dev, int64_t host_time) -> KD_result_t {
    return start(dev, Op::kSetDatetime, [&](KD_dev_t* d) -> KD_result_t {
      K_store_set_int(d->state, kDatetime, host_time);
      return KD_RESULT_SUCCESS;
    });
  };
  s.get_loadid = get_loadid_slot;
  s.load = [](KD_dev_t* dev, bool) -> KD_result_t { return start(dev, Op::kLoad); };
  s.get_credentials = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kGetCredentials); };
  s.reset_state = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kResetState); };
  s.update_pole = update_pole_slot;
  s.setup_io = setup_io_slot;
  s.setup_io_ipclient = setup_io_ipclient_slot;
  s.op_done = op_done_slot;
  s.trace = http_trace;
}

}  // namespace

KD_epe_data_t* data(KD_dev_t* dev) noexcept {
  return dev != nullptr ? static_cast<KD_epe_data_t*>(dev->drv) : nullptr;
}

void clear_state(KD_dev_t* dev, bool all) noexcept {
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Clearing epe state data: %s", all ? "All" : "Partial");
  for (uint64_t k = all ? kFirstKey : kFirstOpKey; k <= kLastKey; ++k)
    K_store_remove(dev->state, k);
  KD_op_delay_reset(dev);
  K_event_timer_stop(dev->op_timer);
  if (KD_epe_data_t* d = data(dev)) K_event_timer_stop(d->overall_timer);
}

void reinit_timers(KD_dev_t* dev, K_event_loop_t* el) noexcept {
  KD_epe_data_t* d = data(dev);
  if (d == nullptr || el == nullptr) return;
  remove_timers(d);
  d->overall_timer = K_event_timer_add(el, on_overall_timer, dev);
  d->update_pole_timer = K_event_timer_add(el, on_update_pole, dev);
  K_event_timer_set_firecount(d->update_pole_timer, 1);
  d->show_pole_timer = K_event_timer_add(el, on_show_pole, dev);
  K_event_timer_set_firecount(d->show_pole_timer, 1);
}

void set_if_not_empty(K_hash_dict_t* dict, const char* key, const char* value) {
  if (dict == nullptr) return;
  if (value == nullptr || value[0] == '\0') {
    K_hash_dict_remove(dict, key);
  } else {
    K_hash_dict_insert(dict, key, value);
  }
}

void log_error(KD_dev_t* dev, KD_result_t code, const char* format, ...) noexcept {
  va_list ap;
  va_start(ap, format);
  kd::set_result_v(dev, "EPE", code, format, ap);
  va_end(ap);
}

K_hash_dict_t* result_dict(KD_dev_t* dev) {
  if (dev->result == nullptr) dev->result = K_hash_dict_create(4, 0);
  return dev->result;
}

K_state_machine_status_t missing_record(KD_dev_t* dev) {
  log_error(dev, KD_RESULT_INVALIDUSE, "Internal call error (missing module data)");
  return K_STATE_MACHINE_ERROR;
}

}  // namespace kd::epe

extern "C" int KD_dev_slots_epe(KD_dev_t* dev) noexcept {
  auto* d = new (std::nothrow) KD_epe_data_t{};
  if (d == nullptr) return 0;
  dev->drv = d;
  if (!kd::epe::install_messaging(dev)) {
    delete d;
    dev->drv = nullptr;
    return 0;
  }
  dev->slots = KD_driver_slots_t{};
  kd::epe::fill(dev->slots);
  return 1;
}
