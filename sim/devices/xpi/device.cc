// The simulated XPI PIN pad.

#include "device.h"

#include <algorithm>
#include <cstring>

#include "kbase/card_mask.hpp"
#include "kbase/codec.hpp"

namespace xpisim {
namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kEot = 0x04;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
constexpr char kFs = 0x1C;
constexpr size_t kSplitAt = 1 + 5;  // STX and five bytes in the first write of a split answer

const char* const kLengthRequests[] = {"C30", "C32", "C34", "C36"};
const char* const kLengthReplies[] = {"C20", "C31", "C33", "C34", "C36", "C53", "C54", "E02"};
const char* const kAckOnly[] = {"M42", "S00", "S01", "S14"};

template <size_t N>
bool one_of(const char* const (&list)[N], const std::string& command) {
  for (const char* c : list) {
    if (command == c) return true;
  }
  return false;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  size_t at = 0;
  for (;;) {
    const size_t next = text.find(sep, at);
    parts.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) return parts;
    at = next + 1;
  }
}

std::vector<uint8_t> frame_of(const std::string& body, bool good_lrc = true) {
  std::vector<uint8_t> f = {kStx};
  uint8_t lrc = 0;
  for (char c : body) {
    f.push_back(static_cast<uint8_t>(c));
    lrc ^= static_cast<uint8_t>(c);
  }
  f.push_back(kEtx);
  lrc ^= kEtx;
  f.push_back(good_lrc ? lrc : static_cast<uint8_t>(lrc ^ 0xFF));
  return f;
}

// The card numbers of the PIN pad's answers masked as the host's log masks them.
void mask_card_data(std::string* text) {
  if (std::string masked; text->starts_with("< ") && k::mask_card_numbers(*text, &masked)) {
    *text = std::move(masked);
  }
}

// The E07 payload of TAG=VALUE items.
std::string enc_payload(const std::string& items) {
  std::vector<uint8_t> body;
  for (const std::string& item : split(items, ',')) {
    const size_t eq = item.find('=');
    std::vector<uint8_t> tag;
    if (eq == std::string::npos || !k::hex_decode(item.substr(0, eq), &tag).ok() || tag.size() != 3) {
      continue;
    }
    const std::string value = item.substr(eq + 1);
    body.insert(body.end(), tag.begin(), tag.end());
    if (value.size() < 0x80) {
      body.push_back(static_cast<uint8_t>(value.size()));
    } else {
      body.push_back(0x82);
      body.push_back(static_cast<uint8_t>(value.size() >> 8));
      body.push_back(static_cast<uint8_t>(value.size() & 0xFF));
    }
    body.insert(body.end(), value.begin(), value.end());
  }
  std::vector<uint8_t> payload = {0x02, 0x00, 0x00, 0x00, static_cast<uint8_t>(body.size() >> 8),
                                  static_cast<uint8_t>(body.size() & 0xFF)};
  payload.insert(payload.end(), body.begin(), body.end());
  return k::base64_encode(payload);
}

}  // namespace

bool apply_facts(const devsim::Scenario& s, Facts* f, std::string* bad) {
  struct Field {
    const char* key;
    std::string Facts::*field;
  };
  const Field fields[] = {{"model", &Facts::model},   {"appver", &Facts::appver},
                          {"kernel", &Facts::kernel}, {"serial", &Facts::serial},
                          {"enc", &Facts::enc},       {"keyid", &Facts::keyid},
                          {"swipe", &Facts::swipe},   {"e07", &Facts::e07},
                          {"loadid", &Facts::loadid}, {"m43", &Facts::m43},
                          {"fault", &Facts::fault}};
  for (const auto& [key, value] : s.device) {
    bool known = false;
    for (const Field& fl : fields) {
      if (key == fl.key) {
        f->*fl.field = value;
        known = true;
      }
    }
    if (!known) {
      *bad = key;
      return false;
    }
  }
  return true;
}

PinPad::PinPad(devsim::Endpoint* ep, Facts facts)
    : ep_(ep), facts_(std::move(facts)), transcript_(&own_transcript_) {
  own_transcript_.set_mask(mask_card_data);
  ep_->set_handler([this](devsim::Endpoint&, std::span<const uint8_t> bytes) { on_bytes(bytes); });
}

void PinPad::use_transcript(devsim::Transcript* t) {
  transcript_ = t;
  transcript_->set_mask(mask_card_data);
}

int64_t PinPad::now() const { return K_event_loop_now_ms(ep_->loop()); }

void PinPad::send_bytes(const std::vector<uint8_t>& bytes) { ep_->send(std::span(bytes)); }

void PinPad::send_reply(const std::string& reply) {
  transcript_->device(now(), std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
  in_flight_ = frame_of(reply);
  if (fault("badlrc", open_)) {
    send_bytes(frame_of(reply, false));
  } else if (fault("split", open_) && in_flight_.size() > kSplitAt) {
    send_bytes(std::vector<uint8_t>(in_flight_.begin(), in_flight_.begin() + kSplitAt));
    send_bytes(std::vector<uint8_t>(in_flight_.begin() + kSplitAt, in_flight_.end()));
  } else {
    send_bytes(in_flight_);
  }
  open_.clear();
}

bool PinPad::fault(const char* kind, const std::string& command) {
  for (const std::string& f : split(facts_.fault, ',')) {
    const size_t colon = f.find(':');
    const std::string k = f.substr(0, colon);
    const std::string on = colon == std::string::npos ? std::string() : f.substr(colon + 1);
    if (k != kind || (!on.empty() && command.rfind(on, 0) != 0)) continue;
    if (k == "silent") return true;
    const std::pair<std::string, std::string> used(k, on);
    if (std::find(faults_used_.begin(), faults_used_.end(), used) != faults_used_.end()) continue;
    faults_used_.push_back(used);
    return true;
  }
  return false;
}

void PinPad::on_bytes(std::span<const uint8_t> bytes) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  size_t i = 0;
  while (i < pending_.size()) {
    const uint8_t b = pending_[i];
    if (b == kAck || b == kNak) {
      transcript_->host(now(), std::span(&b, 1));
      ++i;
      if (b == kAck) {
        in_flight_.clear();
      } else if (!in_flight_.empty()) {
        send_bytes(in_flight_);
      }
      continue;
    }
    if (b != kStx) {
      ++i;
      continue;
    }
    // The body ends at its ETX, or by its length for the requests that carry one.
    size_t end = 0;  // index of the ETX
    const std::string command(pending_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                              pending_.begin() + static_cast<std::ptrdiff_t>(std::min(i + 4, pending_.size())));
    if (command.size() == 3 && one_of(kLengthRequests, command)) {
      if (pending_.size() < i + 6) break;
      const size_t len = (size_t{pending_[i + 4]} << 8) | pending_[i + 5];
      end = i + 6 + len;
      if (pending_.size() < end + 2) break;
    } else {
      const auto etx = std::find(pending_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                 pending_.end(), kEtx);
      if (etx == pending_.end() || etx + 1 == pending_.end()) break;
      end = static_cast<size_t>(etx - pending_.begin());
    }
    std::string body(pending_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                     pending_.begin() + static_cast<std::ptrdiff_t>(end));
    uint8_t lrc = 0;
    for (size_t k = i + 1; k <= end; ++k) lrc ^= pending_[k];
    const bool good = pending_[end] == kEtx && lrc == pending_[end + 1];
    i = end + 2;
    transcript_->host(now(), std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    if (!good) {
      const uint8_t nak = kNak;
      transcript_->device(now(), std::span(&nak, 1));
      send_bytes({kNak});
      continue;
    }
    handle(body);
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(i));
}

void PinPad::handle(const std::string& body) {
  requests_.push_back(body);
  times_.push_back(now());
  const std::string command = body.substr(0, 3);
  if (fault("silent", body)) return;
  if (fault("nak", body)) {
    const uint8_t nak = kNak;
    transcript_->device(now(), std::span(&nak, 1));
    send_bytes({kNak});
    return;
  }
  std::vector<uint8_t> ack = {kAck};
  if (fault("garbage", body)) ack.insert(ack.begin(), {'?', 'x', kEtx});
  const uint8_t ack_byte = kAck;
  transcript_->device(now(), std::span(&ack_byte, 1));
  if (command == "S00" && !open_.empty()) {
    // The cancel overtakes the open request, which ends with EOT.
    const uint8_t eot = kEot;
    transcript_->device(now(), std::span(&eot, 1));
    ack.push_back(kEot);
    open_.clear();
    send_bytes(ack);
    return;
  }
  open_ = body;
  if (devsim::Rule* rule = scenario_.match(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()))) {
    switch (rule->act) {
      case devsim::Act::kSilent:
        open_.clear();
        return;
      case devsim::Act::kNak:
        open_.clear();
        send_bytes({kNak});
        return;
      case devsim::Act::kAckOnly:
        send_bytes(ack);
        return;
      case devsim::Act::kDrop:
        send_bytes(ack);
        ep_->disconnect();
        return;
      case devsim::Act::kReply:
        send_bytes(ack);
        send_reply(std::string(rule->reply.begin(), rule->reply.end()));
        return;
    }
  }
  send_bytes(ack);
  if (fault("drop", body)) {
    ep_->disconnect();
    return;
  }
  if (one_of(kAckOnly, command)) {
    if (command == "S14") shown_ = body.substr(3);
    open_.clear();
    return;
  }
  if (fault("eot", body)) {
    const uint8_t eot = kEot;
    transcript_->device(now(), std::span(&eot, 1));
    send_bytes({kEot});
    open_.clear();
    return;
  }
  const std::string reply = answer(body);
  if (!reply.empty()) send_reply(reply);
}

std::string PinPad::answer(const std::string& body) {
  const std::string command = body.substr(0, 3);
  const std::string fs(1, kFs);
  if (body.rfind("Z8", 0) == 0) return "Z800";
  if (command == "S95") {
    return "S9500" + fs + "11" + facts_.model + fs + "12" + facts_.appver + fs + "14" +
           facts_.kernel + fs + "15" + facts_.serial;
  }
  if (command == "E00") return "E01" + facts_.enc;
  if (command == "E14") return "E1400" + facts_.keyid;
  if (command == "S20") {
    const std::vector<std::string> f = split(facts_.swipe, ',');
    if (f.size() < 4) return std::string();  // no card comes: the request stays open
    return "S2000" + f[0] + fs + f[1] + fs + f[2] + fs + f[3];
  }
  if (command == "E06") return "E070008" + facts_.keyid + fs + "01=" + enc_payload(facts_.e07);
  if (command == "I02") return "I0200";
  if (command == "M43") {
    clock_ = body.substr(3);
    return "M43" + facts_.m43;
  }
  if (command == "M40") {
    const std::string hex = k::hex_encode(
        std::span(reinterpret_cast<const uint8_t*>(facts_.loadid.data()), facts_.loadid.size()));
    return "M40" + fs + "MLOADID=" + hex;
  }
  open_.clear();
  return std::string();
}

}  // namespace xpisim
