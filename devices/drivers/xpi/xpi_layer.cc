// The "XPI" io layer and its receive machine.

#include "drivers/xpi/xpi_layer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/dev/device.h"
#include "drivers/xpi/messages.h"
#include "drivers/xpi/profile.h"
#include "kdevices/kd_log.h"

namespace kd::xpi {

// Frames requests to a PIN pad, reads its replies and hides peer disconnects from the layers
// above. write_cb frames a body and arms the receiver, and write_out passes the bytes down as far
// as the layer below takes them. Incoming bytes go through on_read into Receiver::process, which
// does no I/O and only reports events; act then turns those into ACKs, NAKs, resends and upward
// notifications, and read_cb hands out the finished message. Receiver state other than kNone marks
// a request as outstanding and holds back new writes except a cancel, so a completed message must
// be read in full before the next request can go.
const char* msg_state_name(MsgState s) noexcept {
  switch (s) {
    case MsgState::kNone:
      return "MSG_STATE_NONE";
    case MsgState::kRequestSent:
      return "MSG_STATE_REQUEST_SENT";
    case MsgState::kAckRcvd:
      return "MSG_STATE_ACK_RCVD";
    case MsgState::kPartial:
      return "MSG_STATE_PARTIAL";
    case MsgState::kEtxRcvd:
      return "MSG_STATE_ETX_RCVD";
    case MsgState::kComplete:
      return "MSG_STATE_COMPLETE";
  }
  return "MSG_STATE_NONE";
}

// ---- The receive machine ----

void Receiver::request_sent(std::string_view body) {
  // Only the command is kept; process needs it later to tell whether the ACK alone is the whole
  // answer. A body shorter than three characters is stored as it is.
  command_ = std::string(body.substr(0, 3));
  state_ = MsgState::kRequestSent;
}

// Reports the cancel's ACK once: reading it returns oob_ to kNone, while state_ and any message of
// the original request stay untouched.
bool Receiver::take_oob_ack() {
  if (oob_ != OobState::kAcked) return false;
  oob_ = OobState::kNone;
  return true;
}

// Allows reading in pieces: a 10-byte message read 4 bytes at a time gives 4, 4 and 2. The state
// stays kComplete until the last piece is taken, so new requests remain blocked until then.
size_t Receiver::take(uint8_t* out, size_t n) {
  if (state_ != MsgState::kComplete || msg_.empty()) return 0;
  const size_t k = std::min(n, msg_.size());
  std::memcpy(out, msg_.data(), k);
  msg_.erase(msg_.begin(), msg_.begin() + static_cast<std::ptrdiff_t>(k));
  if (msg_.empty()) {
    state_ = MsgState::kNone;
    expected_len_ = 0;
  }
  return k;
}

void Receiver::abandon() {
  // A complete message is spared because the layers above may not have read it yet; take returns
  // the state to kNone once it is drained.
  if (state_ != MsgState::kComplete) {
    state_ = MsgState::kNone;
    msg_.clear();
    expected_len_ = 0;
  }
}

void Receiver::reset() {
  in_.clear();
  msg_.clear();
  state_ = MsgState::kNone;
  oob_ = OobState::kNone;
  expected_len_ = 0;
}

// Erases from the front of the input and records the state in which the bytes were unwanted.
// Nothing is reported for n of 0, so callers can pass the distance to a found byte without
// checking it.
void Receiver::drop_front(size_t n, MsgState in, std::vector<RxEvent>* events) {
  if (n == 0) return;
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
  events->push_back({RxEvent::Kind::kDropped, in, n});
}

// Moves bytes from in_ to msg_ according to mode_, which starts at kCommand after each STX and
// then becomes kHeader and kLength, or kEtx. It keeps its place between calls, so a frame may
// arrive split at any byte. False means the input ran out before the current step was finished.
bool Receiver::collect(std::vector<RxEvent>* events) {
  size_t have = msg_.size();  // bytes after the STX taken so far
  size_t take = 0;
  bool ended = false;
  switch (mode_) {
    case Mode::kCommand: {
      // The command decides how the frame ends: an ETX among its bytes ends it at once.
      const size_t want = 3 - have;
      for (; take < in_.size() && take < want; ++take) {
        if (in_[take] == kEtx) {
          ++take;
          ended = true;
          break;
        }
      }
      break;
    }
    case Mode::kHeader:
      take = std::min(in_.size(), size_t{7} - have);
      break;
    case Mode::kLength:
      // expected_len_ counts the bytes before the ETX, so one more is taken to include it. The end
      // is decided by count alone, which lets a length-prefixed body contain the ETX value;
      // process checks later that the last byte counted really is an ETX.
      take = std::min(in_.size(), expected_len_ + 1 - have);
      ended = have + take == expected_len_ + 1;
      break;
    case Mode::kEtx: {
      const auto etx = std::find(in_.begin(), in_.end(), kEtx);
      take = static_cast<size_t>(etx - in_.begin());
      if (etx != in_.end()) {
        ++take;
        ended = true;
      }
      // With kMaxFrameAfterStx - 1 bytes held and no ETX yet, the ETX and LRC still to come would
      // make the frame one byte too long. The partial frame is dropped without a NAK, and the
      // machine waits for another STX.
      if (!ended && have + take >= kMaxFrameAfterStx - 1) {
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(take));
        events->push_back({RxEvent::Kind::kOversize, MsgState::kPartial, have + take});
        msg_.clear();
        state_ = MsgState::kAckRcvd;
        return true;
      }
      break;
    }
  }
  msg_.insert(msg_.end(), in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(take));
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(take));
  have = msg_.size();
  if (ended) {
    state_ = MsgState::kEtxRcvd;
    return true;
  }
  if (mode_ == Mode::kCommand && have == 3) {
    // The third byte settles the framing, since commands with a length prefix cannot be ended by
    // searching for an ETX.
    const std::string_view cmd(reinterpret_cast<const char*>(msg_.data()), 3);
    mode_ = len_prefixed_cmd(cmd) ? Mode::kHeader : Mode::kEtx;
    return true;
  }
  if (mode_ == Mode::kHeader && have == 7) {
    // Bytes 5 and 6 hold the length, high byte first, counted from after the 7-byte header. For
    // 0x01 0x02 this gives 7 + 258 = 265, so kLength ends the frame when 266 bytes are held, the
    // ETX included.
    expected_len_ = 7 + ((size_t{msg_[5]} << 8) | msg_[6]);
    mode_ = Mode::kLength;
    return true;
  }
  return take > 0 && !in_.empty();
}

// Consumes input until it runs out or a result has to be acted on first. Events are appended in
// the order found, and the caller acts on them only after the whole pass, so the state here may
// already be ahead of the event being handled.
void Receiver::process(std::vector<RxEvent>* events) {
  while (!in_.empty()) {
    // While a cancel waits for its ACK, this comes before the normal states: everything ahead of
    // the ACK is discarded, including reply bytes of the original request. The bytes after it go
    // to the state that request was in.
    if (oob_ == OobState::kWritten) {
      const auto ack = std::find(in_.begin(), in_.end(), kAck);
      const size_t before = static_cast<size_t>(ack - in_.begin());
      if (ack == in_.end()) {
        in_.clear();
        events->push_back({RxEvent::Kind::kDropped, state_, before});
        return;
      }
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(before) + 1);
      oob_ = OobState::kAcked;
      events->push_back({RxEvent::Kind::kOobAck, state_, before});
      continue;
    }
    switch (state_) {
      case MsgState::kNone:
      case MsgState::kComplete:
        // Kept for the next request, but no more than the largest frame.
        if (in_.size() > kMaxFrameAfterStx) {
          drop_front(in_.size() - kMaxFrameAfterStx, state_, events);
        }
        // The counted bytes remain in in_. has_input lets read_cb trigger another pass over them
        // after a message has been taken.
        events->push_back({RxEvent::Kind::kIdle, state_, in_.size()});
        return;
      case MsgState::kRequestSent: {
        const auto it = std::find_if(in_.begin(), in_.end(),
                                     [](uint8_t b) { return b == kNak || b == kEot || b == kAck; });
        const size_t before = static_cast<size_t>(it - in_.begin());
        if (it == in_.end()) {
          drop_front(before, state_, events);
          return;
        }
        const uint8_t b = *it;
        // Must run before the control byte itself is erased, because it removes exactly the bytes
        // ahead of it.
        drop_front(before, state_, events);
        in_.erase(in_.begin());
        if (b == kEot) {
          msg_.assign(1, kEot);
          state_ = MsgState::kComplete;
          events->push_back({RxEvent::Kind::kEot});
          return;
        }
        // The state stays kRequestSent, as the resent frame needs its own ACK, and the scan goes
        // on with the bytes that follow.
        if (b == kNak) {
          events->push_back({RxEvent::Kind::kNak});
          continue;
        }
        events->push_back({RxEvent::Kind::kAck});
        // For these commands no frame follows, so the ACK byte becomes the message; waiting for an
        // STX would leave the request outstanding.
        if (ack_only_cmd(command_)) {
          msg_.assign(1, kAck);
          state_ = MsgState::kComplete;
          events->push_back({RxEvent::Kind::kAckOnly});
          return;
        }
        state_ = MsgState::kAckRcvd;
        continue;
      }
      case MsgState::kAckRcvd: {
        // An EOT also ends an acknowledged request: the PIN pad's answer to a cancel.
        const auto it =
            std::find_if(in_.begin(), in_.end(), [](uint8_t b) { return b == kStx || b == kEot; });
        const size_t before = static_cast<size_t>(it - in_.begin());
        const bool found = it != in_.end();
        drop_front(before, state_, events);
        if (!found) return;
        const uint8_t b = in_.front();
        in_.erase(in_.begin());
        if (b == kEot) {
          msg_.assign(1, kEot);
          state_ = MsgState::kComplete;
          events->push_back({RxEvent::Kind::kEot});
          return;
        }
        // Leftovers of a dropped or damaged frame must go before the new one, since collect works
        // out its position from msg_.size().
        msg_.clear();
        expected_len_ = 0;
        mode_ = Mode::kCommand;
        state_ = MsgState::kPartial;
        continue;
      }
      case MsgState::kPartial:
        if (!collect(events)) return;
        continue;
      case MsgState::kEtxRcvd: {
        // The first byte after the ETX is the LRC, whatever its value. It joins msg_, which then
        // holds body, ETX and LRC; anything behind it is dropped.
        msg_.push_back(in_.front());
        in_.erase(in_.begin());
        drop_front(in_.size(), MsgState::kEtxRcvd, events);
        const uint8_t got = msg_.back();
        // The check covers the body and the ETX, but not the STX, which was never stored, nor the
        // LRC itself.
        const uint8_t want = lrc(std::span(msg_).first(msg_.size() - 1));
        const bool etx = msg_.size() >= 2 && msg_[msg_.size() - 2] == kEtx;
        if (etx && got == want && msg_.size() == 2) {
          // A frame without a body answers nothing: dropped, the answer is still awaited.
          events->push_back({RxEvent::Kind::kDropped, MsgState::kEtxRcvd, msg_.size()});
          msg_.clear();
          expected_len_ = 0;
          state_ = MsgState::kAckRcvd;
          return;
        }
        if (etx && got == want) {
          // Removes the ETX and LRC so that readers get only the body.
          msg_.resize(msg_.size() - 2);
          state_ = MsgState::kComplete;
          events->push_back({RxEvent::Kind::kComplete});
          return;
        }
        // The PIN pad sends the frame again after the NAK: wait for it.
        events->push_back({RxEvent::Kind::kBadFrame, MsgState::kEtxRcvd, msg_.size(), want, got});
        msg_.clear();
        expected_len_ = 0;
        state_ = MsgState::kAckRcvd;
        return;
      }
    }
  }
}

// ---- The layer ----

namespace {

enum class Link { kDropped, kReconnecting, kUp };

// Per-connection state, passed to the callbacks as their handle. After a successful add_layer it
// is freed by destroy_cb.
struct Layer {
  Receiver rx;
  // The framed request, kept until an ACK or EOT arrives or the resends run out; when empty,
  // resend has nothing to send.
  std::vector<uint8_t> resend_copy;
  // Bytes the layer below has not yet accepted. While it is not empty, write_cb refuses new data.
  std::vector<uint8_t> write_buf;
  uint64_t resend_count = 0;
  K_event_timer_t* resend_timer = nullptr;
  // Stays true when the peer drops an established link, so connected together with Link::kDropped
  // means that the next write should reconnect. It is cleared during a reconnect, so that a
  // failure then is passed up.
  bool connected = false;
  Link link = Link::kDropped;
  char error_text[256] = "";
  KD_dev_t* dev = nullptr;
  K_io_t* io = nullptr;
  int index = -1;
  // Zero or less means a resend leaves the operation timer alone.
  int64_t step_ms = 0;
};

constexpr const char* kLayerTag = "XPI IO Layer";

Layer* find(K_io_t* io) {
  const int i = io != nullptr ? K_io_layer_find(io, kLayerName) : -1;
  return i >= 0 ? static_cast<Layer*>(K_io_layer_handle(io, i)) : nullptr;
}

bool user_dropped(Layer* l) { return K_io_disconnect_requested(l->io); }

void start_resend_timer(Layer* l) {
  if (l->resend_timer != nullptr) K_event_timer_start(l->resend_timer, kResendMs);
}

// Writes `write_buf` to the layer below; K_IO_OK when any byte went out (or none was left).
int write_out(Layer* l) {
  bool any = false;
  int r = K_IO_OK;
  while (!l->write_buf.empty()) {
    // The layer below may take only part of the data, storing the amount in n; the rest is kept
    // for the next WRITE_READY.
    size_t n = l->write_buf.size();
    r = K_io_layer_write(l->io, l->index - 1, l->write_buf.data(), &n);
    if (r != K_IO_OK || n == 0) break;
    any = true;
    l->write_buf.erase(l->write_buf.begin(), l->write_buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (l->write_buf.empty()) {
    K_io_layer_soft_event(l->io, l->index, K_EVENT_WRITE_READY);
    // A cancel counts as written only once its last byte has gone down, and from then on process
    // looks for its ACK. It starts no resend timer. Other writes do, even a lone ACK or NAK; if no
    // request copy is left when that timer fires, resend returns without sending.
    if (l->rx.oob() == OobState::kQueued) {
      l->rx.oob_written();
    } else {
      start_resend_timer(l);
    }
    return K_IO_OK;
  }
  return any ? K_IO_OK : r;
}

// Serves both a NAK and a silent PIN pad, with one shared count. With no answer at all, resends go
// out about 3, 6, 9, 12 and 15 seconds after the request, and the fifth also ends the operation.
void resend(Layer* l) {
  if (l->resend_timer != nullptr) K_event_timer_stop(l->resend_timer);
  if (l->resend_count >= kResendLimit || l->resend_copy.empty()) return;
  KD_dev_log(l->dev, KD_LOGLEVEL_INFO, "%s: RESEND!", kLayerTag);
  l->write_buf = l->resend_copy;
  write_out(l);
  KD_dev_t* dev = l->dev;
  // Gives the running step its full time again for the repeated request; a timer that is not
  // running is not started.
  if (K_event_timer_get_status(dev->op_timer) && l->step_ms > 0) {
    K_event_timer_start(dev->op_timer, l->step_ms);
  }
  ++l->resend_count;
  if (l->resend_count >= kResendLimit) {
    // The last resend: the operation ends now, and the request no longer blocks the next one.
    if (l->resend_timer != nullptr) K_event_timer_stop(l->resend_timer);
    l->resend_copy.clear();
    l->rx.abandon();
    // Expiring after 1 ms ends the operation through its ordinary timeout path rather than from
    // inside this call.
    K_event_timer_start(dev->op_timer, 1);
  } else {
    start_resend_timer(l);
  }
}

void on_resend_timer(K_event_loop_t*, int, K_io_t*, void* arg) {
  auto* l = static_cast<Layer*>(arg);
  KD_dev_log(l->dev, KD_LOGLEVEL_INFO, "%s: NO RESPONSE!", kLayerTag);
  resend(l);
}

void queue_control(Layer* l, uint8_t byte) {
  // Appended rather than assigned, so a frame that is only partly written is finished before the
  // control byte goes out.
  l->write_buf.push_back(byte);
  write_out(l);
}

// Acts on what the receive machine found; true when a message is ready to go up.
bool act(Layer* l, const std::vector<RxEvent>& events) {
  bool up = false;
  for (const RxEvent& e : events) {
    switch (e.kind) {
      case RxEvent::Kind::kOobAck:
        KD_dev_log(l->dev, KD_LOGLEVEL_DEBUG, "%s: Out-of-band cancel ACK received", kLayerTag);
        up = true;
        break;
      case RxEvent::Kind::kIdle:
        KD_dev_log(l->dev, KD_LOGLEVEL_DEBUG,
                   "%s: process_message called with %s, discarding %zu bytes", kLayerTag,
                   msg_state_name(e.state), e.count);
        break;
      case RxEvent::Kind::kDropped:
        if (e.count > 0) {
          KD_dev_log(l->dev, KD_LOGLEVEL_WARN, "%s: Unexpected %s data was dropped (%zu bytes)",
                     kLayerTag, msg_state_name(e.state), e.count);
        }
        break;
      case RxEvent::Kind::kEot:
        KD_dev_log(l->dev, KD_LOGLEVEL_INFO, "%s: EOT!", kLayerTag);
        l->resend_copy.clear();
        if (l->resend_timer != nullptr) K_event_timer_stop(l->resend_timer);
        up = true;
        break;
      case RxEvent::Kind::kNak:
        KD_dev_log(l->dev, KD_LOGLEVEL_INFO, "%s: NAK!", kLayerTag);
        resend(l);
        break;
      case RxEvent::Kind::kAck:
        // The request has arrived, so from here only its reply is awaited and nothing is left to
        // resend.
        l->resend_count = 0;
        if (l->resend_timer != nullptr) K_event_timer_stop(l->resend_timer);
        l->resend_copy.clear();
        break;
      case RxEvent::Kind::kAckOnly:
        up = true;
        break;
      case RxEvent::Kind::kComplete:
        // The PIN pad gets its ACK before the layers above see the message.
        queue_control(l, kAck);
        up = true;
        break;
      case RxEvent::Kind::kBadFrame:
        KD_dev_log(l->dev, KD_LOGLEVEL_WARN,
                   "%s: Invalid LRC, expected %X received %X: dropped (%zu bytes)", kLayerTag,
                   e.expected, e.received, e.count);
        queue_control(l, kNak);
        break;
      case RxEvent::Kind::kOversize:
        KD_dev_log(l->dev, KD_LOGLEVEL_WARN, "%s: Frame past %zu bytes dropped (%zu bytes)",
                   kLayerTag, kMaxFrameAfterStx, e.count);
        break;
    }
  }
  return up;
}

// Drains the layer below before processing, so one pass sees all the bytes available. Returns
// true, which consumes the event, unless a message is ready; then the READ event travels on and
// the layers above call read_cb.
bool on_read(Layer* l) {
  uint8_t chunk[4096];
  int r = K_IO_OK;
  for (;;) {
    size_t n = sizeof chunk;
    r = K_io_layer_read(l->io, l->index - 1, chunk, &n);
    if (r != K_IO_OK || n == 0) break;
    l->rx.add(std::span(chunk, n));
  }
  std::fill(std::begin(chunk), std::end(chunk), 0);
  std::vector<RxEvent> events;
  l->rx.process(&events);
  const bool up = act(l, events);
  // Checked after act, so a reply that arrived just before the failure is still handled. A close
  // by the peer on an established link is no error here; on_dropped deals with it.
  if (r == K_IO_ERR || (r == K_IO_CLOSED && (!l->connected || user_dropped(l)))) {
    char text[200] = "";
    K_io_errormsg(l->io, text, sizeof text);
    std::snprintf(l->error_text, sizeof l->error_text, "Error reading message: %s", text);
    K_io_layer_soft_event(l->io, l->index, K_EVENT_ERROR);
  }
  return !up;
}

void on_connected(Layer* l) {
  KD_dev_log(l->dev, KD_LOGLEVEL_DEBUG, "%s: initial connection successful", kLayerTag);
  // Created on the first connection and reused after reconnects, so there is one timer per layer.
  if (l->resend_timer == nullptr) l->resend_timer = K_io_timer_add(l->io, on_resend_timer, l);
  l->connected = true;
  l->link = Link::kUp;
  const bool pending = !l->write_buf.empty();
  // Half a reply from the old link must not be joined to bytes from the new one. This also clears
  // the outstanding request, so request_sent has to follow it for a kept frame; otherwise its
  // reply would count as idle input.
  l->rx.reset();
  if (pending) {
    // The frame kept over the reconnect goes out now.
    if (!l->resend_copy.empty()) {
      // Skips the STX so that the view starts at the command. The ETX and LRC at the end do no
      // harm, as only the first three characters are used.
      l->rx.request_sent(
          std::string_view(reinterpret_cast<const char*>(l->resend_copy.data()) + 1,
                           l->resend_copy.size() > 1 ? l->resend_copy.size() - 1 : 0));
    }
    write_out(l);
  }
}

// A drop the user did not ask for: reconnect now when a write waits, else at the next write.
bool on_dropped(Layer* l, int event) {
  l->link = Link::kDropped;
  // Either the connection was never completed, a reconnect failed or the user asked for the
  // disconnect; the event goes up in each case.
  if (!l->connected || user_dropped(l)) {
    l->connected = false;
    return false;
  }
  KD_dev_log(l->dev, KD_LOGLEVEL_DEBUG, "%s: received %s event, consuming it", kLayerTag,
             event == K_EVENT_DISCONNECTED ? "DISCONNECTED" : "ERROR");
  if (l->write_buf.empty()) {
    // Invites the layers above to write, as it is their next write that starts the reconnect in
    // write_cb.
    K_io_layer_soft_event(l->io, l->index, K_EVENT_WRITE_READY);
    return true;
  }
  KD_dev_log(l->dev, KD_LOGLEVEL_DEBUG, "%s: write data pending", kLayerTag);
  KD_dev_log(l->dev, KD_LOGLEVEL_DEBUG, "%s: attempting reconnect", kLayerTag);
  l->connected = false;
  if (K_io_reconnect(l->io) != K_IO_OK) return false;  // the framework learns of the drop
  l->link = Link::kReconnecting;
  return true;
}

bool process_cb(K_io_t*, int, void* handle, int event) {
  auto* l = static_cast<Layer*>(handle);
  switch (event) {
    case K_EVENT_CONNECTED:
      on_connected(l);
      return false;
    case K_EVENT_READ:
      return on_read(l);
    case K_EVENT_DISCONNECTED:
    case K_EVENT_ERROR:
      return on_dropped(l, event);
    case K_EVENT_WRITE_READY: {
      // With nothing of its own to send, the layer lets the event pass up so that those above may
      // write. Otherwise the event is consumed, and write_out raises a new one when the buffer is
      // empty.
      if (l->write_buf.empty()) return false;
      const int r = write_out(l);
      if (r != K_IO_OK && r != K_IO_WOULDBLOCK) {
        char text[200] = "";
        K_io_errormsg(l->io, text, sizeof text);
        std::snprintf(l->error_text, sizeof l->error_text, "Error writing message: %s", text);
        K_io_layer_soft_event(l->io, l->index, K_EVENT_ERROR);
      }
      return true;
    }
    default:
      return false;
  }
}

int write_cb(K_io_t* io, int, void* handle, const void* data, size_t* len) {
  auto* l = static_cast<Layer*>(handle);
  if (l == nullptr || data == nullptr || len == nullptr || *len == 0) return K_IO_INVALID;
  const std::string_view body(static_cast<const char*>(data), *len);
  // A request is outstanding, or its message has not been fully read. Only a body starting with
  // "S00" may pass then; with nothing outstanding, "S00" is sent as an ordinary request with
  // resends.
  const bool oob = l->rx.state() != MsgState::kNone;
  if (oob && (body.size() < 3 || body.substr(0, 3) != "S00")) return K_IO_WOULDBLOCK;
  // The buffer is assigned below, not appended to, so unsent bytes would be lost without this
  // check.
  if (!l->write_buf.empty()) return K_IO_WOULDBLOCK;
  bool reconnecting = false;
  if (l->link == Link::kDropped && l->connected && !user_dropped(l)) {
    if (K_io_reconnect(io) != K_IO_OK) {
      KD_dev_log(l->dev, KD_LOGLEVEL_DEBUG, "%s: write tried to reconnect, but failed", kLayerTag);
      return K_IO_ERR;
    }
    KD_dev_log(l->dev, KD_LOGLEVEL_DEBUG, "%s: blocked a write, starting reconnect", kLayerTag);
    l->link = Link::kReconnecting;
    // If the new attempt drops too, on_dropped passes that up instead of trying again.
    l->connected = false;
    reconnecting = true;
  }
  l->write_buf = frame(std::span(static_cast<const uint8_t*>(data), *len));
  // Must be settled before write_out, which reads the oob state to choose between marking the
  // cancel written and starting the resend timer. The cancel leaves resend_copy and the receive
  // state of the running request as they are.
  if (oob) {
    l->rx.oob_queued();
  } else {
    l->resend_copy = l->write_buf;
    // Each new request has its own resends.
    l->resend_count = 0;
    l->rx.request_sent(body);
  }
  // During a reconnect the frame stays in write_buf, and on_connected sends it.
  if (!reconnecting && l->link != Link::kReconnecting) write_out(l);
  return K_IO_OK;
}

int read_cb(K_io_t* io, int index, void* handle, void* buf, size_t* len) {
  auto* l = static_cast<Layer*>(handle);
  if (l == nullptr || buf == nullptr || len == nullptr || *len == 0) return K_IO_INVALID;
  auto* out = static_cast<uint8_t*>(buf);
  // The cancel's ACK goes up first, as a one-byte message of its own; a finished reply waits for
  // the next read.
  if (l->rx.take_oob_ack()) {
    out[0] = kAck;
    *len = 1;
    return K_IO_OK;
  }
  const size_t n = l->rx.take(out, *len);
  if (n == 0) {
    *len = 0;
    return K_IO_WOULDBLOCK;
  }
  *len = n;
  if (l->rx.state() == MsgState::kNone) {
    // Bytes already held by the receiver cause no new event from the layer below, so one is raised
    // here to have them processed.
    if (l->rx.has_input()) K_io_layer_soft_event(io, index, K_EVENT_READ);
    // Requests held back while this one was outstanding may go now.
    K_io_layer_soft_event(io, index, K_EVENT_WRITE_READY);
  }
  return K_IO_OK;
}

void unregister_cb(K_io_t*, int, void* handle) {
  auto* l = static_cast<Layer*>(handle);
  if (l->resend_timer != nullptr) K_event_timer_remove(l->resend_timer);
  // Clearing the pointer lets destroy_cb call this again without removing the timer twice.
  l->resend_timer = nullptr;
}

void reset_cb(K_io_t*, int, void*) {}

void destroy_cb(K_io_t* io, int index, void* handle) {
  unregister_cb(io, index, handle);
  delete static_cast<Layer*>(handle);
}

const char* errormsg_cb(K_io_t*, int, void* handle) {
  auto* l = static_cast<Layer*>(handle);
  return l->error_text[0] != '\0' ? l->error_text : nullptr;
}

}  // namespace

// On failure the Layer is freed here and nothing stays attached; on success the io layer owns it
// until destroy_cb runs.
bool add_layer(KD_dev_t* dev, K_io_t* io) noexcept {
  if (io == nullptr) return false;
  auto* l = new (std::nothrow) Layer;
  if (l == nullptr) return false;
  l->dev = dev;
  l->io = io;
  K_io_layer_cbs_t cbs{};
  cbs.read = read_cb;
  cbs.write = write_cb;
  cbs.processevent = process_cb;
  cbs.unregister = unregister_cb;
  cbs.reset = reset_cb;
  cbs.destroy = destroy_cb;
  cbs.errormsg = errormsg_cb;
  l->index = K_io_layer_add(io, kLayerName, l, &cbs);
  if (l->index < 0) {
    delete l;
    return false;
  }
  return true;
}

// Also true while a finished message is waiting to be read, not only while the PIN pad owes an
// answer.
bool waiting_for_response(K_io_t* io) noexcept {
  const Layer* l = find(io);
  return l != nullptr && l->rx.state() != MsgState::kNone;
}

void set_step_ms(K_io_t* io, int64_t ms) noexcept {
  if (Layer* l = find(io)) l->step_ms = ms;
}

}  // namespace kd::xpi
