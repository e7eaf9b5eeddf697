// The scriptable framed ACK/NAK peer. Its frame reader is its own, written from the wire format,
// so that it shares no code with the layer it tests.

#include "common/framed_peer.h"

#include <algorithm>

namespace devsim {
namespace {
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
}  // namespace

// Takes the endpoint's one handler slot with a callback that holds `this`, so the peer must stay
// at the same address and outlive any further delivery of bytes.
FramedPeer::FramedPeer(Endpoint* ep) : ep_(ep) {
  ep_->set_handler([this](Endpoint&, std::span<const uint8_t> bytes) { on_bytes(bytes); });
}

// The LRC is the XOR of the payload and the ETX, without the STX: payload 0x41 gives 02 41 03 42,
// an empty one 02 03 03. Nothing is escaped, so parse() would end a frame early at a 0x03 inside
// the payload.
std::vector<uint8_t> FramedPeer::frame_of(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(payload.size() + 3);
  out.push_back(kStx);
  uint8_t lrc = 0;
  for (uint8_t b : payload) {
    out.push_back(b);
    lrc ^= b;
  }
  out.push_back(kEtx);
  lrc ^= kEtx;
  out.push_back(lrc);
  return out;
}

// The payload of a frame made by frame_of: between STX and ETX.
bool FramedPeer::send_framed(const std::vector<uint8_t>& frame) {
  // A silent endpoint sends nothing, so nothing is recorded then. The subspan leaves out the STX
  // in front and the ETX and LRC behind.
  if (transcript_ != nullptr && !ep_->silent()) {
    transcript_->device(K_event_loop_now_ms(ep_->loop()),
                        std::span(frame).subspan(1, frame.size() - 3));
  }
  return ep_->send(frame);
}

bool FramedPeer::send_byte(uint8_t b) {
  if (transcript_ != nullptr && !ep_->silent()) {
    transcript_->device(K_event_loop_now_ms(ep_->loop()), std::span(&b, 1));
  }
  return ep_->send(std::span(&b, 1));
}

bool FramedPeer::send_frame(std::span<const uint8_t> payload) {
  return send_framed(frame_of(payload));
}

bool FramedPeer::send_frame(const std::string& payload) {
  return send_frame(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

bool FramedPeer::send_ack() { return send_byte(kAck); }

bool FramedPeer::send_nak() { return send_byte(kNak); }

void FramedPeer::send_message(std::span<const uint8_t> payload) {
  outbox_.push_back(frame_of(payload));
  flush();
}

void FramedPeer::send_message(const std::string& payload) {
  send_message(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

// A sent message stays at the front of the outbox until on_host_ack() removes it, so that a host
// NAK can bring the same bytes again.
void FramedPeer::flush() {
  if (holding_ || outbox_sent_ || outbox_.empty()) return;
  outbox_sent_ = true;
  send_framed(outbox_.front());
}

void FramedPeer::on_host_ack() {
  if (!in_flight()) {
    ++lone_acks_;
    return;
  }
  outbox_.pop_front();
  outbox_sent_ = false;
  flush();
}

void FramedPeer::answer(const Frame& f) {
  std::optional<Reply> scripted;
  // One script entry is used up per good frame; a frame with a bad LRC never gets here and leaves
  // the script as it is.
  if (!script_.empty()) {
    scripted = script_.front();
    script_.pop_front();
  }
  if (scripted && *scripted != Reply::kAck) {
    if (*scripted == Reply::kNak) send_nak();
    return;
  }
  // Messages the handler queues must not overtake the answer to its frame: flush() does nothing
  // while this is set, and the call at the end sends them after the ACK or NAK.
  holding_ = true;
  Reply r = handler_ ? handler_(f) : fallback_;
  if (scripted) r = Reply::kAck;
  holding_ = false;
  if (r == Reply::kAck) send_ack();
  if (r == Reply::kNak) send_nak();
  flush();
}

void FramedPeer::on_bytes(std::span<const uint8_t> bytes) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  parse();
}

// ACK and NAK count as control bytes only between frames; from an STX to its LRC the same values
// are data.
void FramedPeer::parse() {
  const int64_t now = K_event_loop_now_ms(ep_->loop());
  size_t i = 0;
  while (i < pending_.size()) {
    const uint8_t b = pending_[i];
    if ((b == kAck || b == kNak) && transcript_ != nullptr) transcript_->host(now, std::span(&b, 1));
    if (b == kAck) {
      acks_.push_back(now);
      ++i;
      on_host_ack();
      continue;
    }
    if (b == kNak) {
      naks_.push_back(now);
      ++i;
      // There is no limit on repeats. A NAK with nothing in flight is only recorded.
      if (in_flight()) send_framed(outbox_.front());
      continue;
    }
    if (b != kStx) {
      ++stray_;
      ++i;
      continue;
    }
    // STX: the frame needs its ETX and the LRC byte after it.
    auto etx = std::find(pending_.begin() + static_cast<ptrdiff_t>(i) + 1, pending_.end(), kEtx);
    // An incomplete frame stops the walk with i still on its STX, so the erase below keeps it for
    // the next chunk: after 02 41 03 the LRC is still to come.
    if (etx == pending_.end() || etx + 1 == pending_.end()) break;
    const size_t end = static_cast<size_t>(etx - pending_.begin());
    Frame f;
    f.time_ms = now;
    f.payload.assign(pending_.begin() + static_cast<ptrdiff_t>(i) + 1, etx);
    uint8_t lrc = kEtx;
    for (uint8_t p : f.payload) lrc ^= p;
    f.lrc_ok = lrc == pending_[end + 1];
    f.raw.assign(pending_.begin() + static_cast<ptrdiff_t>(i),
                 pending_.begin() + static_cast<ptrdiff_t>(end) + 2);
    i = end + 2;
    if (transcript_ != nullptr) transcript_->host(now, f.payload);
    frames_.push_back(std::move(f));
    const Frame& got = frames_.back();
    if (!got.lrc_ok) {
      if (nak_bad_lrc_) send_nak();
      continue;
    }
    answer(got);
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(i));
}

}  // namespace devsim
