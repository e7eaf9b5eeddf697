// The simulated XPI PIN pad.

#include "device.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kbase/card_mask.hpp"
#include "kbase/codec.hpp"

namespace xpisim {
namespace {

// Plays a PIN pad towards a host over an endpoint, with answers taken from configurable facts,
// scenario rules and planned faults. Incoming bytes gather in on_bytes, which cuts out frames,
// checks them and passes each good body to handle. That one acknowledges and then consults faults
// and rules before answer builds the normal reply, which send_reply frames and sends. Two pieces
// of state tie this together: open_ holds the request still waiting for its reply, and in_flight_
// the last reply frame until the host acknowledges it.
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kEot = 0x04;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
constexpr char kFs = 0x1C;
constexpr size_t kSplitAt = 1 + 5;  // STX and five bytes in the first write of a split answer

// These requests carry a 16-bit length after the command, so their data may contain the ETX value
// and cannot be ended by searching for it.
const char* const kLengthRequests[] = {"C30", "C32", "C34", "C36", "D50"};
// For these the ACK is the whole answer; handle closes the request without calling answer.
const char* const kAckOnly[] = {"M42", "S00", "S01", "S14"};

template <size_t N>
bool one_of(const char* const (&list)[N], const std::string& command) {
  for (const char* c : list) {
    if (command == c) return true;
  }
  return false;
}

// Empty text gives no parts at all, while empty fields are kept: "a,,b" gives three parts and "a,"
// gives two. Callers use the number of parts to tell whether a fact is set.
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

// The LRC covers the body and the ETX but not the STX: "00." becomes 02 30 30 2E 03 2D. A bad LRC
// has all its bits flipped, D2 in this example, so it can never equal the right one.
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
  // Only lines that begin with "< ", the device's own, are masked; host lines stay as they are.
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
    // An item without "=", with a tag that is not hex or with a tag that is not three bytes long
    // is left out, and the others still go in.
    if (eq == std::string::npos || !k::hex_decode(item.substr(0, eq), &tag).ok() ||
        tag.size() != 3) {
      continue;
    }
    const std::string value = item.substr(eq + 1);
    body.insert(body.end(), tag.begin(), tag.end());
    // A length under 128 fits in one byte. A longer one is written as 82 and two bytes, high byte
    // first, so 300 becomes 82 01 2C.
    if (value.size() < 0x80) {
      body.push_back(static_cast<uint8_t>(value.size()));
    } else {
      body.push_back(0x82);
      body.push_back(static_cast<uint8_t>(value.size() >> 8));
      body.push_back(static_cast<uint8_t>(value.size() & 0xFF));
    }
    body.insert(body.end(), value.begin(), value.end());
  }
  // The last two of the six header bytes hold the body's length, high byte first.
  std::vector<uint8_t> payload = {0x02,
                                  0x00,
                                  0x00,
                                  0x00,
                                  static_cast<uint8_t>(body.size() >> 8),
                                  static_cast<uint8_t>(body.size() & 0xFF)};
  payload.insert(payload.end(), body.begin(), body.end());
  return k::base64_encode(payload);
}

// SHA-1 of the bytes, for checking uploaded files.
std::string sha1(const std::string& data) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string m = data;
  // Taken from the unpadded data, because the padding ends with this length in bits. For three
  // bytes, 0x80 and 52 zeros lead up to 56, and the eight length bytes fill the block of 64.
  const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  m.push_back(static_cast<char>(0x80));
  while (m.size() % 64 != 56) m.push_back('\0');
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<char>((bits >> (i * 8)) & 0xFF));
  // Used with 1, 5 and 30 only; a rotation by 0 would shift by 32, which is undefined for this
  // type.
  auto rol = [](uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
  for (size_t at = 0; at < m.size(); at += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      w[i] = 0;
      // The cast stops a char of 0x80 or more from being sign-extended over the bits gathered so
      // far.
      for (int k = 0; k < 4; ++k) w[i] = (w[i] << 8) | static_cast<uint8_t>(m[at + i * 4 + k]);
    }
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f = 0;
      uint32_t k = 0;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      const uint32_t t = rol(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rol(b, 30);
      b = a;
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  std::string out;
  // The digest is returned as 20 raw bytes, not hex, since upload_answer compares it with the raw
  // value of a tag.
  for (uint32_t v : h) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (i * 8)) & 0xFF));
  }
  return out;
}

std::string bytes_of_hex(const std::string& hex) {
  std::vector<uint8_t> b;
  // Text that is not hex gives an empty string, so one bad digit in a fact empties the whole piece
  // decoded with it.
  if (!k::hex_decode(hex, &b).ok()) return std::string();
  return std::string(b.begin(), b.end());
}

std::string hex_of(const std::string& bytes) {
  return k::hex_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                       true);
}

// A length-prefixed reply: command and status, the data's 16-bit length, the data.
std::string with_length(const std::string& head, const std::string& data) {
  // The length counts the data alone, without the head, high byte first: 300 bytes give 01 2C.
  std::string r = head;
  r.push_back(static_cast<char>((data.size() >> 8) & 0xFF));
  r.push_back(static_cast<char>(data.size() & 0xFF));
  return r + data;
}

// Tag and value of BER-TLV bytes (tags of up to three bytes), in order; stops at bad data.
std::vector<std::pair<std::string, std::string>> read_tlvs(std::string_view b) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < b.size()) {
    const size_t tag_at = i;
    // When the low five bits are all set the tag goes on, up to and including the first byte whose
    // high bit is clear. For DF E0 01, DF starts a long tag, E0 continues it and 01 ends it.
    if ((static_cast<uint8_t>(b[i++]) & 0x1F) == 0x1F) {
      while (i < b.size() && (static_cast<uint8_t>(b[i]) & 0x80) != 0) ++i;
      ++i;
    }
    if (i >= b.size()) break;
    const std::string tag = hex_of(std::string(b.substr(tag_at, i - tag_at)));
    size_t len = static_cast<uint8_t>(b[i++]);
    // Above 0x80 the low seven bits say how many length bytes follow: 82 01 2C means two of them,
    // giving 300.
    if (len > 0x80) {
      const size_t n = len & 0x7F;
      len = 0;
      for (size_t k = 0; k < n && i < b.size(); ++k)
        len = (len << 8) | static_cast<uint8_t>(b[i++]);
    }
    // A value that would run past the end stops the reading; the items found before it are still
    // returned.
    if (i + len > b.size()) break;
    out.emplace_back(tag, std::string(b.substr(i, len)));
    i += len;
  }
  return out;
}

// Sent as text in S22 replies, whole or cut into parts by signature_answer.
const std::string kSignature =
    "data:image/"
    "png;base64,"
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg"
    "==";

}  // namespace

bool apply_facts(const devsim::Scenario& s, Facts* f, std::string* bad) {
  struct Field {
    const char* key;
    std::string Facts::*field;
  };
  // Pairs each key with a pointer to its member, so a new fact needs one more row here and no
  // other change in this function.
  const Field fields[] = {{"model", &Facts::model},
                          {"appver", &Facts::appver},
                          {"kernel", &Facts::kernel},
                          {"serial", &Facts::serial},
                          {"enc", &Facts::enc},
                          {"keyid", &Facts::keyid},
                          {"swipe", &Facts::swipe},
                          {"e07", &Facts::e07},
                          {"loadid", &Facts::loadid},
                          {"m43", &Facts::m43},
                          {"fault", &Facts::fault},
                          {"card", &Facts::card},
                          {"icc", &Facts::icc},
                          {"pin_ksn", &Facts::pin_ksn},
                          {"cid", &Facts::cid},
                          {"c36", &Facts::c36},
                          {"c34", &Facts::c34},
                          {"script_status", &Facts::script_status},
                          {"upload_status", &Facts::upload_status},
                          {"m44", &Facts::m44},
                          {"confirm", &Facts::confirm},
                          {"entry", &Facts::entry},
                          {"select", &Facts::select},
                          {"sig_parts", &Facts::sig_parts},
                          {"z62", &Facts::z62},
                          {"keyed", &Facts::keyed}};
  for (const auto& [raw, value] : s.device) {
    std::string key = raw;  // flag spelling (pin-ksn) or key spelling (pin_ksn)
    std::replace(key.begin(), key.end(), '-', '_');
    bool known = false;
    for (const Field& fl : fields) {
      if (key == fl.key) {
        f->*fl.field = value;
        known = true;
      }
    }
    if (!known) {
      *bad = raw;
      return false;
    }
  }
  return true;
}

// The handler keeps this object's address, and transcript_ points at a member until use_transcript
// replaces it, so the object must not move and must outlive its use by the endpoint.
PinPad::PinPad(devsim::Endpoint* ep, Facts facts)
    : ep_(ep), facts_(std::move(facts)), transcript_(&own_transcript_) {
  own_transcript_.set_mask(mask_card_data);
  ep_->set_handler([this](devsim::Endpoint&, std::span<const uint8_t> bytes) { on_bytes(bytes); });
}

// The transcript stays the caller's and must live as long as the pad writes to it. It gets the
// same mask, so card numbers are hidden there too.
void PinPad::use_transcript(devsim::Transcript* t) {
  transcript_ = t;
  transcript_->set_mask(mask_card_data);
}

int64_t PinPad::now() const { return K_event_loop_now_ms(ep_->loop()); }

void PinPad::send_bytes(const std::vector<uint8_t>& bytes) { ep_->send(std::span(bytes)); }

void PinPad::send_reply(const std::string& reply) {
  transcript_->device(now(),
                      std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
  // The correct frame is kept even when a damaged or split one is sent, so a NAK from the host
  // brings a good copy.
  in_flight_ = frame_of(reply);
  if (fault("badlrc", open_)) {
    send_bytes(frame_of(reply, false));
  } else if (fault("split", open_) && in_flight_.size() > kSplitAt) {
    send_bytes(std::vector<uint8_t>(in_flight_.begin(), in_flight_.begin() + kSplitAt));
    send_bytes(std::vector<uint8_t>(in_flight_.begin() + kSplitAt, in_flight_.end()));
  } else {
    send_bytes(in_flight_);
  }
  // The faults above are matched against the open request, so it can be cleared only after they
  // have been checked.
  open_.clear();
}

// Looks for an entry of the form kind or kind:prefix in the fault fact. "silent" applies each
// time, while the others work once per kind and prefix. With "nak:S20,silent:E0" the first S20 is
// refused and the next is handled normally, but requests starting with E0 never get an answer.
// Asking uses an entry up, so ask just where the fault will be carried out.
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
  // A frame may come in pieces, or several in one read, so the bytes collect here until a frame is
  // complete.
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  size_t i = 0;
  while (i < pending_.size()) {
    const uint8_t b = pending_[i];
    if (b == kAck || b == kNak) {
      transcript_->host(now(), std::span(&b, 1));
      ++i;
      // An ACK ends the wait for the last reply; a NAK sends the same frame again, or does nothing
      // when no reply is waiting.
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
    // Holds fewer than three characters while the command is still arriving; the min keeps the
    // range inside the buffer.
    const std::string command(
        pending_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
        pending_.begin() + static_cast<std::ptrdiff_t>(std::min(i + 4, pending_.size())));
    if (command.size() == 3 && one_of(kLengthRequests, command)) {
      // STX, three command bytes and two length bytes have to be there before the length can be
      // read.
      if (pending_.size() < i + 6) break;
      const size_t len = (size_t{pending_[i + 4]} << 8) | pending_[i + 5];
      // With the frame at index 0 and a length of 5, the ETX is at 11 and the LRC at 12, so 13
      // bytes are needed.
      end = i + 6 + len;
      if (pending_.size() < end + 2) break;
    } else {
      const auto etx =
          std::find(pending_.begin() + static_cast<std::ptrdiff_t>(i) + 1, pending_.end(), kEtx);
      // The LRC follows the ETX, so an ETX at the very end is not enough. Leaving the loop keeps i
      // at the STX, and the partial frame waits for the next call.
      if (etx == pending_.end() || etx + 1 == pending_.end()) break;
      end = static_cast<size_t>(etx - pending_.begin());
    }
    std::string body(pending_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                     pending_.begin() + static_cast<std::ptrdiff_t>(end));
    uint8_t lrc = 0;
    for (size_t k = i + 1; k <= end; ++k) lrc ^= pending_[k];
    // The ETX needs its own check because for requests with a length its place was calculated, not
    // searched for.
    const bool good = pending_[end] == kEtx && lrc == pending_[end + 1];
    // Moves past the frame whether it was good or bad, so a refused frame is not read again.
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
  // Requests and times grow together, so the same index in both belongs to one request. Bodies
  // that a fault will answer are recorded too.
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
  // The stray bytes go in front of the ACK in the same write, and the host has to skip them to
  // find it.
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
  // From here on an S00 counts as a cancel, until a reply is sent or the request is closed.
  open_ = body;
  // Rules come before the normal answers, and also before the drop and eot faults, which are not
  // looked at once a rule has matched.
  if (devsim::Rule* rule =
          scenario_.match(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()))) {
    switch (rule->act) {
      case devsim::Act::kSilent:
        open_.clear();
        return;
      case devsim::Act::kNak:
        open_.clear();
        send_bytes({kNak});
        return;
      case devsim::Act::kAckOnly:
        // The request stays open, so the host can still cancel it with S00 and get an EOT.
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
  // An S00 with nothing open also ends up here and gets a plain ACK.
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
  // An empty answer sends nothing. For a known command the request stays open, as if the customer
  // had not acted yet; for an unknown one answer has already closed it.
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
    // All four fields are needed here, unlike the swipe under C30, which fills in missing tracks
    // with defaults.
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
  if (command == "D30") return "D3000";
  if (command == "C30") {
    if (facts_.card == "swipe") {
      const std::vector<std::string> f = split(facts_.swipe, ',');
      const std::string t1 = f.size() > 0 ? f[0] : "B4111111111111111^CARD/TEST^2612";
      const std::string t2 = f.size() > 1 ? f[1] : "4111111111111111=2612";
      std::string data;
      for (const std::string& t : {t1, t2}) {
        data += "\xC2";
        // The length is one more than the track's because it includes the zero byte that ends it.
        data.push_back(static_cast<char>(t.size() + 1));
        data += t;
        data.push_back('\0');
      }
      const bool tapped = f.size() > 3 && f[3] == "1";
      return with_length("C3121", data + bytes_of_hex(tapped ? "9F390191" : "9F390190"));
    }
    std::string icc = facts_.icc;
    // A given icc wins over the card kind; the built-in data is used only when it is empty.
    if (icc.empty() && facts_.card == "chip") {
      icc = "9F3901054F07A00000000310109F26081122334455667788";
    } else if (icc.empty() && facts_.card == "cless") {
      icc = "9F3901074F07A00000000310109FA0060204019F26081122334455667788";
    } else if (icc.empty()) {
      return std::string();  // no card comes: the request stays open
    }
    std::string tlv = bytes_of_hex(icc);
    // Added only when the fact has exactly two parts; they go into one tag with an FS between
    // them.
    if (const std::vector<std::string> pk = split(facts_.pin_ksn, ','); pk.size() == 2) {
      const std::string v = pk[0] + fs + pk[1];
      tlv += bytes_of_hex("9FA005");
      tlv.push_back(static_cast<char>(v.size()));
      tlv += v;
    }
    return with_length("C3100", tlv);
  }
  if (command == "C32") {
    std::string data = bytes_of_hex("C200C20131");
    // The length before cid is fixed at one byte, so the fact has to be two hex digits for the
    // tags after it to line up.
    data += bytes_of_hex("9F2701" + facts_.cid + "9F26088877665544332211");
    data.push_back('\0');
    return with_length("C3300", data);
  }
  if (command == "C36") {
    const std::string tlv =
        bytes_of_hex(facts_.c36.empty() ? "9F1E0831323334353637389F3303E0F8C8" : facts_.c36);
    std::string data = "\xE2";
    // The built-in data is 11 + 6 = 17 bytes, so this byte is 0x11. The E2 tag and this byte bring
    // the length written by with_length to 19.
    data.push_back(static_cast<char>(tlv.size()));
    return with_length("C3600", data + tlv);
  }
  if (command == "C25") return "C25" + facts_.script_status;
  if (command == "C34") return with_length("C3400", bytes_of_hex(facts_.c34));
  if (command == "D50") return upload_answer(body);
  if (command == "M44") {
    m44_param_ = body.substr(3);
    // The new load id is taken over only if the reply reports 00; a later M40 then returns it.
    if (facts_.m44 == "00" && m44_param_.starts_with("MLOADID=")) {
      facts_.loadid = bytes_of_hex(m44_param_.substr(8));
    }
    return "M44" + facts_.m44;
  }
  if (command == "S11")
    return "S11000" + std::string(facts_.confirm.size() < 2 ? "0" : "") + facts_.confirm;
  if (command == "S13") return "S13" + facts_.select;
  if (command == "S18" || command == "Z56") {
    // TEXT,STATUS,STATUS...: the statuses in turn, the last one kept; "--" answers nothing.
    const std::vector<std::string> e = split(facts_.entry, ',');
    // With "123,01,00" the first request gets 01 and later ones 00, since the index stops at the
    // last status. S18 and Z56 share the counter, which does not move when the fact has no status.
    const size_t at = e.size() > 1 ? std::min(entries_++, e.size() - 2) + 1 : 0;
    const std::string status = at != 0 ? e[at] : "00";
    if (status == "--") return std::string();
    const std::string text = e.empty() ? "12345" : e[0];
    return command + status + (command == "S18" ? fs : std::string()) + text;
  }
  if (command == "S22") return signature_answer();
  if (command == "Z62") {
    const std::vector<std::string> z =
        split(facts_.z62.empty() ? "71:0:FFFF9876543210E00001:1234567890ABCDEF" : facts_.z62, ':');
    std::string r;
    // The colons only separate the parts in the fact; the reply runs them together.
    for (const std::string& part : z) r += part;
    return r;
  }
  if (command == "S16") {
    const std::vector<std::string> k =
        split(facts_.keyed.empty() ? "4111111111111111,2612" : facts_.keyed, ',');
    // The text being split is never empty, so k[0] exists. A third part comes after an empty
    // field, as two separators in a row.
    std::string r = "S1600" + k[0] + fs + (k.size() > 1 ? k[1] : "") + fs;
    if (k.size() > 2) r += fs + k[2];
    return r;
  }
  // An unknown command has had its ACK and gets no reply, so it must not stay open for a later S00
  // to cancel.
  open_.clear();
  return std::string();
}

std::string PinPad::signature_answer() {
  // A value that is not a number reads as 0 and is raised to one part, which also keeps the
  // division below from dividing by zero.
  const size_t parts = std::max<size_t>(1, std::strtoul(facts_.sig_parts.c_str(), nullptr, 10));
  // Rounded up so that the parts cover the whole text: 10 characters in 3 parts go as 4, 4 and 2.
  const size_t each = (kSignature.size() + parts - 1) / parts;
  // With many parts the rounding can use up the text early. The limit keeps substr within range,
  // and the remaining parts are empty.
  const size_t at = std::min(sig_sent_ * each, kSignature.size());
  ++sig_sent_;
  const bool last = sig_sent_ >= parts;
  // Status 04 announces more parts and 00 the last, after which the next S22 starts again from the
  // beginning.
  if (last) sig_sent_ = 0;
  return std::string("S22") + (last ? "00" : "04") + kSignature.substr(at, each);
}

std::string PinPad::upload_answer(const std::string& body) {
  // Three command bytes and two length bytes come before the tags.
  if (body.size() < 5) return "D5002";
  std::string name;
  std::string chunk;
  std::string digest;
  uint32_t total = 0;
  bool first = false;
  bool last = false;
  for (const auto& [tag, value] : read_tlvs(std::string_view(body).substr(5))) {
    if (tag == "DFE001") name = value;
    if (tag == "DFE002") first = value == std::string(1, '\x01');
    if (tag == "DFE005") {
      for (char c : value) total = (total << 8) | static_cast<uint8_t>(c);
    }
    if (tag == "DFE006") chunk = value;
    if (tag == "DFE003") digest = value;
    if (tag == "DFE007") last = true;
  }
  // Either a first-chunk mark or a change of name drops what was gathered before, so chunks of two
  // files never mix.
  if (first || name != upload_name_) {
    upload_name_ = name;
    upload_.clear();
  }
  upload_ += chunk;
  // A configured status replaces the outcome of each chunk, so with it set no file is checked or
  // added to files_.
  if (!facts_.upload_status.empty()) return "D50" + facts_.upload_status;
  if (!last) return "D5000";
  // Checked only at the last chunk, using the total and digest sent along with that chunk.
  const bool good = upload_.size() == total && digest == sha1(upload_);
  if (!good) return "D5004";
  files_.emplace_back(name, upload_);
  upload_.clear();
  upload_name_.clear();
  return "D5000";
}

}  // namespace xpisim
