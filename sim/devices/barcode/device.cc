/*
 * Plays a scanner on an endpoint: scans go out on demand or from a timer, and both paths run
 * through scan(), which logs before sending. Incoming bytes are only logged. The endpoint is
 * borrowed and must outlive the simulator, whose destructor still uses it.
 */
#include "barcode/device.h"

namespace devsim::barcode {

BarcodeSim::BarcodeSim(Endpoint* ep, Facts facts, Transcript* transcript)
    : ep_(ep),
      facts_(std::move(facts)),
      transcript_(transcript != nullptr ? transcript : &own_transcript_) {
  // The handler captures `this`, so the destructor has to take it off again.
  ep_->set_handler([this](Endpoint&, std::span<const uint8_t> b) { transcript_->host(now(), b); });
  if (facts_.every_ms > 0 && !facts_.scan.empty()) {
    timer_ = K_event_timer_add(ep_->loop(), &BarcodeSim::on_timer, this);
    K_event_timer_start(timer_, facts_.every_ms);
  }
}

BarcodeSim::~BarcodeSim() {
  if (timer_ != nullptr) K_event_timer_remove(timer_);
  ep_->set_handler(nullptr);
}

void BarcodeSim::use_ble(MemoryEndpoint* ep, bool confirm) {
  ep->set_ble_handler(
      [this, ep, confirm](const K_io_ble_value_meta_t& meta, std::span<const uint8_t>) {
        if (meta.write_type != K_IO_BLE_WRITE_SUBSCRIBE) return;
        subscribed_ = true;
        transcript_->host_command(now(), {}, std::string("Subscribe ") + meta.characteristic);
        if (!confirm) return;
        // The confirmation is the request's own metadata with the read type changed, sent with no
        // value.
        K_io_ble_value_meta_t answer = meta;
        answer.read_type = K_IO_BLE_READ_WRITTEN;
        ep->send_ble(answer, {});
      });
}

int64_t BarcodeSim::now() const { return K_event_loop_now_ms(ep_->loop()); }

void BarcodeSim::scan(const std::string& text) {
  // Without a host the scan is dropped, neither logged nor queued.
  if (!ep_->connected()) return;
  transcript_->device(now(), std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  ep_->send(text);
}

void BarcodeSim::on_timer(K_event_loop_t*, int, K_io_t*, void* arg) {
  auto* self = static_cast<BarcodeSim*>(arg);
  self->scan(self->facts_.scan);
  // Restarted even when the scan was dropped, so sending begins once a host connects.
  K_event_timer_start(self->timer_, self->facts_.every_ms);
}

}  // namespace devsim::barcode
