// The events of an open device's connection.

#include "core/dev/framework.h"
#include "kbase/status.h"
#include "core/ops/op.h"

namespace kd {
namespace {

// Reads every waiting byte into the record; false when none came. The framed layer takes each
// chunk as it comes, so that its frame cap bounds what the record keeps unread.
bool read_waiting(KD_dev_t* dev, K_io_t* io) {
  constexpr size_t kFramedChunk = 16384;
  const bool framed = dev->messaging_type == KD_MESSAGING_FAN;
  bool any = false;
  for (;;) {
    IoLock lock(dev->io_lock);
    if (dev->io != io || dev->read_parser == nullptr) return any;
    const size_t before = K_buf_len(dev->read_parser);
    if (K_io_read_max(io, dev->read_parser, framed ? kFramedChunk : SIZE_MAX) != K_IO_OK)
      return any;
    any = any || K_buf_len(dev->read_parser) != before;
    if (framed) KD_messaging_fan_record_message(dev);
  }
}

void on_read(KD_dev_t* dev, K_io_t* io) {
  WriteHold hold(dev);
  if (!read_waiting(dev, io)) return;
  if (dev->sm != nullptr) {
    K_event_timer_stop(dev->delay_timer);
    if (dev->delay_active) {
      KD_dev_log(dev, KD_LOGLEVEL_TRACE, "Delay timer interrupted due to read");
      dev->delay_interrupted = 1;
    }
  }
  KD_messaging_record_message(dev);
  run_sm(dev);
}

// An emptied buffer in place of `*b`, whose room (wiped) goes back to the allocator.
void renew(K_buf_t** b) {
  K_buf_t* fresh = K_buf_create(256);
  if (fresh == nullptr) return;
  K_buf_destroy(*b);
  *b = fresh;
}

// The connection and the room its reads and writes took: a closed record keeps neither.
void release_connection(KD_dev_t* dev) {
  K_io_t* io;
  {
    IoLock lock(dev->io_lock);
    io = take_io(dev);
    renew(&dev->read_parser);
    renew(&dev->write_buf);
  }
  destroy_io(io);
}

void on_disconnected(KD_dev_t* dev) {
  if (dev->rebooting) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "DISCONNECT: During reboot");
  } else if (dev->disconnect_expected) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "DISCONNECT: expected");
  } else {
    KD_dev_log(dev, KD_LOGLEVEL_ERROR, "DISCONNECT: NOT expected");
  }
  KD_messaging_clear_pending_messages(dev);
  dev->auto_reboot = 0;
  K_event_timer_stop(dev->op_timer);
  if (dev->rebooting) {
    dev->result_code = KD_RESULT_DEVICE_DISCONNECTED;
  } else if (dev->disconnect_expected) {
    if (dev->result_code == KD_RESULT_NONE) dev->result_code = KD_RESULT_SUCCESS;
    dev->disconnect_expected = 0;
  } else {
    if (dev->sm != nullptr && !dev->sm_running) {
      // The machine's cleanups learn that the device is gone.
      K_state_machine_reset(dev->sm, K_STATE_MACHINE_REASON_ABANDON);
      dev->sm_running = 1;
      K_state_machine_run(dev->sm, dev);
      dev->sm_running = 0;
    }
    dev->result_code = KD_RESULT_DEVICE_DISCONNECTED;
    set_error(dev, "Device unexpectedly disconnected");
  }
  release_connection(dev);
  KD_call_done_cb(dev);
}

void on_error(KD_dev_t* dev, K_io_t* io) {
  char text[256] = "";
  if (K_io_errormsg(io, text, sizeof text) == 0) k::copy_text("Failure", text, sizeof text);
  KD_dev_log(dev, KD_LOGLEVEL_ERROR, "Error event: %s", text);
  KD_messaging_clear_pending_messages(dev);
  release_connection(dev);
  dev->result_code = KD_RESULT_GENERICFAIL;
  if (!(dev->rebooting && dev->reboot_keep_retrying)) {
    set_error(dev, text);
    if (dev->rebooting) dev->rebooting = 0;
  }
  KD_call_done_cb(dev);
}

}  // namespace

// The trace layer of the connection shows the bytes as they leave.
void flush_writes(KD_dev_t* dev) {
  K_io_t* io = dev->io;
  if (io == nullptr) return;
  for (;;) {
    if (K_buf_len(dev->write_buf) == 0) {
      if (dev->write_queue.empty()) return;
      KD_write_node_t& node = dev->write_queue.front();
      K_buf_add(dev->write_buf, node.bytes.data(), node.bytes.size());
      dev->write_meta = node.meta;
      dev->write_queue.pop_front();
    }
    if (K_io_write_buf(io, dev->write_buf) != K_IO_OK) return;
  }
}

namespace {

bool holds_writes(const KD_dev_t* dev) {
  if (dev->messaging_type != KD_MESSAGING_FAN) return false;
  switch (dev->conn_type) {
    case KD_CONN_IP:
    case KD_CONN_TLS:
    case KD_CONN_IPCLIENT:
    case KD_CONN_SERIAL:
      return dev->queue_writes == 0;
    default:
      return false;
  }
}

}  // namespace

WriteHold::WriteHold(KD_dev_t* dev) : dev_(holds_writes(dev) ? dev : nullptr) {
  if (dev_ == nullptr) return;
  IoLock lock(dev_->io_lock);
  ++dev_->write_hold;
}

WriteHold::~WriteHold() {
  if (dev_ == nullptr) return;
  IoLock lock(dev_->io_lock);
  if (--dev_->write_hold == 0) flush_writes(dev_);
}

}  // namespace kd

extern "C" {

KD_EXPORT void KD_event_cb(K_event_loop_t* el, int event_type, K_io_t* io, void* arg) noexcept {
  auto* dev = static_cast<KD_dev_t*>(arg);
  if (dev == nullptr || dev->torn_down) return;
  switch (event_type) {
    case K_EVENT_CONNECTED:
      kd::on_connected(dev, el, io);
      break;
    case K_EVENT_READ:
      kd::on_read(dev, io);
      break;
    case K_EVENT_WRITE_READY: {
      kd::IoLock lock(dev->io_lock);
      if (dev->io == io) kd::flush_writes(dev);
      break;
    }
    case K_EVENT_DISCONNECTED:
      if (dev->io == io) kd::on_disconnected(dev);
      break;
    case K_EVENT_ERROR:
      if (dev->io == io) kd::on_error(dev, io);
      break;
    default:
      break;
  }
}

}  // extern "C"
