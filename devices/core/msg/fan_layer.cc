// The framed ACK/NAK layer.

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/msg/message_layer.h"
#include "kbase/frame.h"

namespace kd {

// Sends payloads as frames one at a time and sorts the peer's bytes into ACK markers and payloads.
// add_message() frames and queues; send_next() moves the front frame into last_ and clears
// may_send_, which an ACK or a valid frame seen by record_message() sets again. record_message()
// also fills read_q_, which get_message() and get_ack() drain. One timer covers both the wait for
// an ACK and the wait for a repeat after our NAK. Until setup_timer() has run with a loop, frames
// go out with no resend on silence.
FanLayer::~FanLayer() { K_event_timer_remove(timer_); }

void FanLayer::setup_timer(K_event_loop_t* el) {
  K_event_timer_remove(timer_);
  // With a null `el` the layer still works but without a timer, which is why the helpers below
  // test timer_ first.
  timer_ = el ? K_event_timer_add(el, &FanLayer::on_timer, this) : nullptr;
  if (timer_) K_event_timer_set_firecount(timer_, 1);
}

bool FanLayer::resend_timer_running() const {
  return timer_ && K_event_timer_get_status(timer_);
}

void FanLayer::start_timer() {
  if (timer_) K_event_timer_start(timer_, ack_wait_ms_);
}

void FanLayer::stop_timer() {
  if (timer_) K_event_timer_stop(timer_);
}

// Text beyond 127 characters is cut off by vsnprintf, so keep messages short.
void FanLayer::logf(KD_loglevel_t tag, const char* fmt, ...) {
  char text[128];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  link_->log(tag, text);
}

void FanLayer::add_message(const uint8_t* data, size_t len) {
  if (data == nullptr || len == 0) return;
  // Three bytes on top of the payload for STX, ETX and LRC: a 5-byte payload makes an 8-byte
  // frame.
  K_buf_t* frame = K_buf_create(len + 3);
  K_frame_write(frame, data, len);
  write_q_.emplace_back(K_buf_data(frame), K_buf_data(frame) + K_buf_len(frame));
  K_buf_destroy(frame);
  // Goes out at once if nothing blocks it; otherwise the frame waits in write_q_ for a later
  // send_next().
  write_message(false);
}

void FanLayer::write_message(bool resend) {
  if (resend) {
    resend_last();
  } else {
    send_next();
  }
}

void FanLayer::send_next() {
  if (!may_send_ || write_q_.empty()) return;
  // last_ keeps the whole frame, even after its ACK, so that it can be written again without being
  // rebuilt.
  last_ = std::move(write_q_.front());
  write_q_.pop_front();
  may_send_ = false;
  outstanding_ = true;
  link_->write(last_.data(), last_.size());
  start_timer();
}

// Sends regardless of may_send_ and leaves resend_count_ alone, unlike counted_resend(). Nothing
// happens before the first send or after clear_pending().
void FanLayer::resend_last() {
  if (last_.empty()) return;
  may_send_ = false;
  outstanding_ = true;
  link_->write(last_.data(), last_.size());
  start_timer();
}

// Resends triggered by the peer (NAK) or by silence count alike, so a peer that keeps refusing
// a frame ends the operation as surely as one that never answers.
void FanLayer::counted_resend(bool silence) {
  // With a limit of 3, the first two calls resend and restart the timer, the third resends and
  // starts the step timer instead, and later calls do nothing until the count is reset.
  if (resend_count_ >= kResendLimit) return;
  // A frame that was acknowledged already is never sent again: after our own NAK the timer only
  // bounds the wait for the peer's resend.
  if (outstanding_) {
    if (silence) logf(KD_LOGLEVEL_INFO, "NO RESPONSE: RESEND!");
    may_send_ = false;
    link_->write(last_.data(), last_.size());
  }
  ++resend_count_;
  if (resend_count_ < kResendLimit) {
    start_timer();
  } else {
    link_->start_op_timer(1);
  }
}

void FanLayer::on_timer(K_event_loop_t*, int, K_io_t*, void* arg) {
  static_cast<FanLayer*>(arg)->on_resend_timer();
}

void FanLayer::on_resend_timer() {
  stop_timer();
  counted_resend(true);
}

void FanLayer::write_ack_nak(bool ack) {
  const uint8_t byte = ack ? kAck : kNak;
  link_->write(&byte, 1);
  // After a NAK the timer bounds the wait for the repeated frame; an ACK expects no answer, so it
  // starts none.
  if (!ack) start_timer();
}

void FanLayer::drop_oversized(K_buf_t* in, size_t n) {
  K_buf_drop(in, n);
  logf(KD_LOGLEVEL_WARN, "Message longer than %zu bytes: Data was dropped.", max_payload_);
}

bool FanLayer::discard_rest(K_buf_t* in) {
  // The state outlives the call, as the rest of the frame may come in several reads. Once the ETX
  // is found, control falls through to the LRC step in the same call.
  if (discard_ == Discard::kToEtx) {
    const uint8_t* p = K_buf_data(in);
    const size_t n = K_buf_len(in);
    size_t i = 0;
    while (i < n && p[i] != K_FRAME_ETX) ++i;
    if (i == n) {
      K_buf_clear(in);
      return false;
    }
    K_buf_drop(in, i + 1);
    discard_ = Discard::kLrc;
  }
  if (discard_ == Discard::kLrc) {
    if (K_buf_len(in) == 0) return false;
    // The LRC can have any value, even that of an ACK or ETX, so it is dropped without being
    // looked at.
    K_buf_drop(in, 1);
    discard_ = Discard::kNone;
  }
  return K_buf_len(in) > 0;
}

void FanLayer::record_message() {
  K_buf_t* in = link_->unread();
  if (in == nullptr) return;
  while (K_buf_len(in) > 0) {
    if (discard_ != Discard::kNone && !discard_rest(in)) return;
    const uint8_t* p = K_buf_data(in);
    size_t n = K_buf_len(in);
    if (p[0] == kNak) {
      // A run of NAKs counts as one refusal, so three in a row cost one resend, not three.
      size_t naks = 0;
      while (naks < n && p[naks] == kNak) ++naks;
      K_buf_drop(in, naks);
      if (outstanding_) {
        stop_timer();
        counted_resend(false);
      }
      return;
    }
    size_t acks = 0;
    while (acks < n && p[acks] == kAck) ++acks;
    if (acks > 0) {
      K_buf_drop(in, acks);
      resend_count_ = 0;
      stop_timer();
      outstanding_ = false;
      may_send_ = true;
      // Each ACK gets its own marker, so get_message() can report them one call at a time.
      for (size_t i = 0; i < acks; ++i) read_q_.push_back(Entry{true, {}});
      send_next();
      if (K_buf_len(in) == 0) return;
      // The drop changed the buffer, so the pointer and length must be fetched again before the
      // frame is parsed.
      p = K_buf_data(in);
      n = K_buf_len(in);
    }
    K_frame_t f;
    const int r = K_frame_read(p, n, &f);
    if (f.skipped > 0) {
      logf(KD_LOGLEVEL_WARN, "Unexpected data was dropped (%zu bytes).", f.skipped);
    }
    if (r == K_FRAME_INCOMPLETE) {
      // STX, the payload so far and at most its ETX: the LRC byte of a payload that fits would
      // have come.
      if (n - f.skipped > max_payload_ + 2) {
        const uint8_t* body = p + f.skipped + 1;
        // An ETX already seen means that only the LRC is still to come; otherwise the payload
        // itself goes on.
        const bool etx = std::memchr(body, K_FRAME_ETX, n - f.skipped - 1) != nullptr;
        drop_oversized(in, n);
        discard_ = etx ? Discard::kLrc : Discard::kToEtx;
        return;
      }
      // Only the garbage before the STX goes; the partial frame stays for the next call to
      // complete.
      K_buf_drop(in, f.skipped);
      return;
    }
    // f.length counts the skipped bytes too: 2 skipped and a 10-byte payload give 15, and 15 - 2 -
    // 3 is 10.
    if (f.length - f.skipped - 3 > max_payload_) {
      drop_oversized(in, f.length);
      continue;
    }
    if (r == K_FRAME_BAD_LRC) {
      K_buf_drop(in, f.length);
      logf(KD_LOGLEVEL_WARN, "Message LRC verification failed.");
      write_ack_nak(false);
      return;
    }
    // A valid frame acknowledges ours as an ACK would.
    resend_count_ = 0;
    stop_timer();
    outstanding_ = false;
    may_send_ = true;
    // An empty frame acknowledges ours but is neither queued nor answered.
    if (f.payload_len == 0) {
      K_buf_drop(in, f.length);
      return;
    }
    read_q_.push_back(Entry{false, std::vector<uint8_t>(f.payload, f.payload + f.payload_len)});
    K_buf_drop(in, f.length);
    write_ack_nak(true);
  }
}

K_parser_t* FanLayer::get_message(bool* acked) {
  bool got_ack = false;
  K_parser_t* out = nullptr;
  while (!read_q_.empty()) {
    Entry& e = read_q_.front();
    if (e.ack) {
      // An ACK and the payload after it are returned together. From ACK, ACK, P the first call
      // gives null with `acked` true, the second gives P with `acked` true.
      if (got_ack) break;  // the second ACK stays for the next call
      got_ack = true;
      read_q_.pop_front();
      continue;
    }
    if (e.payload.empty()) {
      read_q_.pop_front();
      continue;
    }
    out = K_parser_create_copy(e.payload.data(), e.payload.size());
    read_q_.pop_front();
    break;
  }
  if (acked) *acked = got_ack;
  return out;
}

// Whether an ACK was waiting: an ACK followed by an unexpected payload still counts, though
// the take that ends the loop finds none.
bool FanLayer::get_ack() {
  bool any = false;
  for (;;) {
    bool acked = false;
    K_parser_t* msg = get_message(&acked);
    any = any || acked;
    if (msg == nullptr) break;
    logf(KD_LOGLEVEL_INFO, "Received unexpected message (%zu bytes)", K_parser_remaining(msg));
    K_parser_destroy(msg);
  }
  return any;
}

void FanLayer::clear_pending() {
  may_send_ = true;
  outstanding_ = false;
  write_q_.clear();
  read_q_.clear();
  // With last_ empty, a later write_message(true) has nothing to repeat.
  last_.clear();
  discard_ = Discard::kNone;
  link_->clear_write_data();
  resend_count_ = 0;
  stop_timer();
}

}  // namespace kd
