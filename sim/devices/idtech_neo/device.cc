/*
 * Simulates a card reader that talks to a host in ViVOtech2 frames over a plain byte stream,
 * 64-byte HID reports or BLE values. Incoming bytes from whichever wire gather in one assembly
 * buffer, where take_frames() cuts out whole frames and checks their CRC. on_frame() then logs a
 * command and picks its answer: the drop and silent facts come first, then a scenario rule, then
 * the built-in replies made from the facts. Answers wait in a queue kept in due order, which a
 * single timer empties onto the wire. apply_facts() fills the facts before construction, and the
 * endpoint must outlive the simulator, whose destructor still uses it.
 */
#include "idtech_neo/device.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/msr_block.h"

namespace devsim::neo {
namespace {

// Ten bytes, the closing zero included: the search for a frame's start compares all of them. The
// header's other four bytes are the command, the subcommand (the status in a reply) and a two-byte
// length, which makes kHeader 14.
constexpr uint8_t kPrefix[10] = {'V', 'i', 'V', 'O', 't', 'e', 'c', 'h', '2', 0x00};
constexpr size_t kHeader = 14;
// The first byte of a report is its type, so a report carries at most 63 bytes of a message.
constexpr size_t kReport = 64;
// A BLE notification at the default ATT MTU of 23 has room for 20 bytes of value.
constexpr size_t kBleValue = 20;
constexpr const char* kService = "0783B03E-8535-B5A0-7140-A304D2495CB7";
constexpr const char* kWriteChar = "0783B03E-8535-B5A0-7140-A304D2495CBA";
constexpr const char* kNotifyChar = "0783B03E-8535-B5A0-7140-A304D2495CB8";
constexpr uint8_t kStatusOk = 0x00;
// Sent for commands answer() has no case for, and for a scenario's refusal that names no status of
// its own.
constexpr uint8_t kUnknownCommand = 0x02;
constexpr uint8_t kCrcError = 0x04;

struct ModelType {
  const char* model;
  uint8_t bytes[3];
};
constexpr ModelType kModels[] = {
    {"VP5300", {0x56, 0x33, 0x00}},    {"VP6300", {0x56, 0x34, 0x00}},
    {"VP6800", {0x56, 0x35, 0x00}},    {"VP8300", {0x56, 0x36, 0x00}},
    {"VP8800", {0x56, 0x38, 0x00}},    {"VP3350BT", {0x56, 0x53, 0x00}},
    {"VP3300OEM", {0x55, 0x33, 0x31}}, {"VP3300BT", {0x55, 0x33, 0x34}},
};

struct Name {
  uint16_t word;
  const char* text;
};
// Labels for the transcript only. Whether a command is supported is decided by the cases in
// answer() and by the start commands in on_frame(), so a new command needs its entry there as
// well.
constexpr Name kNames[] = {
    {0x0101, "Set Poll Mode"},
    {0x0240, "Activate Transaction"},
    {0x0305, "Get All AIDs"},
    {0x0400, "Set Configuration"},
    {0x0402, "Set Configurable AID"},
    {0x0403, "Set Configurable Group"},
    {0x0404, "Delete Configurable AID"},
    {0x0409, "Delete All Configuration"},
    {0x0501, "Cancel Transaction"},
    {0x0901, "Get Product Type"},
    {0x1201, "Get Serial Number"},
    {0x1801, "Ping"},
    {0x2900, "Get Version"},
    {0x2906, "Get EMV L2 Kernel Version"},
    {0x2907, "Get EMV L2 Kernel Version"},
    {0x6004, "Get Terminal Data"},
    {0x6002, "Remove All AIDs"},
    {0x6003, "Set AID"},
    {0x6005, "Remove Terminal Data"},
    {0x6006, "Set Terminal Data"},
    {0x6009, "Remove All CAPKs"},
    {0x600A, "Set CAPK"},
    {0x6010, "Start Transaction"},
    {0x6011, "Continue Transaction"},
    {0x6012, "Complete Transaction"},
    {0x6014, "Get Reader Status"},
    {0x6017, "Get Kernel Link Type"},
    {0x6018, "Set Kernel Link Type"},
    {0x6016, "Set Terminal Configuration"},
    {0x6101, "Display Control Answer"},
    {0x7705, "Reboot"},
    {0x8102, "Get Key Slots"},
    {0x8104, "Get Key Info"},
    {0x810A, "Get KSN"},
    {0x810B, "Get KSN"},
    {0x810C, "Get Key Slots"},
    {0xD003, "Set Contactless CAPK"},
    {0xD005, "Delete All Contactless CAPKs"},
    {0xD023, "Set Contactless CAPK"},
    {0xD025, "Delete All Contactless CAPKs"},
    {0xF002, "Get Battery Level"},
};

uint16_t w_of(uint8_t cmd, uint8_t sub) { return static_cast<uint16_t>(cmd << 8 | sub); }

const char* name_of(uint8_t cmd, uint8_t sub) {
  const uint16_t w = static_cast<uint16_t>(cmd << 8 | sub);
  for (const Name& n : kNames) {
    if (n.word == w) return n.text;
  }
  return "Unknown";
}

// Accepts upper and lower case digits and no separators. An empty string succeeds with zero bytes,
// so callers that need a value must check the size. On a bad digit the bytes read before it stay
// in out.
bool hex_bytes(const std::string& hex, std::vector<uint8_t>* out) {
  out->clear();
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (!std::isxdigit(static_cast<unsigned char>(hex[i])) ||
        !std::isxdigit(static_cast<unsigned char>(hex[i + 1]))) {
      return false;
    }
    out->push_back(static_cast<uint8_t>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16)));
  }
  return true;
}

std::vector<uint8_t> text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Any other text, such as "on", counts as no rather than as an error.
bool yes(const std::string& v) {
  return strcasecmp(v.c_str(), "1") == 0 || strcasecmp(v.c_str(), "yes") == 0 ||
         strcasecmp(v.c_str(), "true") == 0;
}

// Empty items are skipped, so "02,,05" gives two items and "" gives none. Blanks are kept: in "02,
// 05" the second item starts with a space, which the hex checks refuse.
std::vector<std::string> split_list(const std::string& list) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= list.size() && !list.empty()) {
    const size_t comma = std::min(list.find(',', at), list.size());
    if (comma > at) out.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

// Appends one tag with its length and value. Up to 127 bytes the length is a single byte; above
// that 0x81 goes before it, so 200 bytes are announced as 81 C8. This form reaches 255 bytes.
void tlv(std::vector<uint8_t>* out, std::initializer_list<uint8_t> tag,
         const std::vector<uint8_t>& value) {
  out->insert(out->end(), tag);
  if (value.size() > 0x7F) {
    out->push_back(0x81);
  }
  out->push_back(static_cast<uint8_t>(value.size()));
  out->insert(out->end(), value.begin(), value.end());
}

// Ignores a failed parse and returns what was read before it: "41ZZ" gives one byte, an odd number
// of digits gives none. Callers that index the result rely on apply_facts() having checked the
// text.
std::vector<uint8_t> hex_of(const std::string& hex) {
  std::vector<uint8_t> b;
  hex_bytes(hex, &b);
  return b;
}

// Stores the text, not the bytes, once it parses. A size of 0 accepts any length, even none, which
// is why callers that need a value also test for an empty one.
bool hex_fact(const std::string& value, size_t size, std::string* out) {
  std::vector<uint8_t> b;
  if (!hex_bytes(value, &b) || (size != 0 && b.size() != size)) return false;
  *out = value;
  return true;
}

constexpr const char* kCards[] = {"chip", "tap", "msd", "swipe", "none"};
// Runs parallel to kCards: the same index gives the byte that opens a start reply, such as 0x08
// for "swipe". The entry for "none" keeps the two in step, since that card gets no start reply.
constexpr uint8_t kAttribution[] = {0x00, 0x01, 0x11, 0x08, 0x00};

}  // namespace

// CRC-16 with polynomial 0x1021, start value 0xFFFF, high bit first and no final XOR. The ASCII
// digits "123456789" give 0x29B1, which is handy for checking a change.
uint16_t crc16(std::span<const uint8_t> bytes) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : bytes) {
    crc ^= static_cast<uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>(crc << 1 ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

// Builds a whole reply. The length goes high byte first, and the CRC covers all that precedes it,
// prefix included, so it must be computed before its own bytes are added. Only the CRC's byte
// order varies, by crc_msb.
std::vector<uint8_t> reply_frame(uint8_t command, uint8_t status, std::span<const uint8_t> data,
                                 bool crc_msb) {
  std::vector<uint8_t> f(std::begin(kPrefix), std::end(kPrefix));
  f.push_back(command);
  f.push_back(status);
  f.push_back(static_cast<uint8_t>(data.size() >> 8));
  f.push_back(static_cast<uint8_t>(data.size()));
  f.insert(f.end(), data.begin(), data.end());
  const uint16_t crc = crc16(f);
  const uint8_t hi = static_cast<uint8_t>(crc >> 8);
  const uint8_t lo = static_cast<uint8_t>(crc);
  f.push_back(crc_msb ? hi : lo);
  f.push_back(crc_msb ? lo : hi);
  return f;
}

// Stops at the first unknown key or bad value and names that key in bad. Facts set by earlier keys
// stay changed, so after a false the facts are partly filled.
bool apply_facts(const Scenario& s, Facts* f, std::string* bad) {
  for (const auto& kv : s.device) {
    const std::string& key = kv.first;
    const std::string& value = kv.second;
    // Takes a whole decimal number: an empty value or trailing text such as "12x" fails. Negative
    // numbers pass, so keys that cannot use them test for that themselves.
    auto num = [&value](int64_t* out) {
      char* end = nullptr;
      const long long n = std::strtoll(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0') return false;
      *out = n;
      return true;
    };
    int64_t n = 0;
    if (key == "model") {
      f->model = value;
    } else if (key == "product_type") {
      std::vector<uint8_t> b;
      // The comma expression records the key and then returns false. The size test also refuses an
      // empty value, which parses as zero bytes.
      if (!hex_bytes(value, &b) || b.size() != 3) return *bad = key, false;
      f->product_type = value;
    } else if (key == "fw") {
      f->fw = value;
    } else if (key == "serial") {
      f->serial = value;
    } else if (key == "kernel") {
      f->kernel = value;
    } else if (key == "kernel_type") {
      if (!num(&n)) return *bad = key, false;
      f->kernel_type = static_cast<int>(n);
    } else if (key == "loadid") {
      f->loadid = value;
    } else if (key == "key_slots") {
      f->key_slots = value;
    } else if (key == "battery") {
      std::vector<uint8_t> b;
      if (!hex_bytes(value, &b) || b.size() != 1) return *bad = key, false;
      f->battery = value;
    } else if (key == "crc_order") {
      if (value != "lsb" && value != "msb") return *bad = key, false;
      f->crc_msb = value == "msb";
    } else if (key == "card_in") {
      f->card_in = yes(value);
    } else if (key == "remove_after_polls") {
      if (!num(&n)) return *bad = key, false;
      // A negative number is allowed and means the card is not taken out by polling.
      f->remove_after_polls = static_cast<int>(n);
    } else if (key == "card") {
      if (std::find_if(std::begin(kCards), std::end(kCards),
                       [&](const char* c) { return value == c; }) == std::end(kCards)) {
        return *bad = key, false;
      }
      f->card = value;
    } else if (key == "card_aid") {
      if (!hex_fact(value, 0, &f->card_aid) || value.empty()) return *bad = key, false;
    } else if (key == "attribution") {
      if (!hex_fact(value, 1, &f->attribution)) return *bad = key, false;
    } else if (key == "start_dfee25") {
      if (!hex_fact(value, 2, &f->start_dfee25)) return *bad = key, false;
    } else if (key == "continue_dfee25") {
      if (!hex_fact(value, 2, &f->continue_dfee25)) return *bad = key, false;
    } else if (key == "complete_dfee25") {
      if (!hex_fact(value, 2, &f->complete_dfee25)) return *bad = key, false;
    } else if (key == "dfee02") {
      if (!hex_fact(value, 4, &f->dfee02)) return *bad = key, false;
    } else if (key == "start_status") {
      if (!hex_fact(value, 1, &f->start_status)) return *bad = key, false;
    } else if (key == "acks") {
      if (!num(&n) || n < 0) return *bad = key, false;
      f->acks = static_cast<int>(n);
    } else if (key == "display_codes") {
      for (const std::string& c : split_list(value)) {
        std::string ignored;
        // Codes must be exactly one byte, because answer_start() takes the first byte of each
        // without looking at its size.
        if (!hex_fact(c, 1, &ignored)) return *bad = key, false;
      }
      f->display_codes = value;
    } else if (key == "cless_aids") {
      for (const std::string& a : split_list(value)) {
        std::string ignored;
        if (!hex_fact(a, 0, &ignored) || a.empty()) return *bad = key, false;
      }
      f->cless_aids = value;
    } else if (key == "chip_swiped") {
      f->chip_swiped = yes(value);
    } else if (key == "silent") {
      f->silent = yes(value);
    } else if (key == "late_ms") {
      if (!num(&n) || n < 0) return *bad = key, false;
      f->late_ms = n;
    } else if (key == "bad_crc") {
      f->bad_crc = yes(value);
    } else if (key == "split") {
      f->split = yes(value);
    } else if (key == "joined") {
      f->joined = yes(value);
    } else if (key == "garbage") {
      f->garbage = yes(value);
    } else if (key == "unsolicited") {
      std::vector<uint8_t> b;
      if (!hex_bytes(value, &b)) return *bad = key, false;
      f->unsolicited = value;
    } else if (key == "drop") {
      f->drop = yes(value);
    } else {
      *bad = key;
      return false;
    }
  }
  return true;
}

// For BLE the endpoint must be a MemoryEndpoint, as it is cast to one without a test. Without a
// transcript from the caller the simulator writes to its own.
NeoSim::NeoSim(Endpoint* ep, Facts facts, Wire wire, Transcript* transcript)
    : ep_(ep),
      facts_(std::move(facts)),
      wire_(wire),
      transcript_(transcript != nullptr ? transcript : &own_transcript_) {
  timer_ = K_event_timer_add(ep_->loop(), &NeoSim::on_timer, this);
  if (wire_ == Wire::kBle) {
    static_cast<MemoryEndpoint*>(ep_)->set_ble_handler(
        [this](const K_io_ble_value_meta_t& meta, std::span<const uint8_t> value) {
          if (meta.write_type == K_IO_BLE_WRITE_SUBSCRIBE) {
            if (strcasecmp(meta.characteristic, kNotifyChar) == 0) {
              subscribed_ = true;
              // Remembers whether the host subscribed before its first write, so a subscription
              // that comes later leaves this unset.
              if (!wrote_) subscribed_first_ = true;
            }
            return;
          }
          if (strcasecmp(meta.characteristic, kWriteChar) != 0) return;
          wrote_ = true;
          assembly_.insert(assembly_.end(), value.begin(), value.end());
          take_frames();
        });
  } else {
    ep_->set_handler([this](Endpoint&, std::span<const uint8_t> b) { on_bytes(b); });
  }
}

// The handlers capture this and the timer holds it as its argument, so they are detached before
// the object goes.
NeoSim::~NeoSim() {
  if (timer_ != nullptr) K_event_timer_remove(timer_);
  ep_->set_handler(nullptr);
  if (wire_ == Wire::kBle) static_cast<MemoryEndpoint*>(ep_)->set_ble_handler(nullptr);
}

int64_t NeoSim::now() const { return K_event_loop_now_ms(ep_->loop()); }

// A stream needs no unpacking, so its bytes go straight to assembly. For HID they are first
// regrouped into 64-byte reports, since one read may hold part of a report or several; a remainder
// waits in raw_ for the next read.
void NeoSim::on_bytes(std::span<const uint8_t> bytes) {
  if (wire_ == Wire::kStream) {
    assembly_.insert(assembly_.end(), bytes.begin(), bytes.end());
    take_frames();
    return;
  }
  raw_.insert(raw_.end(), bytes.begin(), bytes.end());
  while (raw_.size() >= kReport) {
    const std::vector<uint8_t> report(raw_.begin(), raw_.begin() + kReport);
    raw_.erase(raw_.begin(), raw_.begin() + kReport);
    if (first_report_.empty()) first_report_ = report;
    on_report(report);
  }
}

// Type 1 is a whole message; 2, 3 and 4 are the first, middle and last report of a longer one.
// Frames are looked for only after a 1 or a 4, when the message is complete.
void NeoSim::on_report(std::span<const uint8_t> report) {
  const uint8_t t = report[0];
  const bool in_message = last_type_ == 2 || last_type_ == 3;
  last_type_ = t;
  // A new message while another is still open means the old one will not be finished, so its bytes
  // are thrown away before they can mix with the new ones.
  if ((t == 1 || t == 2) && in_message) assembly_.clear();
  if ((t == 3 || t == 4) && !in_message) return;
  // Zero padding goes in along with the data. The frame's own length leaves it behind, and the
  // next search for a prefix skips it.
  assembly_.insert(assembly_.end(), report.begin() + 1, report.end());
  if (t == 1 || t == 4) take_frames();
}

// Takes out as many whole frames as the buffer holds, so several commands in one write are handled
// in order. A frame split over reads stays until the rest has come.
void NeoSim::take_frames() {
  for (;;) {
    const auto start =
        std::search(assembly_.begin(), assembly_.end(), std::begin(kPrefix), std::end(kPrefix));
    // The bytes are kept, because the start of a prefix may be at their end with the rest still to
    // arrive.
    if (start == assembly_.end()) return;
    assembly_.erase(assembly_.begin(), start);
    if (assembly_.size() < kHeader) return;
    // The length counts the data alone. Length bytes 01 02 mean 258 bytes of data, so the whole
    // frame is 14 + 258 + 2 = 274 bytes.
    const size_t n = static_cast<size_t>(assembly_[12]) << 8 | assembly_[13];
    if (assembly_.size() < kHeader + n + 2) return;
    const std::vector<uint8_t> f(assembly_.begin(),
                                 assembly_.begin() + static_cast<long>(kHeader + n + 2));
    // The frame was copied and is removed before it is handled, so a damaged one is not met again
    // on the next pass.
    assembly_.erase(assembly_.begin(), assembly_.begin() + static_cast<long>(f.size()));
    // The host sends its CRC least significant byte first.
    const uint16_t crc = crc16(std::span(f).first(kHeader + n));
    const bool crc_ok = f[kHeader + n] == static_cast<uint8_t>(crc) &&
                        f[kHeader + n + 1] == static_cast<uint8_t>(crc >> 8);
    const std::span<const uint8_t> data(f.data() + kHeader, n);
    if (!crc_ok) {
      // A damaged frame is answered under its own command byte but goes no further: it is not
      // logged as a command and no scenario rule sees it.
      reply(f[10], kCrcError, {}, facts_.late_ms);
      continue;
    }
    on_frame(f[10], f[11], data);
  }
}

// Logging comes before any decision, so commands that are dropped or left unanswered still appear
// in the transcript and in commands_. Rules are matched against the command, the subcommand and
// the data as one run of bytes.
void NeoSim::on_frame(uint8_t cmd, uint8_t sub, std::span<const uint8_t> data) {
  std::vector<uint8_t> line{cmd, sub};
  line.insert(line.end(), data.begin(), data.end());
  transcript_->host_command(now(), line, name_of(cmd, sub));
  char word[8];
  std::snprintf(word, sizeof word, "%02X %02X", cmd, sub);
  commands_.emplace_back(word);
  if (facts_.drop) {
    // An empty message in the queue stands for a disconnect.
    schedule(0, {});
    return;
  }
  if (facts_.silent) return;
  if (Rule* r = scenario_.match(line)) {
    switch (r->act) {
      case Act::kReply:
        reply(cmd, kStatusOk, r->reply, r->delay_ms + facts_.late_ms);
        return;
      case Act::kAckOnly:
        reply(cmd, kStatusOk, {}, r->delay_ms + facts_.late_ms);
        return;
      case Act::kNak:
        // The first byte of the rule's reply serves as the status; the reply's other bytes are not
        // sent.
        reply(cmd, r->reply.empty() ? kUnknownCommand : r->reply[0], {},
              r->delay_ms + facts_.late_ms);
        return;
      case Act::kSilent:
        return;
      case Act::kDrop:
        schedule(r->delay_ms, {});
        return;
    }
  }
  // The start commands can produce several messages or none, so they do not fit answer(), which
  // yields at most one reply.
  if (w_of(cmd, sub) == 0x6010 || w_of(cmd, sub) == 0x0240) {
    answer_start(cmd);
    return;
  }
  uint8_t status = kStatusOk;
  std::vector<uint8_t> out;
  if (!answer(cmd, sub, data, &status, &out)) return;
  reply(cmd, status, out, facts_.late_ms);
}

// The card data shared by the start, continue and complete replies. They differ in the DFEE25
// value, left out when empty, and in the cryptogram type in 9F27: 0x80 asks for online
// authorisation, 0x40 is an approval.
std::vector<uint8_t> NeoSim::card_reply(const std::string& dfee25, uint8_t cryptogram) const {
  std::vector<uint8_t> out;
  tlv(&out, {0x4F}, hex_of(facts_.card_aid));
  tlv(&out, {0x5A}, {0x41, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11});
  tlv(&out, {0x57}, {0x41, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0xD2, 0x51, 0x21, 0x01});
  tlv(&out, {0x9F, 0x27}, {cryptogram});
  tlv(&out, {0x9F, 0x26}, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
  if (!dfee25.empty()) tlv(&out, {0xDF, 0xEE, 0x25}, hex_of(dfee25));
  return out;
}

// Queues the acknowledgements, then the display messages, then the card's result. All are due
// after the same late_ms, and the queue keeps equal times in order of arrival, so the host sees
// them in this sequence.
void NeoSim::answer_start(uint8_t cmd) {
  ++starts_;
  // With no card the start is counted but stays unanswered, without even an acknowledgement.
  if (facts_.card == "none") return;
  for (int i = 0; i < facts_.acks; ++i) reply(cmd, 0x63, {}, facts_.late_ms);
  for (const std::string& c : split_list(facts_.display_codes)) {
    std::vector<uint8_t> d = {0x03, 0x00, 0x00, 0x02, 0x00, 'E', 'N', 0x02, 0x00, 0x80};
    d.push_back(hex_of(c)[0]);
    reply(0x61, 0x01, d, facts_.late_ms);
  }
  // The position in kCards is the index into kAttribution, so the card must be one of the listed
  // names, which apply_facts() enforces.
  const size_t kind =
      static_cast<size_t>(std::find_if(std::begin(kCards), std::end(kCards),
                                       [&](const char* c) { return facts_.card == c; }) -
                          std::begin(kCards));
  // A configured start status applies to the first start alone; a second attempt gets the normal
  // status.
  const uint8_t status =
      starts_ == 1 && !facts_.start_status.empty() ? hex_of(facts_.start_status)[0] : kStatusOk;
  std::vector<uint8_t> out;
  // Status 0xA3 goes out with no data. Any other status, even a configured one, still carries the
  // card's data.
  if (status != 0xA3) {
    out.push_back(facts_.attribution.empty() ? kAttribution[kind] : hex_of(facts_.attribution)[0]);
    if (facts_.card == "swipe") {
      MsrSpec spec;
      spec.kind = MsrSpec::Kind::kTdes;
      spec.track2 = ";4111********1111=2512101?";
      // The block names the reader when its serial number has the block's 10 characters.
      if (facts_.serial.size() == 10) spec.serial = facts_.serial;
      spec.chip_swiped = facts_.chip_swiped;
      const std::vector<uint8_t> block = msr_block(spec);
      tlv(&out, {0xDF, 0xEE, 0x25},
          hex_of(facts_.start_dfee25.empty() ? "0011" : facts_.start_dfee25));
      tlv(&out, {0xDF, 0xEE, 0x23}, block);
    } else {
      std::vector<uint8_t> tags = card_reply(facts_.start_dfee25, 0x80);
      if (facts_.card != "chip" && !facts_.dfee02.empty())
        tlv(&tags, {0xDF, 0xEE, 0x02}, hex_of(facts_.dfee02));
      out.insert(out.end(), tags.begin(), tags.end());
    }
  }
  reply(cmd, status, out, facts_.late_ms);
}

// Fills in the reply to one command and returns true when it is to be sent. The caller presets an
// OK status and empty data, so a case that merely returns true is a bare acknowledgement.
bool NeoSim::answer(uint8_t cmd, uint8_t sub, std::span<const uint8_t> data, uint8_t* status,
                    std::vector<uint8_t>* out) {
  const uint16_t w = static_cast<uint16_t>(cmd << 8 | sub);
  switch (w) {
    case 0x6011:
      out->push_back(0x00);
      {
        const std::vector<uint8_t> t = card_reply(facts_.continue_dfee25, 0x80);
        out->insert(out->end(), t.begin(), t.end());
      }
      return true;
    case 0x6012:
      out->push_back(0x00);
      {
        const std::vector<uint8_t> t = card_reply(facts_.complete_dfee25, 0x40);
        out->insert(out->end(), t.begin(), t.end());
      }
      return true;
    case 0x0305:
      for (const std::string& a : split_list(facts_.cless_aids)) tlv(out, {0x9F, 0x06}, hex_of(a));
      return true;
    // The load's commands: accepted.
    case 0x0101:
    case 0x0400:
    case 0x0402:
    case 0x0403:
    case 0x0404:
    case 0x0409:
    case 0x6002:
    case 0x6003:
    case 0x6005:
    case 0x6006:
    case 0x6009:
    case 0x600A:
    case 0x6016:
    case 0xD003:
    case 0xD005:
    case 0xD023:
    case 0xD025:
    case 0x0501:
    case 0x1801:
    case 0x6018:
    case 0x7705:
      // Nothing is stored by these commands: after a 60 18, for example, 60 17 still reports the
      // kernel type from the facts.
      return true;
    case 0x6101:  // the host's answer to a display-control message: no reply
      return false;
    case 0x0901: {
      std::vector<uint8_t> type;
      // An explicit product type wins over the model. Without one the model is looked up
      // regardless of case, and an unknown model keeps the 56 5A 00 set here.
      if (!hex_bytes(facts_.product_type, &type) || type.size() != 3) {
        type = {0x56, 0x5A, 0x00};
        for (const ModelType& m : kModels) {
          if (strcasecmp(m.model, facts_.model.c_str()) == 0) type.assign(m.bytes, m.bytes + 3);
        }
      }
      tlv(out, {0xDF, 0xEE, 0x60}, type);
      return true;
    }
    case 0x6017:
      out->push_back(static_cast<uint8_t>(facts_.kernel_type));
      return true;
    case 0x2900:
      *out = text(facts_.fw);
      return true;
    case 0x1201:
      *out = text(facts_.serial);
      return true;
    case 0x2906:
    case 0x2907:
      *out = text(facts_.kernel);
      return true;
    case 0x6004:
      *out = {0x00, 0x00};
      tlv(out, {0x9F, 0x1A}, {0x08, 0x40});
      if (!facts_.loadid.empty()) tlv(out, {0x9F, 0x4E}, text(facts_.loadid));
      return true;
    case 0x8102: {
      // One byte per slot for slots 0 to 11, set to 01 where a key is present. Slots are read as
      // hex, so "02,0A" marks bytes 2 and 10; numbers outside the range are ignored.
      out->assign(12, 0x00);
      const std::vector<std::string> slots =
          split_list(facts_.key_slots.empty() ? "02" : facts_.key_slots);
      for (const std::string& s : slots) {
        const long i = std::strtol(s.c_str(), nullptr, 16);
        if (i >= 0 && i < 12) (*out)[static_cast<size_t>(i)] = 0x01;
      }
      return true;
    }
    case 0x810C:
      for (const std::string& s : split_list(facts_.key_slots)) {
        std::vector<uint8_t> b;
        // This command needs three bytes per entry, such as "020001", and passes over entries of
        // any other size. Short slot numbers meant for 81 02 therefore add nothing here.
        if (hex_bytes(s, &b) && b.size() == 3) out->insert(out->end(), b.begin(), b.end());
      }
      return true;
    // Replies with the KSN as 20 hex characters, the last taken from the request: a first data
    // byte of 0x0C is 12, so it ends in 2. Without data it ends in 0.
    case 0x810A:
      *out = text("FFFF9876543210E0000" +
                  std::string(data.empty() ? "0" : std::to_string(data[0] % 10)));
      return true;
    // The same KSN in binary, ending in 1. The second byte, 0x0A, equals the ten KSN bytes that
    // follow.
    case 0x810B:
      *out = {0x01, 0x0A, 0xFF, 0xFF, 0x98, 0x76, 0x54, 0x32, 0x10, 0xE0, 0x00, 0x01};
      return true;
    case 0x8104:
      *out = text("1K0T101");
      return true;
    case 0xF002: {
      std::vector<uint8_t> b;
      if (hex_bytes(facts_.battery, &b)) *out = b;
      return true;
    }
    case 0x6014: {
      ++polls_;
      // The card leaves once the count passes the limit. With remove_after_polls at 2 and a card
      // in, polls one and two answer 0x26 and the third answers 0x00; at 0 the first poll already
      // finds it gone.
      if (facts_.remove_after_polls >= 0 && polls_ > facts_.remove_after_polls) {
        facts_.card_in = false;
      }
      out->push_back(facts_.card_in ? 0x26 : 0x00);
      return true;
    }
    default:
      *status = kUnknownCommand;
      return true;
  }
}

// Writes at once, past the queue, so it can overtake replies still waiting, and the facts that
// delay or distort replies do not touch it.
void NeoSim::send_frame(uint8_t command, uint8_t status, std::span<const uint8_t> data) {
  std::vector<uint8_t> line{status};
  line.insert(line.end(), data.begin(), data.end());
  transcript_->device(now(), line);
  write(reply_frame(command, status, data, facts_.crc_msb));
}

// Logs a reply and queues it with whatever disturbances the facts ask for. The transcript gets the
// plain status and data at the time of queueing, so neither the delay nor the added or damaged
// bytes show there.
void NeoSim::reply(uint8_t cmd, uint8_t status, std::span<const uint8_t> data, int64_t delay_ms) {
  std::vector<uint8_t> message;
  if (!facts_.unsolicited.empty() && !unsolicited_sent_) {
    // Sent once in the simulator's life, ahead of the first reply. Having the same delay and being
    // queued first keeps it in front.
    unsolicited_sent_ = true;
    std::vector<uint8_t> d;
    hex_bytes(facts_.unsolicited, &d);
    std::vector<uint8_t> line{0x01};
    line.insert(line.end(), d.begin(), d.end());
    transcript_->device(now(), line);
    schedule(delay_ms, reply_frame(0x61, 0x01, d, facts_.crc_msb));
  }
  std::vector<uint8_t> line{status};
  line.insert(line.end(), data.begin(), data.end());
  transcript_->device(now(), line);
  if (facts_.garbage) {
    const char* junk = "junk\x01\x02";
    message.insert(message.end(), junk, junk + 6);
  }
  std::vector<uint8_t> f = reply_frame(cmd, status, data, facts_.crc_msb);
  // Flipping the last byte spoils the CRC and leaves the length intact, so the host can still find
  // the frame's end. It is done before another frame is joined on, which keeps that one valid.
  if (facts_.bad_crc) f.back() ^= 0xFF;
  message.insert(message.end(), f.begin(), f.end());
  if (facts_.joined) {
    const uint8_t ignored[] = {0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const std::vector<uint8_t> extra = reply_frame(0x61, 0x01, ignored, facts_.crc_msb);
    message.insert(message.end(), extra.begin(), extra.end());
  }
  // Over HID each report is a write of its own already: a message is never cut inside one.
  if (facts_.split && wire_ != Wire::kHid && message.size() > 1) {
    // Both halves hold at least one byte, because an empty one would be taken as a disconnect. A
    // message of 101 bytes goes out as 50 and 51.
    const size_t half = message.size() / 2;
    schedule(delay_ms,
             std::vector<uint8_t>(message.begin(), message.begin() + static_cast<long>(half)));
    schedule(delay_ms,
             std::vector<uint8_t>(message.begin() + static_cast<long>(half), message.end()));
    return;
  }
  schedule(delay_ms, std::move(message));
}

void NeoSim::write(const std::vector<uint8_t>& message) {
  switch (wire_) {
    case Wire::kStream:
      ep_->send(message);
      return;
    case Wire::kHid: {
      size_t at = 0;
      bool first = true;
      while (at < message.size()) {
        const size_t left = message.size() - at;
        std::vector<uint8_t> r(kReport, 0);
        // Up to 63 bytes left fit in this report, making it the last, or the only one if it is
        // also the first. A message of 63 bytes is one report of type 1; one of 100 bytes is a
        // type 2 with 63 and a type 4 with 37.
        r[0] = left < kReport ? (first ? 1 : 4) : (first ? 2 : 3);
        const size_t n = std::min(left, kReport - 1);
        std::memcpy(r.data() + 1, message.data() + at, n);
        at += n;
        first = false;
        ep_->send(r);
      }
      return;
    }
    case Wire::kBle: {
      if (ep_->silent()) return;
      auto* mem = static_cast<MemoryEndpoint*>(ep_);
      K_io_ble_value_meta_t meta{};
      std::snprintf(meta.service, sizeof meta.service, "%s", kService);
      std::snprintf(meta.characteristic, sizeof meta.characteristic, "%s", kNotifyChar);
      meta.read_type = K_IO_BLE_READ_NOTIFY;
      // A 46-byte frame goes out as notifications of 20, 20 and 6 bytes, which the host must join
      // itself.
      for (size_t at = 0; at < message.size(); at += kBleValue) {
        const size_t n = std::min(kBleValue, message.size() - at);
        mem->send_ble(meta, std::span(message.data() + at, n));
      }
      return;
    }
  }
}

// Puts a message behind those due earlier or at the same time. With 5, 10 and 10 waiting, a new 10
// goes last and a 7 goes second. Split halves and the messages of a start rely on this order.
void NeoSim::schedule(int64_t delay_ms, std::vector<uint8_t> bytes) {
  const int64_t due = now() + delay_ms;
  auto it = later_.end();
  while (it != later_.begin() && std::prev(it)->due_ms > due) --it;
  later_.insert(it, Later{due, std::move(bytes)});
  // Set again on each call, since the new message may now be the first one due.
  K_event_timer_start(timer_, std::max<int64_t>(0, later_.front().due_ms - now()));
}

void NeoSim::on_timer(K_event_loop_t*, int, K_io_t*, void* arg) {
  auto* self = static_cast<NeoSim*>(arg);
  K_event_timer_stop(self->timer_);
  while (!self->later_.empty() && self->later_.front().due_ms <= self->now()) {
    // Taken off the queue before it is used, so a message scheduled during the write finds the
    // queue in order.
    Later l = std::move(self->later_.front());
    self->later_.pop_front();
    if (l.bytes.empty()) {
      self->ep_->disconnect();
      // The loop goes on after a disconnect, so later messages already due are still handed to the
      // endpoint.
      continue;
    }
    self->write(l.bytes);
  }
  // The timer was stopped on entry, so it must be set again for messages that are not yet due.
  if (!self->later_.empty()) {
    K_event_timer_start(self->timer_,
                        std::max<int64_t>(0, self->later_.front().due_ms - self->now()));
  }
}

}  // namespace devsim::neo
