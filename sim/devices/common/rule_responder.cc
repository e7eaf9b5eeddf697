// Scenario rules answering framed messages.

#include "common/rule_responder.h"

#include <algorithm>

namespace devsim {

// The timer carries `this` as its callback argument, which is why the destructor removes it. It
// fires once per start, so after each firing arm() has to start it again for the next waiting
// entry.
RuleResponder::RuleResponder(FramedPeer* peer, Endpoint* ep, Scenario* scenario)
    : peer_(peer), ep_(ep), scenario_(scenario) {
  timer_ = K_event_timer_add(ep_->loop(), &RuleResponder::on_timer, this);
  K_event_timer_set_firecount(timer_, 1);
}

RuleResponder::~RuleResponder() { K_event_timer_remove(timer_); }

// The match has already counted a use of the rule, whatever the act then does. The returned value
// tells the peer how to acknowledge the frame, and the reply itself goes out separately through
// schedule().
std::optional<FramedPeer::Reply> RuleResponder::answer(const FramedPeer::Frame& frame) {
  const Rule* r = scenario_->match(frame.payload);
  if (r == nullptr) return std::nullopt;
  switch (r->act) {
    case Act::kReply:
      schedule(r->delay_ms, r->reply, r->raw);
      return FramedPeer::Reply::kAck;
    case Act::kAckOnly:
      return FramedPeer::Reply::kAck;
    case Act::kSilent:
      return FramedPeer::Reply::kSilent;
    case Act::kNak:
      return FramedPeer::Reply::kNak;
    case Act::kDrop:
      // Not from inside the endpoint's own read: the drop runs from the timer.
      schedule(0, {});
      return FramedPeer::Reply::kSilent;
  }
  return std::nullopt;
}

void RuleResponder::send(const std::vector<uint8_t>& reply, bool raw) {
  if (raw) {
    ep_->send(reply);
  } else {
    peer_->send_message(reply);
  }
}

// Only a framed, non-empty reply with no delay skips the queue. Raw bytes and drops with delay 0
// are queued as due now and run from the timer.
void RuleResponder::schedule(int64_t delay_ms, std::vector<uint8_t> reply, bool raw) {
  if (delay_ms == 0 && !reply.empty() && !raw) {
    peer_->send_message(reply);  // queued behind the ACK the handler is making
    return;
  }
  const int64_t due = K_event_loop_now_ms(ep_->loop()) + delay_ms;
  // upper_bound finds the place after entries with the same due time: with 100, 200, 200 waiting,
  // a new 200 goes fourth.
  auto at = std::upper_bound(later_.begin(), later_.end(), due,
                             [](int64_t d, const Later& l) { return d < l.due_ms; });
  later_.insert(at, Later{due, std::move(reply), raw});
  arm();
}

// The single timer always stands for the front entry, so it is stopped and started afresh. A due
// time already past gives a wait of 0.
void RuleResponder::arm() {
  K_event_timer_stop(timer_);
  if (later_.empty()) return;
  const int64_t wait = later_.front().due_ms - K_event_loop_now_ms(ep_->loop());
  K_event_timer_start(timer_, wait > 0 ? wait : 0);
}

void RuleResponder::on_timer(K_event_loop_t*, int, K_io_t*, void* arg) {
  auto* self = static_cast<RuleResponder*>(arg);
  const int64_t now = K_event_loop_now_ms(self->ep_->loop());
  // `now` is read once, so entries falling due during the loop are left to arm(). Each entry is
  // moved out and popped before it is acted on, so the queue no longer holds it while the endpoint
  // works.
  while (!self->later_.empty() && self->later_.front().due_ms <= now) {
    Later l = std::move(self->later_.front());
    self->later_.pop_front();
    if (l.reply.empty()) {
      self->ep_->disconnect();
    } else {
      self->send(l.reply, l.raw);
    }
  }
  self->arm();
}

}  // namespace devsim
