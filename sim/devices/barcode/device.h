#pragma once
// A simulated barcode scanner: it sends each scan as the scanner's text (the scan's own bytes,
// line end included) now, or every N ms; it takes nothing in but logs what comes.

#include <cstdint>
#include <string>

#include "common/endpoint.h"
#include "common/transcript.h"
#include "kbase/event.h"

namespace devsim::barcode {

struct Facts {
  std::string scan;  // sent every `every_ms` (0: only on demand)
  int64_t every_ms = 0;
};

class BarcodeSim {
 public:
  // `transcript` null: the simulator keeps its own.
  BarcodeSim(Endpoint* ep, Facts facts, Transcript* transcript = nullptr);
  ~BarcodeSim();
  BarcodeSim(const BarcodeSim&) = delete;
  BarcodeSim& operator=(const BarcodeSim&) = delete;

  // Over the memory BLE pair: answers the host's subscription with a confirmation unless
  // `confirm` is false (a scanner that never confirms).
  void use_ble(MemoryEndpoint* ep, bool confirm);
  bool subscribed() const { return subscribed_; }
  // Sends `text` now (in-process, on demand).
  void scan(const std::string& text);
  Transcript& transcript() { return *transcript_; }

 private:
  static void on_timer(K_event_loop_t* el, int type, K_io_t* io, void* arg);
  int64_t now() const;

  Endpoint* ep_;
  Facts facts_;
  Transcript own_transcript_;
  Transcript* transcript_;
  K_event_timer_t* timer_ = nullptr;
  bool subscribed_ = false;
};

}  // namespace devsim::barcode
