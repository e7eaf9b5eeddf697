// The simulated NGA reader: codecs, MSR block builder and the reader on its endpoint.

#include "nga.h"

#include <algorithm>
#include <cstring>

namespace ngasim {
namespace {

// Bytes that open and close a frame and, for ACK and NAK, start a reply's payload. A payload may
// itself hold 02 or 03, so a frame's end is found from its length and not by looking for ETX.
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
// A length above this marks the STX before it as a stray 02. Without the limit, a false length of
// up to 65535 would leave the stream parser waiting for bytes that may not come.
constexpr size_t kMaxStreamPayload = 6000;

struct Checks {
  uint8_t lrc = 0;
  uint8_t sum = 0;
};
// Both checks cover the payload only, not STX or the length. The sum wraps at 256. For 78 46 01
// the XOR is 3F and the sum BF, so the frame is 02 03 00 78 46 01 3F BF 03.
Checks checks_of(std::span<const uint8_t> b) {
  Checks c;
  for (uint8_t x : b) {
    c.lrc ^= x;
    c.sum = static_cast<uint8_t>(c.sum + x);
  }
  return c;
}

struct CommandName {
  std::vector<uint8_t> bytes;
  const char* name;
};
// Searched from the top, and the first entry whose bytes begin the payload wins. An entry that is
// a prefix of another has to stand below the longer one, or the longer one is never found.
const CommandName kCommands[] = {
    {{0x78, 0x46, 0x01}, "firmware version"},
    {{0x78, 0x46, 0x02}, "serial number"},
    {{0x78, 0x46, 0x20}, "model number"},
    {{0x78, 0x46, 0x49}, "reboot"},
    {{0x78, 0x46, 0x7A}, "start firmware update"},
    {{0x78, 0x31}, "firmware version"},
    {{0x72, 0x46, 0x08, 0x02}, "kernel version"},
    {{0x72, 0x46, 0x02, 0x01}, "read terminal data"},
    {{0x72, 0x46, 0x02, 0x02}, "delete terminal data"},
    {{0x72, 0x46, 0x02, 0x03}, "load terminal data"},
    {{0x72, 0x53, 0x01, 0x29, 0x01, 0x30}, "quick chip off"},
    {{0x72, 0x53, 0x01, 0x28, 0x01}, "terminal configuration"},
    {{0x73, 0x53, 0x01, 0x50, 0x01, 0x31}, "expiry date shown"},
    {{0x73, 0x53, 0x01, 0x49, 0x01, 0x06}, "first six digits shown"},
    {{0x73, 0x53, 0x01, 0x1A, 0x01, 0x32}, "MSR buffer on"},
    {{0x73, 0x46, 0x50, 0x01, 0x30}, "arm swipe"},
    {{0x73, 0x46, 0x50, 0x01, 0x32}, "disarm swipe"},
    {{0x73, 0x46, 0x51, 0x01, 0x30}, "swipe data"},
    {{0x78, 0x53, 0x01, 0x50}, "set date and time"},
    {{0x78, 0x53, 0x01, 0x11}, "MSR LED"},
    {{0x72, 0x46, 0x20, 0x00, 0x00, 0x00}, "ICC LED off"},
    {{0x72, 0x46, 0x20, 0x01}, "ICC LED on"},
    {{0x72, 0x46, 0x20, 0x02}, "ICC LED blink"},
    {{0x72, 0x46, 0x24}, "card status"},
    {{0x72, 0x46, 0x05, 0x01}, "EMV start"},
    {{0x72, 0x46, 0x05, 0x02}, "EMV continue"},
    {{0x72, 0x46, 0x05, 0x03}, "EMV complete"},
    {{0x72, 0x46, 0x06}, "EMV cancel"},
    {{0x72, 0x46, 0x04, 0x04}, "delete CA keys"},
    {{0x72, 0x46, 0x04, 0x03}, "load CA key"},
    {{0x72, 0x46, 0x01, 0x04}, "delete AIDs"},
    {{0x72, 0x46, 0x01, 0x03}, "load AID"},
    {{0x42}, "firmware block"},
};

struct FaultName {
  const char* name;
  Fault fault;
};
constexpr FaultName kFaults[] = {
    {"none", Fault::kNone},          {"silent", Fault::kSilent},
    {"late", Fault::kLate},          {"nak", Fault::kNak},
    {"bad-lrc", Fault::kBadLrc},     {"bad-sum", Fault::kBadSum},
    {"no-etx", Fault::kNoEtx},       {"split", Fault::kSplit},
    {"two-frames", Fault::kTwoFrames}, {"garbage", Fault::kGarbage},
    {"unsolicited", Fault::kUnsolicited}, {"drop", Fault::kDrop},
};

// Stand-in cipher text: the simulator holds no key, the driver never decrypts.
}  // namespace

std::vector<uint8_t> frame(std::span<const uint8_t> payload) {
  const Checks c = checks_of(payload);
  std::vector<uint8_t> out;
  out.reserve(payload.size() + 6);
  out.push_back(kStx);
  out.push_back(static_cast<uint8_t>(payload.size() & 0xFF));
  out.push_back(static_cast<uint8_t>(payload.size() >> 8));
  out.insert(out.end(), payload.begin(), payload.end());
  out.push_back(c.lrc);
  out.push_back(c.sum);
  out.push_back(kEtx);
  return out;
}

std::vector<std::vector<uint8_t>> hid_reports(std::span<const uint8_t> bytes, size_t size,
                                              size_t per_report) {
  // The count shares its byte with the more bit, so it has seven bits and room stops at 7F. A
  // nonzero per_report must not exceed size - 2, because the copy starts at byte 2 of a report of
  // size bytes.
  const size_t room = std::min<size_t>(per_report == 0 ? size - 2 : per_report, 0x7F);
  std::vector<std::vector<uint8_t>> out;
  for (size_t pos = 0; pos < bytes.size();) {
    const size_t left = bytes.size() - pos;
    const size_t n = std::min(left, room);
    std::vector<uint8_t> r(size, 0);
    // With 65-byte reports, 100 bytes go out as 63 and 37: the first report has BF here (80 + 3F),
    // the last 25.
    r[1] = static_cast<uint8_t>((left > n ? 0x80 : 0) | n);
    std::memcpy(r.data() + 2, bytes.data() + pos, n);
    out.push_back(std::move(r));
    pos += n;
  }
  return out;
}

// Bytes may arrive in pieces of any length. An unfinished frame stays in buf_ until a later call
// completes it, and one call can return several frames or none.
std::vector<Frame> StreamFrames::feed(std::span<const uint8_t> bytes) {
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  std::vector<Frame> out;
  for (;;) {
    auto stx = std::find(buf_.begin(), buf_.end(), kStx);
    buf_.erase(buf_.begin(), stx);
    if (buf_.size() < 3) break;
    const size_t n = buf_[1] | static_cast<size_t>(buf_[2]) << 8;
    if (n > kMaxStreamPayload) {
      // Drops just this STX, not the bytes behind it, since the real start of a frame may be among
      // them.
      buf_.erase(buf_.begin());
      continue;
    }
    if (buf_.size() < n + 6) break;
    Frame f;
    f.payload.assign(buf_.begin() + 3, buf_.begin() + 3 + static_cast<ptrdiff_t>(n));
    const Checks c = checks_of(f.payload);
    // A frame with wrong checks is still cut out whole and returned, so the reader can answer it
    // with a NAK.
    f.checks_ok = c.lrc == buf_[3 + n] && c.sum == buf_[4 + n] && buf_[5 + n] == kEtx;
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(n + 6));
    out.push_back(std::move(f));
  }
  return out;
}

// pending_ gathers bytes until a full report is there, and message_ gathers the payloads of
// reports until one comes without the more bit. Both last from call to call.
std::optional<std::vector<uint8_t>> HidMessages::feed(std::span<const uint8_t> report) {
  pending_.insert(pending_.end(), report.begin(), report.end());
  std::optional<std::vector<uint8_t>> whole;
  while (pending_.size() >= size_) {
    // The clamp keeps a count larger than the report can hold from reaching into the bytes of the
    // next report.
    const size_t n = std::min<size_t>(pending_[1] & 0x7F, size_ - 2);
    const bool more = (pending_[1] & 0x80) != 0;
    message_.insert(message_.end(), pending_.begin() + 2, pending_.begin() + 2 + static_cast<ptrdiff_t>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(size_));
    if (!more) {
      whole = std::move(message_);
      // A moved-from vector has no guaranteed content, so it is cleared before the next message is
      // gathered in it.
      message_.clear();
    }
  }
  return whole;
}

bool fault_from_name(std::string_view name, Fault* out) {
  for (const FaultName& f : kFaults) {
    if (name == f.name) {
      *out = f.fault;
      return true;
    }
  }
  return false;
}

std::string_view command_name(std::span<const uint8_t> payload, size_t* len) {
  for (const CommandName& c : kCommands) {
    if (payload.size() >= c.bytes.size() &&
        std::equal(c.bytes.begin(), c.bytes.end(), payload.begin())) {
      *len = c.bytes.size();
      return c.name;
    }
  }
  *len = std::min<size_t>(payload.size(), 2);
  return "command";
}

// The timer fires once per start; arm() sets it again for whatever is due next.
Reader::Reader(devsim::Endpoint* ep, Wire wire, size_t report_size)
    : ep_(ep), wire_(wire), report_size_(report_size), hid_(report_size) {
  timer_ = K_event_timer_add(ep_->loop(), &Reader::on_timer, this);
  K_event_timer_set_firecount(timer_, 1);
  ep_->set_handler([this](devsim::Endpoint&, std::span<const uint8_t> b) { on_bytes(b); });
}

// The handler and the timer both hold this, so both are taken away before the members go.
Reader::~Reader() {
  ep_->set_handler(nullptr);
  K_event_timer_remove(timer_);
}

int64_t Reader::now() const { return K_event_loop_now_ms(ep_->loop()); }

void Reader::set_fault(Fault fault, int times, int64_t late_ms, uint16_t nak_code) {
  fault_ = fault;
  fault_times_ = times;
  late_ms_ = late_ms;
  nak_code_ = nak_code;
}

// Over HID the reports are first joined into a message, which then passes through the same stream
// parser as serial bytes. From there on the two wires share one path.
void Reader::on_bytes(std::span<const uint8_t> bytes) {
  if (wire_ == Wire::kStream) {
    for (const Frame& f : stream_.feed(bytes)) on_frame(f);
    return;
  }
  if (auto msg = hid_.feed(bytes)) {
    for (const Frame& f : stream_.feed(*msg)) on_frame(f);
  }
}

void Reader::on_frame(const Frame& f) {
  // Recorded before the checks are looked at, so received() also holds damaged frames and those
  // that get no answer.
  received_.push_back(f);
  received_times_.push_back(now());
  if (transcript_ != nullptr) {
    size_t n = 0;
    const std::string_view name = command_name(f.payload, &n);
    // Only the bytes that name the command are handed over, not the rest of the payload.
    transcript_->host_command(now(), std::span(f.payload).first(n), name);
  }
  if (!f.checks_ok) {
    reply({kNak, 0x90, 0x32}, 0);
    return;
  }
  if (scenario_ != nullptr) {
    if (const devsim::Rule* r = scenario_->match(f.payload)) {
      std::vector<uint8_t> answer;
      switch (r->act) {
        case devsim::Act::kReply:
          answer.push_back(kAck);
          answer.insert(answer.end(), r->reply.begin(), r->reply.end());
          break;
        case devsim::Act::kAckOnly:
          answer.push_back(kAck);
          break;
        case devsim::Act::kNak:
          answer.push_back(kNak);
          answer.insert(answer.end(), r->reply.begin(), r->reply.end());
          break;
        case devsim::Act::kSilent:
          // Returns without passing through reply(), so a silent rule does not use up one of the
          // fault's replies. The same goes for a drop rule.
          return;
        case devsim::Act::kDrop:
          later(r->delay_ms, {}, true);
          return;
      }
      reply(std::move(answer), r->delay_ms);
      return;
    }
  }
  if (answerer_) {
    // nullopt means the command is not known here and falls through to the NAK below, while an
    // empty vector means it is known and stays unanswered.
    if (auto a = answerer_(f.payload)) {
      if (a->empty()) return;  // the command gets no answer
      reply(std::move(*a), 0);
      return;
    }
  }
  reply({kNak, static_cast<uint8_t>(0x6A), 0x00}, 0);
}

// Answers to the host's frames pass through here, the NAK for bad checks included, and each one
// counts against the fault. Messages from send_payload() and the timer go straight to
// write_frame() and do not count.
void Reader::reply(std::vector<uint8_t> payload, int64_t delay_ms) {
  Fault fault = Fault::kNone;
  if (fault_ != Fault::kNone) {
    fault = fault_;
    // With times 2 the count goes 2, 1, 0 and the fault ends with the second reply. A count that
    // starts at 0 is not decremented, so the fault stays on.
    if (fault_times_ > 0 && --fault_times_ == 0) fault_ = Fault::kNone;
  }
  switch (fault) {
    case Fault::kSilent:
      return;
    case Fault::kDrop:
      later(0, {}, true);
      return;
    case Fault::kLate:
      // Added to the rule's own delay: a rule of 200 ms with the default 5000 gives 5200 ms.
      delay_ms += late_ms_;
      break;
    case Fault::kNak:
      payload = {kNak, static_cast<uint8_t>(nak_code_ >> 8), static_cast<uint8_t>(nak_code_)};
      break;
    default:
      break;
  }
  if (delay_ms > 0 || fault == Fault::kLate) {
    // Faults that shape the bytes apply when the reply leaves; a late reply leaves clean.
    later(delay_ms, std::move(payload), false);
    return;
  }
  write_frame(payload, fault);
}

void Reader::send_payload(std::span<const uint8_t> payload) { write_frame(payload, Fault::kNone); }

// The transcript gets the payload before a fault changes the bytes, so it shows what was meant and
// not what went over the wire. With n payload bytes, the LRC is at 3 + n, the sum at 4 + n and ETX
// at 5 + n.
void Reader::write_frame(std::span<const uint8_t> payload, Fault fault) {
  if (transcript_ != nullptr) transcript_->device(now(), payload);
  std::vector<uint8_t> bytes = frame(payload);
  const size_t n = payload.size();
  switch (fault) {
    case Fault::kBadLrc:
      bytes[3 + n] ^= 0x5A;
      break;
    case Fault::kBadSum:
      bytes[4 + n] ^= 0x5A;
      break;
    case Fault::kNoEtx:
      bytes[5 + n] = 0x04;
      break;
    case Fault::kTwoFrames:
      if (wire_ == Wire::kHid) {
        // Two messages, each in reports of its own, written back to back.
        std::vector<uint8_t> both;
        for (int i = 0; i < 2; ++i) {
          for (const auto& r : hid_reports(bytes, report_size_)) both.insert(both.end(), r.begin(), r.end());
        }
        ep_->send(both);
        return;
      } else {
        // The copy is needed because a vector must not be given its own range to insert.
        const std::vector<uint8_t> again = bytes;
        bytes.insert(bytes.end(), again.begin(), again.end());
      }
      break;
    case Fault::kGarbage:
      // None of these bytes is an STX, so a parser that searches for one skips them and finds the
      // real frame.
      bytes.insert(bytes.begin(), {0xFF, 0x00, 0x41});
      break;
    case Fault::kUnsolicited: {
      const uint8_t note[] = {0x62, 0x46, 0xA3, 0x00};
      if (transcript_ != nullptr) transcript_->device(now(), note);
      write_raw(frame(note), false);
      break;
    }
    default:
      break;
  }
  write_raw(bytes, fault == Fault::kSplit);
}

void Reader::write_raw(std::span<const uint8_t> bytes, bool split) {
  if (wire_ == Wire::kHid) {
    // A HID split keeps full-size reports but puts at most 8 payload bytes in each: a 20-byte
    // frame becomes 8, 8 and 4.
    for (const auto& r : hid_reports(bytes, report_size_, split ? 8 : 0)) ep_->send(r);
    return;
  }
  if (!split || bytes.size() < 2) {
    ep_->send(bytes);
    return;
  }
  const size_t half = bytes.size() / 2;
  ep_->send(bytes.first(half));
  // The second half is copied because the caller's buffer does not outlive this call. It is marked
  // raw so that on_timer() does not frame it again.
  later_.push_back(Later{now() + 1, std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(half), bytes.end()),
                         false, true});
  arm();
}

// Even a delay of 0 waits for the timer, so a message queued by an answerer leaves after a reply
// that is written directly. upper_bound places a new entry behind those due at the same time,
// which keeps them in the order they were queued.
void Reader::later(int64_t delay_ms, std::vector<uint8_t> payload, bool drop) {
  const int64_t due = now() + delay_ms;
  auto at = std::upper_bound(later_.begin(), later_.end(), due,
                             [](int64_t d, const Later& l) { return d < l.due_ms; });
  later_.insert(at, Later{due, std::move(payload), drop, false});
  arm();
}

// Has to follow each change to later_, as the new entry may be due before the one the timer was
// set for. An overdue entry gets a wait of 0, not a negative one.
void Reader::arm() {
  K_event_timer_stop(timer_);
  if (later_.empty()) return;
  const int64_t wait = later_.front().due_ms - now();
  K_event_timer_start(timer_, wait > 0 ? wait : 0);
}

void Reader::on_timer(K_event_loop_t*, int, K_io_t*, void* arg) {
  auto* self = static_cast<Reader*>(arg);
  const int64_t t = self->now();
  while (!self->later_.empty() && self->later_.front().due_ms <= t) {
    // Taken off the queue before it is acted on, so the entry in hand does not depend on later_
    // while it is sent.
    Later l = std::move(self->later_.front());
    self->later_.pop_front();
    if (l.drop) {
      self->ep_->disconnect();
    } else if (l.raw) {
      self->ep_->send(l.payload);
    } else {
      self->write_frame(l.payload, Fault::kNone);
    }
  }
  self->arm();
}

}  // namespace ngasim
