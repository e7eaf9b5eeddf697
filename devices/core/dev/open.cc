// The open request and the open sequence: the connection step, its set-up on the loop, the
// "connected" handling with the driver's open machine, and the open completion.

#include <cstring>

#include "core/conn/connection.h"
#include "core/dev/descriptor.h"
#include "core/dev/framework.h"
#include "core/dev/test_driver.h"
#include "core/ipserver/ipclient.h"
#include "core/ops/op.h"
#include "kbase/reactor.hpp"
#include "kbase/tls.h"
#include "kdevices/kd_log.h"

namespace kd {
namespace {

constexpr const char* kOpenTag = "KD OPEN";

KD_result_t refuse(const char* text, KD_result_t code, char* errbuf, size_t errlen) {
  k::copy_text(text, errbuf, errlen);
  return code;
}

// Makes the connection of the device's type, or answers NULL with the text.
K_io_t* make_connection(KD_dev_t* dev, std::string* error) {
  void* factory_arg = nullptr;
  if (KD_TEST_connection_t make = test_connection_factory(&factory_arg)) {
    char buf[128] = "";
    K_io_t* io = make(dev, factory_arg, buf, sizeof buf);
    if (io == nullptr) *error = buf[0] != '\0' ? buf : "Non-supported connection";
    return io;
  }
  const Descriptor* d = descriptor(dev->dev_type);
  ConnRequest req;
  req.conn_type = dev->conn_type;
  req.dev_type = dev->dev_type;
  req.location = dev->location.c_str();
  req.serial_baud = dev->serial_baud;
  req.serial_flowcontrol = dev->serial_flowcontrol;
  req.serial_mode = dev->serial_mode;
  req.serial_flags = dev->serial_flags;
  req.hid_ids = d != nullptr ? d->hid_ids : nullptr;
  if (dev->dev_type == KD_DEV_TYPE_PAX) req.sdk_create = KD_dev_pax_sdk_create;
  if (req.conn_type == KD_CONN_TLS && tls_verify() == K_TLS_VERIFY_NONE) {
    KD_dev_log(dev, KD_LOGLEVEL_WARN, "TLS certificate of the device is not verified");
  }
  K_io_t* io = nullptr;
  k::Status s = open_connection(req, &io);
  if (!s.ok()) {
    *error = s.message();
    return nullptr;
  }
  return io;
}

// Whether the open that started as `seq` still stands (no close or other open came since).
bool current(KD_dev_t* dev, uint64_t seq) {
  IoLock lock(dev->io_lock);
  return dev->open_seq == seq;
}

enum class Setup { kOk, kFailed, kStale };

// Adds the driver's layers and puts the connection on the loop with the framework's handler.
Setup setup_io(KD_dev_t* dev, K_event_loop_t* el, K_io_t* io, uint64_t seq) {
  if (dev->slots.setup_io != nullptr) dev->slots.setup_io(dev, io);
  TraceFn trace = dev->slots.trace != nullptr ? dev->slots.trace : KD_trace_io;
  if (!attach_trace(io, trace, dev)) return Setup::kFailed;
  // Published and put on the loop under one lock: a close from another thread that sees the
  // connection must find it on the loop, or its disconnect would free it under this call.
  IoLock lock(dev->io_lock);
  if (dev->open_seq != seq || dev->io != nullptr) return Setup::kStale;
  // On the opener's lane when it runs on one, beside the device's timers: the device's answers
  // reach the request that asked without waking another thread.
  if (k::ev::io_add_to_loop_here(io, el, KD_event_cb, dev) != K_IO_OK) return Setup::kFailed;
  dev->io = io;
  return Setup::kOk;
}

void fail_open(KD_dev_t* dev, const std::string& text, uint64_t seq) {
  if (!current(dev, seq)) return;  // its caller was told of the close already
  dev->result_code = KD_RESULT_GENERICFAIL;
  set_error(dev, text.c_str());
  KD_call_done_cb(dev);
}

// The framework step above the caller's open callback: gets the driver open's result.
void open_complete_step(KD_result_t result, K_hash_dict_t*, void* arg) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  bool wait_for_disconnect = false;
  bool open;
  {
    IoLock lock(dev->io_lock);
    if (result != KD_RESULT_SUCCESS) {
      if (dev->conn_type == KD_CONN_IPCLIENT) {
        ipclient_release(dev, true);
      } else if (dev->io != nullptr) {
        dev->disconnect_expected = 1;
        K_io_disconnect(dev->io);
        wait_for_disconnect = true;
      }
      dev->is_open = 0;
    }
    open = dev->is_open != 0;
  }
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "%s: Device open %s", kOpenTag, open ? "SUCCESS" : "FAIL");
  // The caller's callback gets this result, now or once the connection is gone.
  dev->result_code = result;
  if (!wait_for_disconnect) KD_call_done_cb(dev);
}

}  // namespace

void on_open_timer(K_event_loop_t* el, int, K_io_t*, void* arg) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  uint64_t seq;
  {
    IoLock lock(dev->io_lock);
    if (!dev->open_pending) return;  // a close ended this open
    dev->open_pending = 0;
    seq = dev->open_seq;
  }
  if (dev->conn_type == KD_CONN_IPCLIENT) {
    ipclient_open_step(dev, el, seq);
    return;
  }
  std::string error;
  K_io_t* io = make_connection(dev, &error);
  if (io == nullptr) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "%s: Device connection create FAIL: %s", kOpenTag,
               error.c_str());
    fail_open(dev, error, seq);
    return;
  }
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "%s: Device connection create SUCCESS", kOpenTag);
  switch (setup_io(dev, el, io, seq)) {
    case Setup::kOk:
      break;
    case Setup::kStale:
      K_io_destroy(io);
      break;
    case Setup::kFailed:
      KD_dev_log(dev, KD_LOGLEVEL_ERROR, "Failed to add io device to event loop");
      K_io_destroy(io);
      fail_open(dev, "Failed to setup IO connection", seq);
      break;
  }
}

void on_connected(KD_dev_t* dev, K_event_loop_t* el, K_io_t* io) {
  {
    IoLock lock(dev->io_lock);
    if (dev->is_open || dev->io == nullptr || dev->io != io || dev->closing) return;
  }
  KD_dev_setup_queued_tasks(el, dev);
  KD_dev_log_op_start(dev, "connected", nullptr);
  KD_messaging_clear_pending_messages(dev);
  if (dev->result != nullptr) K_hash_dict_remove(dev->result, "error");
  {
    IoLock lock(dev->io_lock);
    // A close or another open may have come meanwhile: then this connection is not ours.
    if (dev->io != io || dev->closing) return;
    dev->is_open = 1;
    dev->cbs.push_back(KD_cb_entry_t{open_complete_step, dev, KD_CB_FRAMEWORK});
  }
  if (dev->slots.connected != nullptr) dev->slots.connected(el, dev);

  KD_slot_fn slot;
  if (dev->rebooting) {
    slot = dev->slots.verify_reboot != nullptr ? dev->slots.verify_reboot : dev->slots.open_reboot;
  } else {
    slot = dev->server_side ? dev->slots.open_ipclient : dev->slots.open;
  }
  KD_result_t r = KD_RESULT_SUCCESS;
  bool machine = false;
  if (slot != nullptr) {
    ApiLock lock(dev->api_lock);
    r = slot(dev);
    if (r == KD_RESULT_SUCCESS && dev->sm != nullptr) {
      K_state_machine_enable_trace(dev->sm, KD_trace_sm, dev);
      K_event_timer_start(dev->run_sm_timer, 0);
      machine = true;
    } else if (r != KD_RESULT_SUCCESS) {
      destroy_sm(dev);
    }
  }
  dev->result_code = r;
  KD_dev_log_op_start_result(dev, r, true);
  if (!machine) KD_call_done_cb(dev);
}

}  // namespace kd

extern "C" {

KD_EXPORT KD_result_t KD_open(KD_dev_t* dev, KD_op_cb_t cb, void* arg, char* errbuf,
                              size_t errlen) noexcept {
  return KD_open_int(dev, kd::library_loop(), cb, arg, errbuf, errlen);
}

KD_EXPORT KD_result_t KD_open_int(KD_dev_t* dev, K_event_loop_t* el, KD_op_cb_t cb, void* arg,
                                  char* errbuf, size_t errlen) noexcept {
  if (dev == nullptr || cb == nullptr || el == nullptr) {
    return kd::refuse("Invalid use", KD_RESULT_INVALIDUSE, errbuf, errlen);
  }
  KD_dev_log_op_start(dev, "open", nullptr);
  if (const char* product = KD_product_desc()) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "Open by: %s", product);
  }
  KD_dev_log(dev, KD_LOGLEVEL_PARAMS, "%s: %s, %s, %s", kd::kOpenTag,
             KD_conn_to_string(dev->conn_type), KD_dev_type_to_str(dev->dev_type),
             dev->location.c_str());

  K_event_timer_t* old_timer = nullptr;
  K_event_timer_t* timer = nullptr;
  {
    kd::IoLock lock(dev->io_lock);
    if (dev->is_open) {
      return kd::refuse("Device is already open", KD_RESULT_ALREADYOPEN, errbuf, errlen);
    }
    if (dev->io != nullptr && !dev->server_side) {
      dev->is_open = 1;
      return kd::refuse("Device already connected", KD_RESULT_ALREADYOPEN, errbuf, errlen);
    }
    if (dev->busy || dev->closing || dev->destroying) {
      return kd::refuse("Device is opening by another caller", KD_RESULT_OPRUNNING, errbuf,
                        errlen);
    }
    if ((dev->conn_type & KD_supported_conns(dev->dev_type)) == 0 || dev->conn_type == 0) {
      KD_dev_log(dev, KD_LOGLEVEL_INFO,
                 "%s: Device connection create FAIL: Device does not support connection type",
                 kd::kOpenTag);
      return kd::refuse("Device does not support connection type",
                        KD_RESULT_DEVICECONNUNSUPPORTED, errbuf, errlen);
    }
    timer = K_event_timer_add(el, kd::on_open_timer, dev);
    if (timer == nullptr) return kd::refuse("Invalid use", KD_RESULT_INVALIDUSE, errbuf, errlen);
    dev->cbs.push_back(KD_cb_entry_t{cb, arg, KD_CB_CALLER});
    dev->busy = 1;
    dev->open_pending = 1;
    dev->el = el;
    kd::ensure_result(dev, 8);
    {
      std::lock_guard<std::mutex> lang(dev->lang_lock);
      dev->current_lang = dev->default_lang;
    }
    // Started before it is published: a later open may replace (and remove) it at once.
    K_event_timer_set_firecount(timer, 1);
    // Two BLE readers need a moment after a scan before they take a connection.
    const bool ble = (dev->conn_type & (KD_CONN_BLE | KD_CONN_BLESRV)) != 0;
    const bool slow_ble = ble && (dev->dev_type & 0x6) != 0;
    K_event_timer_start(timer, slow_ble ? 250 : 0);
    old_timer = dev->open_timer;
    dev->open_timer = timer;
    ++dev->open_seq;
  }
  K_event_timer_remove(old_timer);
  KD_dev_log_op_start_result(dev, KD_RESULT_SUCCESS, true);
  return KD_RESULT_SUCCESS;
}

}  // extern "C"
