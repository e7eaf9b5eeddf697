// The Augusta's own commands, its card and its bootloader.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "nga.h"

namespace ngasim {
namespace {

constexpr uint8_t kAugAck = 0x06;
constexpr uint8_t kAugNak = 0x15;
constexpr int64_t kRestartMs = 100;  // from the ACK to the link's drop when the reader restarts

using Bytes = std::vector<uint8_t>;

// The size test comes first so that a short command is never read past its end. Bytes after the
// prefix are ignored, so a short prefix also matches longer commands.
bool starts(std::span<const uint8_t> p, std::initializer_list<uint8_t> prefix) {
  return p.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), p.begin());
}

Bytes ack_text(const std::string& text) {
  Bytes out(text.size() + 1);
  out[0] = kAugAck;
  std::copy(text.begin(), text.end(), out.begin() + 1);
  return out;
}

// The code goes out high byte first: nak(0x8500) gives 15 85 00.
Bytes nak(uint16_t code) { return {kAugNak, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)}; }

// The length is written as a single byte, so a value must fit in it; the tag is copied as given.
void tlv(Bytes* out, std::initializer_list<uint8_t> tag, const Bytes& value) {
  out->insert(out->end(), tag.begin(), tag.end());
  out->push_back(static_cast<uint8_t>(value.size()));
  out->insert(out->end(), value.begin(), value.end());
}

void status(Bytes* out, uint16_t code) {
  out->push_back(static_cast<uint8_t>(code >> 8));
  out->push_back(static_cast<uint8_t>(code));
  out->push_back(0x00);  // the byte after the status
}

// Empty text succeeds with no bytes and an odd length fails. A pair fails when strtoul stops
// before its end, as at the G of "0G"; `out` then holds the pairs read so far.
bool hex_value(const std::string& text, Bytes* out) {
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    const std::string two = text.substr(i, 2);
    const unsigned long v = std::strtoul(two.c_str(), &end, 16);
    if (end == nullptr || *end != '\0') return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// The length test guarantees that b[0] and b[1] exist. "8500" gives 0x8500; on failure `out` is
// left as it was.
bool hex4(const std::string& text, uint16_t* out) {
  Bytes b;
  if (text.size() != 4 || !hex_value(text, &b)) return false;
  *out = static_cast<uint16_t>(b[0] << 8 | b[1]);
  return true;
}

// The stripe of the test card, as the reader masks it; the clear tracks exist only as stand-in
// cipher text.
MsrSpec test_card(const std::string& serial) {
  MsrSpec s;
  s.kind = MsrSpec::Kind::kTdes;
  s.track1 = "%B4111********1111^TEST/CARD^2512*************?*";
  s.track2 = ";4111********1111=2512*************?*";
  s.serial = serial;
  return s;
}

}  // namespace

// Names stand here without their dashes, while augusta_facts compares them with "--" in front. The
// closing nullptr counts towards the array size, so a new flag needs a larger size here and a
// branch there.
const char* const kAugustaFlags[14] = {
    "fw", "model", "kernel", "serial", "loadid", "card", "remove-after-polls", "swipe-after-polls",
    "start-status", "continue-status", "complete-status", "output-message", "block-size", nullptr,
};
const char* const kAugustaSwitches[3] = {"no-terminal-data", "emv-open", nullptr};

// Flags apply from left to right, so a later one overrides an earlier one. Parsing stops at the
// first error with the earlier facts already stored, so `f` is only meaningful when this returns
// true.
bool augusta_facts(const std::vector<std::string>& args, AugustaFacts* f, std::string* error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--no-terminal-data") {
      f->terminal_data = false;
      continue;
    }
    if (a == "--emv-open") {
      f->emv_open = true;
      continue;
    }
    // From here on each flag takes a value: the next argument is consumed whatever it looks like,
    // and a flag at the very end counts as incomplete.
    if (i + 1 >= args.size() || a.rfind("--", 0) != 0) {
      *error = "unknown or incomplete flag " + a;
      return false;
    }
    const std::string& v = args[++i];
    bool ok = true;
    uint16_t code = 0;
    if (a == "--fw") {
      f->fw = v;
    } else if (a == "--model") {
      f->model = v;
    } else if (a == "--kernel") {
      f->kernel = v;
    } else if (a == "--serial") {
      f->serial = v;
    } else if (a == "--loadid") {
      f->loadid = v;
      // A load id lives in the terminal data, so giving one brings that data back after an earlier
      // --no-terminal-data.
      f->terminal_data = true;
    } else if (a == "--card") {
      ok = v == "none" || v == "chip" || v == "swipe";
      f->card = v == "chip" ? AugustaFacts::Card::kChip
                            : v == "swipe" ? AugustaFacts::Card::kSwipe : AugustaFacts::Card::kNone;
    } else if (a == "--remove-after-polls") {
      f->remove_after_polls = std::atoi(v.c_str());
    } else if (a == "--swipe-after-polls") {
      f->swipe_after_polls = std::atoi(v.c_str());
    } else if (a == "--start-status") {
      // Parsed through a local because start_status also has negative values, which start_reply
      // reads as "not set, go by the card".
      ok = hex4(v, &code);
      f->start_status = code;
    } else if (a == "--continue-status") {
      ok = hex4(v, &f->continue_status);
    } else if (a == "--complete-status") {
      ok = hex4(v, &f->complete_status);
    } else if (a == "--output-message") {
      ok = hex_value(v, &f->output_message);
    } else if (a == "--block-size") {
      f->block_size = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
    } else {
      ok = false;
    }
    if (!ok) {
      *error = "bad value for " + a + ": " + v;
      return false;
    }
  }
  return true;
}

// The mode is tested on each command, so a change of bootloader_ takes effect with the next one.
// The lambda holds `this`, so the object must stay alive and in place while the reader can call
// it.
void Augusta::attach(Reader* reader) {
  reader_ = reader;
  reader->set_answerer([this](std::span<const uint8_t> p) {
    return bootloader_ ? answer_bootloader(p) : answer(p);
  });
}

// A configured start status wins over the card's own code, and the code alone picks the layout.
// Codes other than the three handled below yield just the ACK, the code and a zero byte.
Bytes Augusta::start_reply() const {
  const bool swipe = facts_.card == AugustaFacts::Card::kSwipe;
  const uint16_t code = facts_.start_status >= 0 ? static_cast<uint16_t>(facts_.start_status)
                                                 : swipe ? 0x0011 : 0x0010;
  Bytes out{kAugAck};
  status(&out, code);
  // The zero that status() appended is overwritten by a second ACK, so a swipe reply begins 06 00
  // 11 06 00 and the card data follows.
  if (code == 0x0007 || code == 0x0011) {
    // An ACK, one byte, then the card data.
    out.back() = kAugAck;
    out.push_back(0x00);
    const Bytes body = msr_body(test_card(facts_.serial));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
  if (code == 0x0010) {
    // EMV data of a chip card: the application identifier, its interchange profile, the language
    // "en" and the result code.
    tlv(&out, {0x4F}, {0xA0, 0x00, 0x00, 0x00, 0x03, 0x10, 0x10});
    tlv(&out, {0x82}, {0x18, 0x00});
    tlv(&out, {0x5F, 0x2D}, {0x65, 0x6E});
    tlv(&out, {0xDF, 0xEE, 0x25}, {0x00, 0x10});
  }
  return out;
}

// The first matching prefix wins, so longer prefixes must be tested before shorter ones: 72 46 02
// 01 reads the terminal data here, while other 72 46 02 commands fall through to the plain ACK
// list.
std::optional<Bytes> Augusta::answer(std::span<const uint8_t> p) {
  if (starts(p, {0x78, 0x46, 0x02})) {
    // The refusal is given once; the next request for the serial number succeeds.
    if (facts_.emv_open && !emv_open_reported_) {
      emv_open_reported_ = true;
      return nak(0x6A01);
    }
    return ack_text(facts_.serial);
  }
  if (starts(p, {0x78, 0x31})) return ack_text(facts_.fw);
  if (starts(p, {0x78, 0x46, 0x20})) return ack_text(facts_.model);
  if (starts(p, {0x72, 0x46, 0x08, 0x02})) return ack_text(facts_.kernel);
  if (starts(p, {0x72, 0x46, 0x02, 0x01})) {
    if (!facts_.terminal_data) return nak(0xF201);
    Bytes out{kAugAck, 0x00, 0x01};
    tlv(&out, {0x9F, 0x1A}, {0x08, 0x40});
    if (!facts_.loadid.empty()) tlv(&out, {0x9F, 0x4E}, Bytes(facts_.loadid.begin(), facts_.loadid.end()));
    return out;
  }
  if (starts(p, {0x78, 0x46, 0x7A})) {
    // The reader restarts into its bootloader once the ACK is out.
    bootloader_ = true;
    // bootloader_ is already set, so a command arriving before the drop is answered by the
    // bootloader too.
    reader_->drop_later(kRestartMs);
    return Bytes{kAugAck};
  }
  if (starts(p, {0x72, 0x46, 0x24})) {
    ++status_polls_;
    // With remove_after_polls at 2, polls 1 and 2 report 0x03 and the third 0x00. A negative value
    // keeps the card in.
    const bool in = facts_.card == AugustaFacts::Card::kChip &&
                    (facts_.remove_after_polls < 0 || status_polls_ <= facts_.remove_after_polls);
    return Bytes{kAugAck, static_cast<uint8_t>(in ? 0x03 : 0x00)};
  }
  if (starts(p, {0x73, 0x46, 0x51, 0x01, 0x30})) {
    // Polls count only for a swipe card, since the first test short-circuits. With
    // swipe_after_polls at 2, two polls get the NAK and the third the card data.
    if (facts_.card != AugustaFacts::Card::kSwipe || swipe_polls_++ < facts_.swipe_after_polls) {
      return nak(0x8500);
    }
    return msr_body(test_card(facts_.serial));
  }
  if (starts(p, {0x72, 0x46, 0x05, 0x01})) {
    // The returned ACK is the immediate answer; the message and the result are queued separately,
    // the message first. Without a card no result follows.
    if (!facts_.output_message.empty()) reader_->send_later(0, facts_.output_message);
    if (facts_.card != AugustaFacts::Card::kNone) reader_->send_later(0, start_reply());
    return Bytes{kAugAck};
  }
  if (starts(p, {0x72, 0x46, 0x05, 0x02})) {
    Bytes out{kAugAck};
    status(&out, facts_.continue_status);
    tlv(&out, {0x95}, {0x00, 0x00, 0x00, 0x80, 0x00});
    // Cryptogram information 0x80 asks for online authorisation; the complete step below reports
    // 0x40, an approved transaction.
    tlv(&out, {0x9F, 0x27}, {0x80});
    reader_->send_later(0, out);
    return Bytes{kAugAck};
  }
  if (starts(p, {0x72, 0x46, 0x05, 0x03})) {
    Bytes out{kAugAck};
    status(&out, facts_.complete_status);
    tlv(&out, {0x9F, 0x27}, {0x40});
    reader_->send_later(0, out);
    return Bytes{kAugAck};
  }
  // Every other command of the reader's (settings, LEDs, swipe arming, cancel, the EMV load)
  // is taken with an ACK.
  static constexpr std::initializer_list<uint8_t> kAcked[] = {
      {0x72, 0x53}, {0x73, 0x53}, {0x78, 0x53}, {0x78, 0x46, 0x49}, {0x72, 0x46, 0x20},
      {0x73, 0x46, 0x50}, {0x72, 0x46, 0x06}, {0x72, 0x46, 0x04}, {0x72, 0x46, 0x02},
      {0x72, 0x46, 0x01},
  };
  for (const auto& prefix : kAcked) {
    if (starts(p, prefix)) return Bytes{kAugAck};
  }
  return std::nullopt;
}

std::optional<Bytes> Augusta::answer_bootloader(std::span<const uint8_t> p) {
  if (starts(p, {0x78, 0x46, 0x01})) {
    std::string text = "Bootloader FW  V1.00.1";
    Bytes out = ack_text(text);
    // The block size goes low byte first, unlike the status codes, and only its low 16 bits are
    // sent: 1024 becomes 00 04.
    out.push_back(static_cast<uint8_t>(facts_.block_size));
    out.push_back(static_cast<uint8_t>(facts_.block_size >> 8));
    out.insert(out.end(), {0, 0, 0, 0});
    return out;
  }
  if (starts(p, {0x42})) {
    // Stored without the 0x42 command byte; the footer, which begins FF FF FF FF, is kept as a
    // block as well.
    blocks_.emplace_back(p.begin() + 1, p.end());
    if (starts(p, {0x42, 0xFF, 0xFF, 0xFF, 0xFF})) {
      // The new firmware starts once the footer is taken.
      bootloader_ = false;
      reader_->drop_later(kRestartMs);
    }
    return Bytes{kAugAck};
  }
  // The reader's normal commands also end here until the footer clears bootloader_.
  return nak(0x5030);
}

}  // namespace ngasim
