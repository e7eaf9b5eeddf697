// IPCLIENT connections of the device framework: borrowing the connection of a device that
// connected in, waiting while the server uses it, and handing it back.

#include "core/ipserver/ipclient.h"

#include <string>

#include "core/conn/connection.h"
#include "core/dev/framework.h"
#include "core/ipserver/registry.h"
#include "core/ops/op.h"
#include "kdevices/kd_ipserver.h"

namespace kd {
namespace {

constexpr const char* kOpenTag = "KD OPEN";

// An open waiting for the server to free the device's connection.
struct Waiter {
  KD_dev_t* dev;
  uint64_t seq;
  K_event_trigger_t* trigger;
};

bool current(KD_dev_t* dev, uint64_t seq) {
  IoLock lock(dev->io_lock);
  return dev->open_seq == seq && !dev->closing && !dev->destroying && !dev->torn_down;
}

void fail(KD_dev_t* dev, uint64_t seq, KD_result_t code, const char* text) {
  if (!current(dev, seq)) return;  // its caller was told of the close already
  dev->result_code = code;
  set_error(dev, text);
  KD_call_done_cb(dev);
}

// Puts a handed-over connection under the device and queues the "connected" handling, since the
// connection is up already. False when the open is no longer wanted (the connection goes back).
bool setup(KD_dev_t* dev, K_io_t* io, uint64_t seq) {
  {
    IoLock lock(dev->io_lock);
    const bool wanted = dev->open_seq == seq && !dev->closing && !dev->destroying &&
                        (dev->io == nullptr || dev->io == io);
    if (!wanted) return false;
    dev->io = io;
  }
  K_io_set_callback(io, KD_event_cb, dev);
  set_trace_device(io, dev);
  // A server_side record keeps the timers the server made for it on the connection's loop.
  if (!dev->server_side) KD_dev_setup_queued_tasks(K_io_loop(io), dev);
  K_event_timer_start(dev->connect_timer, 0);
  return true;
}

void give_back(KD_dev_t* dev, K_io_t* io, bool close) {
  KD_ipserver_give_io(dev->dev_type, dev->location.c_str(), io, close);
}

void on_associate(K_event_loop_t* el, int, K_io_t*, void* arg) {
  auto* w = static_cast<Waiter*>(arg);
  KD_dev_t* dev = w->dev;
  ipserver::forget_trigger(ipserver::registry(), w->trigger);
  if (current(dev, w->seq)) {
    K_io_t* io = KD_ipserver_get_io(dev->dev_type, dev->location.c_str());
    if (io == nullptr) {
      KD_dev_setup_queued_tasks(el, dev);
      fail(dev, w->seq, KD_RESULT_DEVICE_ERROR, "Could not find usable device connection");
    } else if (!setup(dev, io, w->seq)) {
      give_back(dev, io, true);
      KD_dev_setup_queued_tasks(el, dev);
      fail(dev, w->seq, KD_RESULT_GENERICFAIL, "Failed to associate with device");
    }
  }
  K_event_trigger_t* trigger = w->trigger;
  delete w;
  unref(dev);
  K_event_trigger_remove(trigger);  // from its own callback: nothing runs after
}

}  // namespace

void ipclient_open_step(KD_dev_t* dev, K_event_loop_t* el, uint64_t seq) {
  K_io_t* io = nullptr;
  if (dev->server_side) {
    {
      IoLock lock(dev->io_lock);
      io = dev->io;
    }
    if (io == nullptr || !setup(dev, io, seq)) {
      fail(dev, seq, KD_RESULT_GENERICFAIL, "Client not connected");
      return;
    }
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "%s: Device connection create SUCCESS", kOpenTag);
    return;
  }
  KD_result_t r;
  auto* w = new Waiter{dev, seq, nullptr};
  w->trigger = K_event_trigger_add(el, on_associate, w);
  if (w->trigger != nullptr) {
    ref(dev);  // for the trigger's callback, which may come from another lane at once
    r = KD_ipserver_get_io_wait(dev->dev_type, dev->location.c_str(), w->trigger, &io);
    if (r == KD_RESULT_OPRUNNING) {
      KD_dev_log(dev, KD_LOGLEVEL_INFO, "%s: Device connection in use, waiting", kOpenTag);
      return;
    }
    unref(dev);
    K_event_trigger_remove(w->trigger);  // never registered
  } else {
    r = KD_ipserver_get_io_wait(dev->dev_type, dev->location.c_str(), nullptr, &io);
  }
  delete w;
  if (r != KD_RESULT_SUCCESS) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "%s: Device connection create FAIL: Client not connected",
               kOpenTag);
    fail(dev, seq, KD_RESULT_GENERICFAIL, "Client not connected");
    return;
  }
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "%s: Device connection create SUCCESS", kOpenTag);
  if (!setup(dev, io, seq)) {
    KD_dev_log(dev, KD_LOGLEVEL_ERROR, "Failed to add io device to event loop");
    give_back(dev, io, false);
    fail(dev, seq, KD_RESULT_GENERICFAIL, "Failed to setup IO connection");
  }
}

void ipclient_release(KD_dev_t* dev, bool close) {
  K_io_t* io = dev->io;
  dev->io = nullptr;
  dev->is_open = 0;
  if (io == nullptr || dev->server_side) return;
  give_back(dev, io, close);
}

}  // namespace kd
