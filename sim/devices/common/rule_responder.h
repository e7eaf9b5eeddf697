#pragma once
// Answers a framed peer's frames by a scenario's rules, from the peer's frame handler, before
// the family's device answers itself:
//   reply     ACK, then the rule's reply, delay_ms later (0: at once); with raw, its bytes
//             unframed
//   ack_only  ACK and nothing more
//   silent    nothing
//   nak       NAK
//   drop      nothing, and the connection is dropped
//
//   peer.set_frame_handler([&](const FramedPeer::Frame& f) {
//     if (auto r = rules.answer(f)) return *r;
//     return device.answer(f);
//   });

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "common/endpoint.h"
#include "common/framed_peer.h"
#include "common/scenario.h"
#include "kbase/event.h"

namespace devsim {

class RuleResponder {
 public:
  // None is owned; all must outlive the responder. Lives on the endpoint's loop.
  RuleResponder(FramedPeer* peer, Endpoint* ep, Scenario* scenario);
  ~RuleResponder();  // replies still waiting for their time are dropped
  RuleResponder(const RuleResponder&) = delete;
  RuleResponder& operator=(const RuleResponder&) = delete;

  // The answer when a rule matches the frame's payload (counting its use); nullopt when none.
  std::optional<FramedPeer::Reply> answer(const FramedPeer::Frame& frame);

 private:
  struct Later {
    int64_t due_ms;
    std::vector<uint8_t> reply;  // empty: drop the connection
    bool raw;                    // the reply's bytes without a frame
  };
  static void on_timer(K_event_loop_t* el, int type, K_io_t* io, void* arg);
  void schedule(int64_t delay_ms, std::vector<uint8_t> reply, bool raw = false);
  void send(const std::vector<uint8_t>& reply, bool raw);
  void arm();

  FramedPeer* peer_;
  Endpoint* ep_;
  Scenario* scenario_;
  K_event_timer_t* timer_;
  std::deque<Later> later_;  // by due time, equal times in order
};

}  // namespace devsim
