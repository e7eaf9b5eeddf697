// The in-memory endpoint: one end of a K_io_memory_pair on the loop, the other for the device.

#include "common/endpoint.h"
#include "kbase/reactor.hpp"

namespace devsim {

k::Status MemoryEndpoint::create(K_event_loop_t* el, const K_io_memory_opts_t* opts,
                                 std::unique_ptr<MemoryEndpoint>* out) {
  out->reset();
  std::unique_ptr<MemoryEndpoint> ep(new MemoryEndpoint(el));
  char err[256] = "";
  // Endpoint a is the device's: its report sizes are the ones the options name.
  if (K_io_memory_pair(opts, &ep->dev_, &ep->sim_, err, sizeof err) != K_IO_OK) {
    return k::Status::Error(std::string("memory pair: ") + err);
  }
  // On the creator's lane, where a device framework opens the device end too.
  if (k::ev::io_add_to_loop_here(ep->sim_, el, &MemoryEndpoint::on_event, ep.get()) != K_IO_OK) {
    return k::Status::Error("memory endpoint not on the loop");
  }
  *out = std::move(ep);
  return k::Status::OK();
}

MemoryEndpoint::~MemoryEndpoint() {
  K_io_destroy(sim_);
  K_io_destroy(dev_);
}

K_io_t* MemoryEndpoint::take_device_side() {
  K_io_t* io = dev_;
  dev_ = nullptr;
  return io;
}

void MemoryEndpoint::on_event(K_event_loop_t*, int type, K_io_t* io, void* arg) {
  auto* self = static_cast<MemoryEndpoint*>(arg);
  switch (type) {
    case K_EVENT_CONNECTED:
      self->up_ = true;
      break;
    case K_EVENT_READ:
      while (self->ble_handler_) {
        uint8_t buf[4096];
        size_t n = sizeof buf;
        K_io_ble_value_meta_t meta{};
        if (K_io_ble_read_value(io, buf, &n, &meta) != K_IO_OK) break;
        self->deliver(std::span<const uint8_t>(buf, n));
        if (!self->silent()) self->ble_handler_(meta, std::span<const uint8_t>(buf, n));
      }
      // One delivery per read call: HID and BLE reads hand out one report or value each.
      for (;;) {
        uint8_t buf[4096];
        size_t n = sizeof buf;
        if (K_io_read_bytes(io, buf, &n) != K_IO_OK || n == 0) break;
        self->deliver(std::span<const uint8_t>(buf, n));
      }
      break;
    case K_EVENT_DISCONNECTED:
    case K_EVENT_ERROR:
      self->up_ = false;
      break;
    default:
      break;
  }
}

bool MemoryEndpoint::write(std::span<const uint8_t> bytes) {
  return sim_ != nullptr && K_io_write(sim_, bytes.data(), bytes.size()) == K_IO_OK;
}

bool MemoryEndpoint::send_ble(const K_io_ble_value_meta_t& meta, std::span<const uint8_t> value) {
  if (silent()) return true;
  return sim_ != nullptr &&
         K_io_ble_write_value(sim_, value.data(), value.size(), &meta) == K_IO_OK;
}

void MemoryEndpoint::disconnect() {
  if (sim_ != nullptr) K_io_disconnect(sim_);
}

}  // namespace devsim
