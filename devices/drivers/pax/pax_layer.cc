// "PAX": the io layer that speaks the terminal's framing. It frames each request, keeps it for
// resending (after a NAK, or after 3000 ms without an answer, five times at most), answers each
// frame with ACK or NAK, hands every response up whole, lets the cancel through while a
// request waits, and on IP and TLS links reconnects when the terminal has closed the link and a
// request is to go out.

#include "drivers/pax/pax_layer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>

#include "drivers/pax/driver.h"
#include "drivers/pax/messages.h"
#include "kbase/ascii.hpp"
#include "kbase/frame.h"
#include "kbase/io.h"
#include "kdevices/kd_log.h"

namespace kd::pax {

// ---- The received bytes ----

namespace {

constexpr uint8_t kStxB = 0x02;
constexpr uint8_t kEotB = 0x04;
constexpr uint8_t kAckB = 0x06;
constexpr uint8_t kNakB = 0x15;
constexpr uint8_t kFsB = 0x1C;

// Clamps `n` to the size, so a count past the end just empties the vector. The remaining bytes
// move to the front, which invalidates pointers and views into it.
void erase_front(std::vector<uint8_t>* v, size_t n) {
  v->erase(v->begin(), v->begin() + static_cast<std::ptrdiff_t>(std::min(n, v->size())));
}

// Marks the pass as refused while keeping its `answered` and `dropped` values. The callers erase
// the frame first, so a repeated copy is read afresh and the length has to be passed in.
Pass refuse(Pass p, size_t len, const char* what) {
  p.kind = Pass::Kind::kBadFrame;
  p.bad_len = len;
  p.bad_what = what;
  p.reply = kNak;
  return p;
}

}  // namespace

// Each return reports one finding, and only dropped garbage makes the loop go round again. ACKs
// followed by a STX do not end the pass: 06 02 ... removes the ACK and goes on to the frame, while
// 06 04 removes both bytes and reports kEot.
Pass FrameReader::process() {
  Pass p;
  for (;;) {
    if (input_.empty()) return p;
    // A run of NAKs counts as one, so the request is resent once, not once per byte. This test
    // comes before `answered` is set, because apply() would otherwise forget the request that has
    // to go out again.
    if (input_[0] == kNakB) {
      size_t n = 0;
      while (n < input_.size() && input_[n] == kNakB) ++n;
      erase_front(&input_, n);
      p.kind = Pass::Kind::kNak;
      return p;
    }
    // Holds for whatever gets past the NAK test, even garbage, an incomplete frame or a refused
    // one: the terminal is talking, so the resends stop.
    p.answered = true;
    size_t acks = 0;
    while (acks < input_.size() && input_[acks] == kAckB) ++acks;
    erase_front(&input_, acks);
    if (!input_.empty() && input_[0] == kEotB) {
      erase_front(&input_, 1);
      // An EOT completes a response even if its last frame announced more to come. With nothing
      // collected, ready_ stays as it is.
      if (!response_.empty()) ready_ = true;
      p.kind = Pass::Kind::kEot;
      p.pass_up = true;
      return p;
    }
    if (input_.empty()) return p;
    size_t skip = 0;
    while (skip < input_.size() && input_[skip] != kStxB && input_[skip] != kEotB) ++skip;
    if (skip > 0) {
      p.dropped += skip;
      erase_front(&input_, skip);
      continue;  // an EOT or a STX, or nothing, is in front now
    }
    // A whole response waits to be read: the next frame waits behind it.
    if (ready()) {
      // No reply is set, so the frame stays in input_ unacknowledged until take() has emptied the
      // response. pass_up asks the layer above to do that.
      p.kind = Pass::Kind::kFrame;
      p.pass_up = true;
      return p;
    }
    K_frame_t f{};
    const int r = K_frame_read(input_.data(), input_.size(), &f);
    if (r == K_FRAME_INCOMPLETE) {
      // The STX is not counted: 65537 buffered bytes (STX and 65536 more) may still become a
      // frame, while one more byte without an end has them dropped as garbage.
      if (input_.size() - 1 <= kMaxFramePayload) return p;
      // Past the longest frame without its ETX: garbage, up to the next STX or EOT.
      size_t end = 1;
      while (end < input_.size() && input_[end] != kStxB && input_[end] != kEotB) ++end;
      p.dropped += end;
      erase_front(&input_, end);
      continue;
    }
    const size_t frame_len = f.length;
    if (r == K_FRAME_BAD_LRC) {
      erase_front(&input_, frame_len);
      return refuse(p, frame_len, "Message LRC verification failed: dropped");
    }
    const std::string_view payload(reinterpret_cast<const char*>(f.payload), f.payload_len);
    // The first payload byte is a status digit: '0' marks the last frame of a response, '1' to '9'
    // mean that more frames follow.
    if (payload.empty() || payload[0] < '0' || payload[0] > '9') {
      erase_front(&input_, frame_len);
      return refuse(p, frame_len, "Message status malformed: Data was dropped");
    }
    const bool last = payload[0] == '0';
    // The search starts at 2, past the status digit and the byte after it. In "0" FS "A51" FS the
    // separator is found at 5, giving a three-character command; positions 3 to 5 are accepted, so
    // a command has one to three characters.
    const size_t cmd_end = payload.find(static_cast<char>(kFsB), 2);
    if (payload.size() < 2 || cmd_end == std::string_view::npos || cmd_end == 2 || cmd_end > 5) {
      erase_front(&input_, frame_len);
      return refuse(p, frame_len, "Message command malformed: Data was dropped");
    }
    const std::string cmd(payload.substr(2, cmd_end - 2));
    p.kind = Pass::Kind::kFrame;
    p.reply = kAck;
    p.pass_up = true;
    if (!command_.empty() && !k::iequals(command_, cmd)) {
      // The response in the buffer is complete; this frame is taken once it has been read.
      ready_ = true;
      return p;
    }
    // The version field after the command is skipped. "0" FS "A51" FS "1.44" FS "000000" FS "OK"
    // is stored as "A51" FS "000000" FS "OK", the form read_heading() is given. Without a second
    // FS there are no fields.
    const size_t version_end = payload.find(static_cast<char>(kFsB), cmd_end + 1);
    const std::string_view fields = version_end == std::string_view::npos
                                        ? std::string_view()
                                        : payload.substr(version_end + 1);
    std::vector<uint8_t> frame_copy;  // `payload` points into the input about to be erased
    frame_copy.assign(fields.begin(), fields.end());
    erase_front(&input_, frame_len);
    command_ = cmd;
    // The rest of a response that was too long is still acknowledged, so the terminal goes on to
    // its last frame, but nothing is stored or passed up.
    if (oversized_) {
      p.pass_up = false;
      if (last) {
        oversized_ = false;
        command_.clear();
      }
      return p;
    }
    // The command and its FS are counted for every frame although they are stored once, so the
    // limit may be reached slightly early but response_ cannot exceed it.
    if (response_.size() + cmd.size() + 1 + frame_copy.size() > kMaxResponse) {
      response_.clear();
      ready_ = false;
      // If the frame that passes the limit is also the last one, nothing is left to skip and the
      // next frame starts a new response.
      oversized_ = !last;
      if (last) command_.clear();
      p.kind = Pass::Kind::kOversized;
      p.pass_up = false;
      return p;
    }
    // The command is written once, ahead of the first frame's fields. Later frames are appended
    // without a separator, so a field split between two frames joins up again.
    if (response_.empty()) {
      response_.insert(response_.end(), cmd.begin(), cmd.end());
      response_.push_back(kFsB);
    }
    response_.insert(response_.end(), frame_copy.begin(), frame_copy.end());
    if (last) ready_ = true;
    return p;
  }
}

// A partial read keeps ready_ and command_, so the next frame stays held back until the last byte
// is taken. Only then can another response begin.
size_t FrameReader::take(uint8_t* out, size_t n) {
  if (!ready()) return 0;
  const size_t got = std::min(n, response_.size());
  std::memcpy(out, response_.data(), got);
  erase_front(&response_, got);
  if (response_.empty()) {
    command_.clear();
    ready_ = false;
  }
  return got;
}

void FrameReader::clear() {
  input_.clear();
  response_.clear();
  command_.clear();
  ready_ = false;
  oversized_ = false;
}

// ---- The layer ----

namespace {

constexpr const char* kLayerName = "PAX";
constexpr const char* kWho = "PAX IO Layer";
constexpr int64_t kResendMs = 3000;
constexpr uint64_t kMaxResends = 5;
constexpr size_t kReadChunk = 8192;
constexpr size_t kMaxWaiting = 16;

// Kept up to date without reconnect_on_write too, because send_waiting() requires kConnected.
// kReconnecting is entered only when this layer has started a reconnect itself.
enum class Link : uint8_t { kDisconnected, kReconnecting, kConnected };

// One request is in flight at a time: send_request() clears can_write, and an EOT or a new link
// with no request pending sets it again. out_of_band marks a cancel in write_buffer, whose writing
// must not start the resend timer.
struct Layer {
  KD_dev_t* dev = nullptr;
  K_io_t* io = nullptr;
  int index = -1;
  FrameReader reader;
  std::vector<uint8_t> last_request;  // the last framed request, until the terminal answers
  std::vector<uint8_t> write_buffer;
  // Requests held back until the one before was answered or the link is back; kept here, as
  // the connection drops what it holds when it starts over.
  std::deque<std::vector<uint8_t>> waiting;
  bool can_write = true;
  bool out_of_band = false;
  uint64_t resend_count = 0;
  K_event_timer_t* resend_timer = nullptr;
  bool reconnect_on_write = false;
  bool was_connected = false;
  Link link = Link::kDisconnected;
  bool handed_out = false;  // a whole response was read: the next read waits for a new event
  char error_text[256] = "";
};

// Prefers the text of the layer below and falls back to that of the connection. Call it before
// raising K_EVENT_ERROR, so that layer_errormsg() has the text when the event is handled.
void set_error(Layer* l, const char* what) {
  char text[200] = "";
  K_io_layer_errormsg(l->io, l->index - 1, text, sizeof text);
  if (text[0] == '\0') K_io_errormsg(l->io, text, sizeof text);
  std::snprintf(l->error_text, sizeof l->error_text, "%s: %s", what, text);
}

// Whether the end of a link may be hidden from the layer above and repaired. A disconnect that was
// requested must stay one, and a link that never came up is reported as failed.
bool eligible(const Layer* l) {
  return l->was_connected && l->reconnect_on_write && !K_io_disconnect_requested(l->io);
}

void start_resend_timer(Layer* l) {
  if (l->resend_timer != nullptr) K_event_timer_start(l->resend_timer, kResendMs);
}

// Writes what waits in write_buffer as far as the layer below takes it.
int write_out(Layer* l) {
  // The early return matters: the flush below raises K_EVENT_WRITE_READY, whose handler calls this
  // function again, and an empty buffer must not raise it once more or restart the timer.
  if (l->write_buffer.empty()) return K_IO_OK;
  while (!l->write_buffer.empty()) {
    size_t n = l->write_buffer.size();
    const int rc = K_io_layer_write(l->io, l->index - 1, l->write_buffer.data(), &n);
    // A blocked write counts as success. The unsent rest stays in write_buffer and goes out on the
    // next K_EVENT_WRITE_READY.
    if (rc == K_IO_WOULDBLOCK || (rc == K_IO_OK && n == 0)) return K_IO_OK;
    if (rc != K_IO_OK) return rc;
    erase_front(&l->write_buffer, n);
  }
  if (l->can_write) K_io_layer_soft_event(l->io, l->index, K_EVENT_WRITE_READY);
  if (!l->out_of_band) start_resend_timer(l);
  l->out_of_band = false;
  return K_IO_OK;
}

// Appended behind whatever is still unsent, so the byte cannot land inside a frame that was
// written in part.
void queue_control(Layer* l, char byte) {
  l->write_buffer.push_back(static_cast<uint8_t>(byte));
  (void)write_out(l);
}

// Restarts a timer only if it is running, so a resend does not start a limit that the operation is
// not using.
void restart(K_event_timer_t* t, int64_t ms) {
  if (t != nullptr && ms > 0 && K_event_timer_get_status(t)) K_event_timer_start(t, ms);
}

void resend(Layer* l) {
  if (l->resend_timer != nullptr) K_event_timer_stop(l->resend_timer);
  // The timer also starts after an ACK or NAK was written. The answer has emptied last_request by
  // then, so its expiry sends nothing.
  if (l->resend_count >= kMaxResends || l->last_request.empty()) return;
  KD_dev_log(l->dev, KD_LOGLEVEL_INFO, "%s: RESEND!", kWho);
  l->write_buffer = l->last_request;
  (void)write_out(l);
  // The operation's time limit counts from the resend.
  if (const KD_pax_data_t* d = data(l->dev)) {
    restart(l->dev->op_timer, d->op_timer_ms);
    restart(l->dev->delay_timer, d->delay_ms);
  }
  // Resends one to four each wait another 3000 ms. The fifth brings the count to 5, stops the
  // resend timer and lets the operation's own timer expire after 1 ms, which ends the wait there.
  if (++l->resend_count >= kMaxResends) {
    if (l->resend_timer != nullptr) K_event_timer_stop(l->resend_timer);
    K_event_timer_start(l->dev->op_timer, 1);
  } else {
    start_resend_timer(l);
  }
}

// Silence and NAKs share resend() and its counter, so two NAKs and three timeouts also use up the
// five resends.
void on_resend_timer(K_event_loop_t*, int, K_io_t*, void* arg) {
  auto* l = static_cast<Layer*>(arg);
  KD_dev_log(l->dev, KD_LOGLEVEL_INFO, "%s: NO RESPONSE!", kWho);
  resend(l);
}

void send_waiting(Layer* l);

void apply(Layer* l, const Pass& p) {
  if (p.dropped > 0) {
    KD_dev_log(l->dev, KD_LOGLEVEL_WARN, "%s: Unexpected data was dropped (%zu bytes)", kWho,
               p.dropped);
  }
  // Returns before the answered block, which would clear the last_request that resend() needs.
  if (p.kind == Pass::Kind::kNak) {
    KD_dev_log(l->dev, KD_LOGLEVEL_INFO, "%s: NAK!", kWho);
    resend(l);
    return;
  }
  if (p.answered) {
    l->resend_count = 0;
    if (l->resend_timer != nullptr) K_event_timer_stop(l->resend_timer);
    l->last_request.clear();
  }
  switch (p.kind) {
    case Pass::Kind::kEot:
      // Neither an ACK nor a response frame frees the way for the next request; the EOT does.
      // Held-back requests go first, before the event invites the layer above to write more.
      if (!l->can_write) {
        l->can_write = true;
        send_waiting(l);
        K_io_layer_soft_event(l->io, l->index, K_EVENT_WRITE_READY);
      }
      break;
    case Pass::Kind::kBadFrame:
      KD_dev_log(l->dev, KD_LOGLEVEL_WARN, "%s: %s (%zu bytes)", kWho, p.bad_what, p.bad_len);
      break;
    case Pass::Kind::kOversized:
      KD_dev_log(l->dev, KD_LOGLEVEL_WARN, "%s: Response too long: dropped", kWho);
      break;
    default:
      break;
  }
  if (p.reply != 0) queue_control(l, p.reply);
}

// Processes the received bytes until a pass makes no progress; 0 when the layer above should
// read.
int drain(Layer* l) {
  int result = 1;
  for (;;) {
    const size_t before = l->reader.input_size();
    const Pass p = l->reader.process();
    apply(l, p);
    if (p.pass_up) result = 0;
    // A pass that removes nothing, because a frame is incomplete or held back, would repeat
    // forever. Such bytes wait for the next read or event.
    if (!l->reader.has_input() || l->reader.input_size() == before) break;
  }
  return result;
}

// A request meets a link the terminal closed: the connection starts over.
int reconnect_for_write(Layer* l) {
  if (K_io_reconnect(l->io) != K_IO_OK) {
    KD_dev_log(l->dev, KD_LOGLEVEL_DEBUG, "%s: write tried to reconnect, but failed", kWho);
    return K_IO_ERR;
  }
  KD_dev_log(l->dev, KD_LOGLEVEL_DEBUG, "%s: blocked a write, starting reconnect", kWho);
  l->link = Link::kReconnecting;
  // K_IO_WOULDBLOCK is the good result here: the reconnect has begun. Callers compare against it
  // and treat anything else as failure.
  return K_IO_WOULDBLOCK;
}

// Frames one request into write_buffer and writes it out.
int send_request(Layer* l, const uint8_t* bytes, size_t n, bool cancel) {
  const size_t start = l->write_buffer.size();
  l->write_buffer.push_back(kStxB);
  l->write_buffer.insert(l->write_buffer.end(), bytes, bytes + n);
  l->write_buffer.push_back(static_cast<uint8_t>(kEtx));
  uint8_t lrc = 0;
  // The LRC is the XOR of everything after the STX, ETX included. For the bytes "A14" alone: 41 ^
  // 31 ^ 34 ^ 03 = 47 (hex).
  for (size_t i = start + 1; i < l->write_buffer.size(); ++i) lrc ^= l->write_buffer[i];
  l->write_buffer.push_back(lrc);
  // A cancel leaves last_request and can_write alone, so the request it interrupts is still the
  // one to be resent and still waits for its EOT.
  if (cancel) {
    l->out_of_band = true;
  } else {
    l->last_request.assign(l->write_buffer.begin() + static_cast<std::ptrdiff_t>(start),
                           l->write_buffer.end());
    l->can_write = false;
  }
  // A link found closed here counts as success if it may be reopened: on_end() then sees the
  // filled write_buffer and reconnects, and on_connected() writes it out.
  int rc = write_out(l);
  // The frame stays for the new link.
  if (rc == K_IO_CLOSED && eligible(l)) rc = K_IO_OK;
  return rc;
}

// The next held-back request, once the link and the terminal take it.
void send_waiting(Layer* l) {
  // At most one request leaves per call, since send_request() clears can_write. The next one
  // follows after the EOT.
  if (l->waiting.empty() || !l->can_write || !l->write_buffer.empty() ||
      l->link != Link::kConnected) {
    return;
  }
  const std::vector<uint8_t> next = std::move(l->waiting.front());
  l->waiting.pop_front();
  if (send_request(l, next.data(), next.size(), false) != K_IO_OK) {
    set_error(l, "Error writing message");
    K_io_layer_soft_event(l->io, l->index, K_EVENT_ERROR);
  }
}

// One call is one request, taken whole or not at all: `*len` is either the full size or 0. K_IO_OK
// may also mean that the request was only copied into `waiting`.
int layer_write(K_io_t*, int, void* handle, const void* data, size_t* len) {
  auto* l = static_cast<Layer*>(handle);
  if (l == nullptr || data == nullptr || len == nullptr || *len == 0) return K_IO_INVALID;
  const size_t n = *len;
  *len = 0;
  const auto* bytes = static_cast<const uint8_t*>(data);
  const bool cancel = n >= 3 && std::memcmp(bytes, "A14", 3) == 0;
  auto hold = [&]() {
    if (l->waiting.size() >= kMaxWaiting) return K_IO_WOULDBLOCK;
    l->waiting.emplace_back(bytes, bytes + n);
    *len = n;
    return K_IO_OK;
  };
  if (l->reconnect_on_write && l->link == Link::kReconnecting) {
    KD_dev_log(l->dev, KD_LOGLEVEL_DEBUG, "%s: blocked a write, waiting on reconnect", kWho);
    return cancel ? K_IO_WOULDBLOCK : hold();
  }
  if (l->link == Link::kDisconnected && eligible(l)) {
    if (reconnect_for_write(l) != K_IO_WOULDBLOCK) return K_IO_ERR;
    return cancel ? K_IO_WOULDBLOCK : hold();
  }
  // A cancel needs just an empty write_buffer and passes both the request in flight and the queue.
  // Other requests also queue up while older ones wait, which keeps their order.
  if (cancel) {
    if (!l->write_buffer.empty()) return K_IO_WOULDBLOCK;
  } else if (!l->can_write || !l->write_buffer.empty() || !l->waiting.empty()) {
    return hold();
  }
  const int rc = send_request(l, bytes, n, cancel);
  if (rc == K_IO_OK) *len = n;
  return rc;
}

int layer_read(K_io_t*, int, void* handle, void* buf, size_t* len) {
  auto* l = static_cast<Layer*>(handle);
  if (l == nullptr || buf == nullptr || len == nullptr || *len == 0) return K_IO_INVALID;
  const size_t room = *len;
  *len = 0;
  // One response per read event, so that the layer above never gets two as one.
  if (l->handed_out) return K_IO_WOULDBLOCK;
  (void)drain(l);
  if (!l->reader.ready()) return K_IO_WOULDBLOCK;
  *len = l->reader.take(static_cast<uint8_t*>(buf), room);
  // With room for 4 bytes, a 10-byte response takes three reads (4, 4, 2). handed_out is set after
  // the last one, so the reads in between are not blocked.
  if (!l->reader.ready()) {
    l->handed_out = true;
    // Raised below this layer, so that it comes through here and opens the next read.
    if (l->reader.has_input()) K_io_layer_soft_event(l->io, l->index - 1, K_EVENT_READ);
  }
  return K_IO_OK;
}

// Returns true to consume the event, false to let the layer above see it and read. Clearing
// handed_out is what allows the next response to be read.
bool on_read_event(Layer* l) {
  l->handed_out = false;
  bool any = false;
  int result = 1;
  int rc = K_IO_OK;
  for (;;) {
    uint8_t chunk[kReadChunk];
    size_t n = sizeof chunk;
    rc = K_io_layer_read(l->io, l->index - 1, chunk, &n);
    if (rc != K_IO_OK || n == 0) break;
    any = true;
    l->reader.append(chunk, n);
    result = drain(l);
  }
  // A closed link is not treated as an error here: bytes that arrived before the close are still
  // processed and passed up, and the end of the link comes as its own event.
  if (rc == K_IO_ERR || rc == K_IO_INVALID) {
    set_error(l, "Error reading message");
    K_io_layer_soft_event(l->io, l->index, K_EVENT_ERROR);
    return true;
  }
  // The event raised by layer_read() may bring no new bytes. The frame that was held behind the
  // previous response is processed now.
  if (!any && l->reader.has_input()) result = drain(l);
  return result != 0 && !l->reader.ready();
}

// Hides a reconnect from the layer above, which sees the first connection only. What is left in
// write_buffer goes out before the held-back requests, so the order survives the change of link.
bool on_connected(Layer* l) {
  if (l->resend_timer == nullptr) l->resend_timer = K_io_timer_add(l->io, on_resend_timer, l);
  bool pass = true;
  bool reconnected = false;
  if (l->reconnect_on_write) {
    switch (l->link) {
      case Link::kConnected:
        KD_dev_log(l->dev, KD_LOGLEVEL_DEBUG, "%s: ignoring duplicate connected event", kWho);
        pass = false;
        break;
      case Link::kReconnecting:
        KD_dev_log(l->dev, KD_LOGLEVEL_DEBUG, "%s: reconnection successful", kWho);
        reconnected = true;
        pass = false;
        break;
      case Link::kDisconnected:
        KD_dev_log(l->dev, KD_LOGLEVEL_DEBUG, "%s: initial connection successful", kWho);
        break;
    }
  }
  l->was_connected = true;
  l->link = Link::kConnected;
  // A request still waiting to go out keeps the next one back.
  l->can_write = l->write_buffer.empty() || l->out_of_band;
  if (write_out(l) != K_IO_OK) {
    set_error(l, "Error writing message");
    K_io_layer_soft_event(l->io, l->index, K_EVENT_ERROR);
    return true;
  }
  send_waiting(l);
  // The layer above goes on writing.
  if (reconnected) K_io_layer_soft_event(l->io, l->index, K_EVENT_WRITE_READY);
  return !pass;
}

// Decides by what is outstanding: unsent bytes or an unanswered request reconnect at once, while
// an idle link stays down until the next write. If the link may not be reopened, the event goes
// up.
bool on_end(Layer* l, int event) {
  l->link = Link::kDisconnected;
  if (!eligible(l)) {
    l->was_connected = false;
    return false;
  }
  KD_dev_log(l->dev, KD_LOGLEVEL_DEBUG, "%s: received %s event, consuming it", kWho,
             event == K_EVENT_ERROR ? "ERROR" : "DISCONNECTED");
  if (!l->write_buffer.empty()) {
    KD_dev_log(l->dev, KD_LOGLEVEL_DEBUG, "%s: write data pending", kWho);
    KD_dev_log(l->dev, KD_LOGLEVEL_DEBUG, "%s: attempting reconnect", kWho);
    // Cleared so that eligible() fails if the new link ends before it connects. That end is then
    // reported upwards instead of starting another reconnect; on_connected() sets the flag again.
    l->was_connected = false;
    if (K_io_reconnect(l->io) != K_IO_OK) return false;
    l->link = Link::kReconnecting;
    return true;
  }
  if (!l->can_write && !l->last_request.empty()) {
    // The terminal left without answering the request: it goes out again on a new link.
    if (reconnect_for_write(l) != K_IO_WOULDBLOCK) {
      l->was_connected = false;
      return false;
    }
    // Set only after the reconnect has begun. on_connected() finds the buffer filled, keeps
    // can_write false and sends the request again.
    l->write_buffer = l->last_request;
    return true;
  }
  // The next request reconnects.
  K_io_layer_soft_event(l->io, l->index, K_EVENT_WRITE_READY);
  return true;
}

bool layer_event(K_io_t*, int, void* handle, int event) {
  auto* l = static_cast<Layer*>(handle);
  switch (event) {
    case K_EVENT_CONNECTED:
      return on_connected(l);
    case K_EVENT_WRITE_READY:
      if (write_out(l) != K_IO_OK) {
        set_error(l, "Error writing message");
        K_io_layer_soft_event(l->io, l->index, K_EVENT_ERROR);
        return true;
      }
      return false;
    case K_EVENT_READ:
      return on_read_event(l);
    case K_EVENT_DISCONNECTED:
    case K_EVENT_ERROR:
      return on_end(l, event);
    default:
      return false;
  }
}

// layer_destroy() calls this too, so it may run twice. Clearing the pointer keeps the timer from
// being removed twice and turns start_resend_timer() into a no-op.
void layer_unregister(K_io_t*, int, void* handle) {
  auto* l = static_cast<Layer*>(handle);
  K_event_timer_remove(l->resend_timer);
  l->resend_timer = nullptr;
}

// Deliberately empty: write_buffer, last_request and waiting have to outlive a reconnect, because
// on_connected() sends them over the new link.
void layer_reset(K_io_t*, int, void*) {}

void layer_destroy(K_io_t* io, int index, void* handle) {
  layer_unregister(io, index, handle);
  delete static_cast<Layer*>(handle);
}

const char* layer_errormsg(K_io_t*, int, void* handle) {
  auto* l = static_cast<Layer*>(handle);
  return l->error_text[0] != '\0' ? l->error_text : nullptr;
}

bool layer_init(K_io_t* io, int index, void* handle) {
  auto* l = static_cast<Layer*>(handle);
  l->io = io;
  // `index - 1` addresses the layer below in the reads and writes, while events for the layer
  // above are raised at `index`.
  l->index = index;
  return true;
}

}  // namespace
}  // namespace kd::pax

extern "C" {

// Once added, the Layer belongs to the connection and layer_destroy() frees it; if adding fails it
// is deleted here. `dev` is only borrowed and must stay valid as long as the layer is in use.
bool KD_pax_io_layer(K_io_t* io, KD_dev_t* dev, bool reconnect_on_write) noexcept {
  if (io == nullptr || dev == nullptr) return false;
  auto* l = new (std::nothrow) kd::pax::Layer;
  if (l == nullptr) return false;
  l->dev = dev;
  l->reconnect_on_write = reconnect_on_write;
  K_io_layer_cbs_t cbs{};
  cbs.init = kd::pax::layer_init;
  cbs.read = kd::pax::layer_read;
  cbs.write = kd::pax::layer_write;
  cbs.processevent = kd::pax::layer_event;
  cbs.unregister = kd::pax::layer_unregister;
  cbs.reset = kd::pax::layer_reset;
  cbs.destroy = kd::pax::layer_destroy;
  cbs.errormsg = kd::pax::layer_errormsg;
  if (K_io_layer_add(io, kd::pax::kLayerName, l, &cbs) < 0) {
    delete l;
    return false;
  }
  return true;
}

// Drops only the requests still queued. One already framed stays in write_buffer or last_request
// and can still be sent or resent.
void KD_pax_layer_drop_waiting(K_io_t* io) noexcept {
  if (io == nullptr) return;
  const int index = K_io_layer_find(io, kd::pax::kLayerName);
  auto* l = index >= 0 ? static_cast<kd::pax::Layer*>(K_io_layer_handle(io, index)) : nullptr;
  if (l != nullptr) l->waiting.clear();
}

// True from the framing of a request until its EOT, so also while response frames are arriving. A
// cancel does not change it.
bool KD_pax_layer_waiting_for_response(K_io_t* io) noexcept {
  if (io == nullptr) return false;
  const int index = K_io_layer_find(io, kd::pax::kLayerName);
  if (index < 0) return false;
  const auto* l = static_cast<const kd::pax::Layer*>(K_io_layer_handle(io, index));
  return l != nullptr && !l->can_write;
}

}  // extern "C"
