// The simulated Spectrum Pro's own commands, and the PIN pad's behind passthrough.

#include "spectrum.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kbase/codec.hpp"

namespace ngasim {
namespace {

using Bytes = std::vector<uint8_t>;
// Replies built by ack() open with this byte; those built by nak() open with the next one.
constexpr uint8_t kAckByte = 0x06;
constexpr uint8_t kNakByte = 0x15;

// Low byte first, so 300 goes out as 2C 01. Two bytes are all that is kept, so n has to stay below
// 65536.
void add_u16le(Bytes* b, size_t n) {
  b->push_back(static_cast<uint8_t>(n & 0xFF));
  b->push_back(static_cast<uint8_t>(n >> 8));
}
// A field is its length in two bytes and then its characters; empty text still takes up its place
// as 00 00.
void add_field(Bytes* b, std::string_view text) {
  add_u16le(b, text.size());
  b->insert(b->end(), text.begin(), text.end());
}
// The head is mostly the command's own bytes with the halves of the first one swapped: 76 is
// answered with 67, 72 with 27, 73 with 37 and 75 with 57.
Bytes ack(std::initializer_list<uint8_t> head) {
  Bytes b;
  b.reserve(1 + head.size());
  b.push_back(kAckByte);
  b.insert(b.end(), head.begin(), head.end());
  return b;
}
// The code goes high byte first, unlike the lengths: nak(0xF201) gives 15 F2 01.
Bytes nak(uint16_t code) { return {kNakByte, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)}; }
// The size is tested before the bytes are compared, so a command shorter than the prefix simply
// does not match and callers need no check of their own.
bool starts(std::span<const uint8_t> p, std::initializer_list<uint8_t> prefix) {
  return p.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), p.begin());
}
Bytes hex_bytes(const std::string& hex) {
  Bytes out;
  (void)k::hex_decode(hex, &out);
  return out;
}

// One simulated reader with its state between commands. It keeps its own copy of the facts and
// changes it as commands arrive; the status polls are its clock, since the card's arrival and
// removal are counted in them.
class Spectrum {
 public:
  // Both pointers are borrowed and may be null: without a reader the input request gets its ACK
  // alone, and without a record nothing is kept of the loads.
  Spectrum(SpectrumFacts f, Reader* reader, SpectrumRecord* record)
      : f_(std::move(f)), reader_(reader), record_(record) {}

  // Takes the first branch that matches. Filled bytes are the reply, empty bytes stand for a
  // reader that stays silent, and nullopt means that no branch here takes the command.
  std::optional<Bytes> answer(std::span<const uint8_t> p) {
    if (starts(p, {0x76, 0x46, 0x21})) return device_fields(false);
    if (starts(p, {0x76, 0x46, 0x23})) return device_fields(true);
    if (starts(p, {0x76, 0x46, 0x25})) {
      // polls_ counts answered polls only, as status() is what raises it. A limit of 3 answers
      // three polls and mutes from the fourth, 0 mutes from the first, and a negative limit turns
      // this off.
      if (f_.mute_status_after_polls >= 0 && polls_ >= f_.mute_status_after_polls) return Bytes{};
      return status();
    }
    if (starts(p, {0x76, 0x46, 0x2E})) return with_empty_body(ack({0x67, 0x46, 0x2E}));
    if (starts(p, {0x76, 0x46, 0x30})) return card_data();
    if (starts(p, {0x76, 0x46, 0xAE})) return pin_entry(p);
    if (starts(p, {0x73, 0x46, 0x44})) return with_empty_body(ack({0x37, 0x46, 0x44}));
    if (starts(p, {0x72, 0x46, 0x06})) return with_empty_body(ack({0x27, 0x46, 0x06}));
    if (starts(p, {0x72, 0x46, 0x08, 0x02})) return kernel();
    if (starts(p, {0x72, 0x46, 0x02, 0x01})) return terminal_data();
    if (starts(p, {0x72, 0x46, 0x20})) {
      passthrough_ = p.size() > 5 && p[5] == 0x01;
      return with_empty_body(ack({0x27, 0x46, 0x20}));
    }
    if (starts(p, {0x72, 0x46, 0x05})) return emv_step(p);
    // is_load() has already required four bytes, which is what makes reading p[2] and p[3] for the
    // reply valid.
    if (is_load(p)) {
      if (record_ != nullptr) record_->loads.emplace_back(p.begin(), p.end());
      return with_empty_body(ack({0x27, 0x46, p[2], p[3]}));
    }
    if (starts(p, {0x76, 0x46, 0x38})) {
      if (record_ != nullptr) record_->loads.emplace_back(p.begin(), p.end());
      // f_ is this object's copy, so the bit shows in each later status poll while the caller's
      // facts stay as they were.
      f_.status[1] |= 0x08;  // paired
      return with_empty_body(ack({0x67, 0x46, 0x38}));
    }
    if (p.size() >= 3 && (p[0] == 0x72 || p[0] == 0x76) && p[1] == 0x46 && p[2] >= 0x80 &&
        p[2] <= 0x82) {
      if (record_ != nullptr) {
        // The data starts after three command bytes and two length bytes. The min() keeps the
        // start within the command, so one of four bytes records an empty entry instead of running
        // past its end.
        record_->firmware.emplace_back(p.begin() + std::min<size_t>(5, p.size()), p.end());
      }
      return with_empty_body(ack({static_cast<uint8_t>(p[0] == 0x72 ? 0x27 : 0x67), 0x46, p[2]}));
    }
    // The tests above check the size themselves; the ones below read p[0] directly, so an empty
    // command has to leave here.
    if (p.empty()) return std::nullopt;
    // The PIN pad's commands: 75, 78 and 8A, and its bootloader's blocks.
    if (p[0] == 0x75 || p[0] == 0x78 || p[0] == 0x8A || (bootloader_ && p[0] == 0x42)) {
      return pinpad(p);
    }
    return std::nullopt;
  }

 private:
  // The clears and loads of the CA keys, terminal data and AIDs, and the configuration choice.
  static bool is_load(std::span<const uint8_t> p) {
    // The third and fourth command bytes of each load or clear. A pair added here is both recorded
    // and acknowledged by answer() with no further change.
    for (const auto& c : {std::array<uint8_t, 2>{0x04, 0x04}, {0x04, 0x03}, {0x02, 0x02},
                          {0x02, 0x03}, {0x01, 0x04}, {0x01, 0x03}, {0x88, 0x03}}) {
      if (p.size() >= 4 && p[0] == 0x72 && p[1] == 0x46 && p[2] == c[0] && p[3] == c[1]) {
        return true;
      }
    }
    return false;
  }

  // The bootloader's status: its name, a blank, its version, the block size, 4 more bytes.
  Bytes bootloader_status() const {
    const std::string text = "Bootloader FW  V1.04.2";
    Bytes b = {kAckByte};
    b.insert(b.end(), text.begin(), text.end());
    // Two bytes of the block size go out, low byte first: 1024 becomes 00 04.
    add_u16le(&b, f_.block_size);
    b.insert(b.end(), {0x00, 0x00, 0x00, 0x00});
    return b;
  }

  // For replies that carry no data: the zero length still has to follow the command bytes.
  static Bytes with_empty_body(Bytes b) {
    add_u16le(&b, 0);
    return b;
  }

  // Both forms share the first five fields and differ in the last two. The body is built apart
  // from the head because its total length goes in front of it.
  Bytes device_fields(bool extended) {
    Bytes body;
    add_field(&body, "0123456789ABCDEF");
    add_field(&body, f_.fw);
    add_field(&body, f_.app);
    add_field(&body, f_.model);
    add_field(&body, "MSR V1");
    if (extended) {
      add_field(&body, "ABL V1");
      add_field(&body, "FBL V1");
    } else {
      add_field(&body, f_.serial);
      add_field(&body, "0");
    }
    Bytes b = ack({0x67, 0x46, static_cast<uint8_t>(extended ? 0x23 : 0x21)});
    add_u16le(&b, body.size());
    b.insert(b.end(), body.begin(), body.end());
    return b;
  }

  // Same layout as device_fields() with a single field. The default text has 23 characters, so the
  // field is 17 00 and the text, and the body length before it is 25, sent as 19 00.
  Bytes kernel() {
    Bytes body;
    add_field(&body, f_.kernel);
    Bytes b = ack({0x27, 0x46, 0x08, 0x02});
    add_u16le(&b, body.size());
    b.insert(b.end(), body.begin(), body.end());
    return b;
  }

  Bytes terminal_data() {
    // Without a load id there is nothing to report, which is also the default state.
    if (f_.loadid.empty()) return nak(0xF201);
    Bytes b = ack({0x27, 0x46, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00});
    // The tag is followed by a single length byte, which as a BER length holds up to 127
    // characters of load id.
    const Bytes tlv = {0x9F, 0x4E, static_cast<uint8_t>(f_.loadid.size())};
    b.insert(b.end(), tlv.begin(), tlv.end());
    b.insert(b.end(), f_.loadid.begin(), f_.loadid.end());
    return b;
  }

  // True from the poll after insert_after_polls, for remove_after_polls polls. With 2 and 3 the
  // card is in at polls 3, 4 and 5 and out again at 6; a negative removal count leaves it in for
  // good.
  bool card_in() const {
    if (f_.card == SpectrumFacts::Card::kNone || polls_ <= f_.insert_after_polls) return false;
    const int in_polls = polls_ - f_.insert_after_polls;
    return f_.remove_after_polls < 0 || in_polls <= f_.remove_after_polls;
  }

  Bytes status() {
    // Counted before card_in() looks, so the first poll is number 1 and with insert_after_polls at
    // 0 it already shows the card.
    ++polls_;
    // The card bits go into a copy; set in f_.status they would stay on after the card has left.
    Bytes s = f_.status;
    if (card_in()) {
      s[4] |= 0x14;
      was_in_ = true;
    } else if (was_in_ && f_.card == SpectrumFacts::Card::kSwipe) {
      swiped_ = true;
    }
    Bytes b = ack({0x67, 0x46, 0x25});
    add_u16le(&b, s.size());
    b.insert(b.end(), s.begin(), s.end());
    return b;
  }

  Bytes card_data() {
    if (!swiped_) return nak(0x8500);
    // The data is handed out once; another read before the next status poll gets the NAK above.
    swiped_ = false;
    MsrSpec spec;
    spec.kind = MsrSpec::Kind::kTdes;
    spec.track1 = "%*4111********1111^TEST/CARD^2512*******?*";
    spec.track2 = ";4111********1111=2512*******?*";
    // The default serial has 6 characters and does not qualify, so the one MsrSpec starts with is
    // used then.
    if (f_.serial.size() == 10) spec.serial = f_.serial;  // the block holds 10 characters
    return msr_body(spec);
  }

  // The checks are ordered: silence wins over everything, even over a command too short to hold a
  // step, and start_output replaces the whole start reply, ACK included.
  std::optional<Bytes> emv_step(std::span<const uint8_t> p) {
    if (f_.silent_after_ack) return Bytes{};
    if (p.size() < 4) return std::nullopt;
    const uint8_t step = p[3];
    if (step == 1 && !f_.start_output.empty()) return f_.start_output;
    // Step 1 is the start, 2 the continue, and any other value is answered as the complete.
    const std::string& status = step == 1 ? f_.start_status
                                : step == 2 ? f_.continue_status
                                            : f_.complete_status;
    // The last four bytes are a tag and its length of 2, so a status has to be four hex digits:
    // "0010" adds 00 10.
    Bytes b = ack({0x27, 0x46, 0x05, step, 0x00, 0x00, 0x00, 0x00, 0xDF, 0xEE, 0x25, 0x02});
    const Bytes code = hex_bytes(status);
    b.insert(b.end(), code.begin(), code.end());
    if (step == 1) {
      // The card's PAN and track 2 equivalent, as a chip card gives them.
      const Bytes icc = hex_bytes("5A0841111111111111115710411111111111111" "1D25121010000000F");
      b.insert(b.end(), icc.begin(), icc.end());
    }
    return b;
  }

  // The PIN entry (data 01 ..) or its cancel (data 00).
  Bytes pin_entry(std::span<const uint8_t> p) {
    // Byte 5 is the first data byte, after three command bytes and two of length. A command that
    // ends before it counts as an entry, not as a cancel.
    if (p.size() > 5 && p[5] == 0x00) return with_empty_body(ack({0x67, 0x46, 0xAE}));
    if (f_.pin == SpectrumFacts::Pin::kSilent) return Bytes{};
    Bytes body;
    if (f_.pin == SpectrumFacts::Pin::kCancel) {
      body.push_back(0x00);
    } else {
      // After the 01 come the KSN and the PIN block, each behind its own length. The defaults of
      // 10 and 8 bytes make a body of 1 + 2 + 10 + 2 + 8 = 23 bytes, so the reply's length is 17
      // 00.
      body.push_back(0x01);
      add_u16le(&body, f_.pin_ksn.size());
      body.insert(body.end(), f_.pin_ksn.begin(), f_.pin_ksn.end());
      add_u16le(&body, f_.pin_block.size());
      body.insert(body.end(), f_.pin_block.begin(), f_.pin_block.end());
    }
    Bytes b = ack({0x67, 0x46, 0xAE});
    add_u16le(&b, body.size());
    b.insert(b.end(), body.begin(), body.end());
    return b;
  }

  std::optional<Bytes> pinpad(std::span<const uint8_t> p) {
    // This status bit says whether a PIN pad is attached. The default status is all zero, so there
    // is none until --status sets it, as 000000000010 does.
    if ((f_.status[5] & 0x10) == 0) return std::nullopt;
    // Has to come before the normal commands: 78 46 01 asks for the bootloader's status here but
    // for the firmware version further down.
    if (bootloader_) {
      if (starts(p, {0x78, 0x46, 0x01})) return bootloader_status();
      if (p[0] == 0x42) {
        // Recorded before the footer is looked at, so the footer is an entry of its own in the
        // record.
        if (record_ != nullptr) record_->firmware.emplace_back(p.begin() + 1, p.end());
        // The footer ends the update: the L100 starts its new firmware.
        if (starts(p, {0x42, 0xFF, 0xFF, 0xFF, 0xFF})) bootloader_ = false;
        return Bytes{kAckByte};
      }
    }
    if (starts(p, {0x78, 0x46, 0x7A})) {
      bootloader_ = true;
      return Bytes{kAckByte};
    }
    if (starts(p, {0x75, 0x46, 0x0B})) {
      // Each request uses up one key and the position never goes back; once the list is used up,
      // requests get silence.
      if (next_key_ >= f_.keys.size()) return Bytes{};
      return key_message(f_.keys[next_key_++]);
    }
    if (starts(p, {0x75, 0x46, 0x09})) {
      // The refusal lasts until 78 52 01 51 has set dumped_, however often the request is repeated
      // in between.
      if (f_.logs_full && !dumped_) return nak(0x0100);
      return ack({0x57, 0x46, 0x09});
    }
    if (starts(p, {0x78, 0x52, 0x01, 0x51})) {
      dumped_ = true;
      return ack({0x01, 0x02, 0x03, 0x04});
    }
    if (starts(p, {0x75, 0x46, 0x22})) {
      // The digits are a second message after the ACK returned below, so they have to go through
      // the reader instead of into this reply.
      if (!f_.input.empty() && reader_ != nullptr) reader_->send_later(0, input_answer());
      return Bytes{kAckByte};
    }
    if (starts(p, {0x78, 0x46, 0x01})) return text(f_.pinpad_fw);
    if (starts(p, {0x78, 0x46, 0x20})) return text(f_.pinpad_model);
    if (starts(p, {0x78, 0x46, 0x02})) return text(f_.pinpad_serial);
    // Any other PIN pad command gets a bare ACK, so a host's extra setup commands do not stall it.
    return Bytes{kAckByte};
  }

  // 06, the digit count, the digits packed two to a byte (an odd count padded with F).
  Bytes input_answer() const {
    // The count is in digits, not bytes: "12345" becomes 06 05 12 34 5F, and the count tells the
    // host that the F is padding.
    Bytes b = {kAckByte, static_cast<uint8_t>(f_.input.size())};
    std::string digits = f_.input;
    if (digits.size() % 2 != 0) digits += 'F';
    const Bytes packed = hex_bytes(digits);
    b.insert(b.end(), packed.begin(), packed.end());
    return b;
  }

  static Bytes text(const std::string& t) {
    Bytes b = {kAckByte};
    b.insert(b.end(), t.begin(), t.end());
    return b;
  }

  // Turns a word from --keys into the message for that key. Words are matched exactly and in lower
  // case; one that is not listed gives the header message at the end.
  static Bytes key_message(const std::string& key) {
    if (key == "f1") return {kAckByte, 0x46, 0x31};
    if (key == "f2") return {kAckByte, 0x46, 0x32};
    if (key == "f3") return {kAckByte, 0x46, 0x33};
    if (key == "cancel") return {kAckByte, 0x43};
    if (key == "clear") return {kAckByte, 0x42};
    if (key == "enter") return {kAckByte, 0x45};
    if (key == "timeout") return nak(0x8100);
    return {kAckByte, 0x57, 0x46, 0x50};  // "header"
  }

  SpectrumFacts f_;
  Reader* reader_;
  SpectrumRecord* record_;
  bool bootloader_ = false;
  // Status polls answered so far; card_in() and the mute check both measure against it.
  int polls_ = 0;
  bool was_in_ = false;
  bool swiped_ = false;
  bool passthrough_ = false;
  bool dumped_ = false;
  size_t next_key_ = 0;
};

}  // namespace

// Stops at the first bad flag. What earlier flags wrote to `out` stays there, so on false the
// facts may be partly changed.
bool spectrum_facts_from(const std::vector<std::string>& flags, SpectrumFacts* out,
                         std::string* error) {
  for (size_t i = 0; i < flags.size(); ++i) {
    const std::string& f = flags[i];
    // Takes the next element as the value and moves i onto it, so the loop's own step then lands
    // on the next flag. The element is not inspected: one that starts with dashes is a value too.
    const auto value = [&](std::string* v) {
      if (i + 1 >= flags.size()) {
        *error = f + " needs a value";
        return false;
      }
      *v = flags[++i];
      return true;
    };
    std::string v;
    if (f == "--no-terminal-data") {
      out->loadid.clear();
    } else if (f == "--silent-after-ack") {
      out->silent_after_ack = true;
    } else if (f == "--logs-full") {
      out->logs_full = true;
    } else if (f == "--fw" || f == "--app" || f == "--model" || f == "--serial" ||
               f == "--kernel" || f == "--loadid" || f == "--pinpad-fw" ||
               f == "--pinpad-model" || f == "--pinpad-serial" || f == "--start-status" ||
               f == "--continue-status" || f == "--complete-status" || f == "--input") {
      if (!value(&v)) return false;
      // The last arm has no test of its own, so a flag added to the condition above but not here
      // would overwrite complete_status.
      std::string* target = f == "--fw"              ? &out->fw
                            : f == "--app"           ? &out->app
                            : f == "--model"         ? &out->model
                            : f == "--serial"        ? &out->serial
                            : f == "--kernel"        ? &out->kernel
                            : f == "--loadid"        ? &out->loadid
                            : f == "--pinpad-fw"     ? &out->pinpad_fw
                            : f == "--pinpad-model"  ? &out->pinpad_model
                            : f == "--pinpad-serial" ? &out->pinpad_serial
                            : f == "--start-status"  ? &out->start_status
                            : f == "--continue-status" ? &out->continue_status
                            : f == "--input"           ? &out->input
                                                       : &out->complete_status;
      *target = v;
    } else if (f == "--status") {
      if (!value(&v)) return false;
      Bytes b;
      // Exactly six bytes: the simulation reads and sets status bytes up to index 5 without
      // checking the size.
      if (v.size() != 12 || !k::hex_decode(v, &b).ok()) {
        *error = "--status needs 12 hex digits";
        return false;
      }
      out->status = b;
    } else if (f == "--pin-ksn" || f == "--pin-block") {
      if (!value(&v)) return false;
      Bytes b;
      if (!k::hex_decode(v, &b).ok()) {
        *error = f + " needs hex";
        return false;
      }
      (f == "--pin-ksn" ? out->pin_ksn : out->pin_block) = b;
    } else if (f == "--pin") {
      if (!value(&v)) return false;
      if (v == "entered") {
        out->pin = SpectrumFacts::Pin::kEntered;
      } else if (v == "cancel") {
        out->pin = SpectrumFacts::Pin::kCancel;
      } else if (v == "silent") {
        out->pin = SpectrumFacts::Pin::kSilent;
      } else {
        *error = "--pin is entered, cancel or silent";
        return false;
      }
    } else if (f == "--start-output") {
      if (!value(&v)) return false;
      if (!k::hex_decode(v, &out->start_output).ok()) {
        *error = "--start-output needs hex";
        return false;
      }
    } else if (f == "--keys") {
      if (!value(&v)) return false;
      // A given list replaces the earlier one. Empty names are dropped: "f1,,enter" gives f1 and
      // enter, and an empty value gives no keys.
      out->keys.clear();
      size_t at = 0;
      // The position may equal the size after a closing comma; that last round finds no further
      // comma and leaves the loop.
      while (at <= v.size()) {
        const size_t comma = v.find(',', at);
        const size_t end = comma == std::string::npos ? v.size() : comma;
        if (end > at) out->keys.push_back(v.substr(at, end - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
    } else if (f == "--card") {
      if (!value(&v)) return false;
      if (v == "none") {
        out->card = SpectrumFacts::Card::kNone;
      } else if (v == "chip") {
        out->card = SpectrumFacts::Card::kChip;
      } else if (v == "swipe") {
        out->card = SpectrumFacts::Card::kSwipe;
      } else {
        *error = "--card is none, chip or swipe";
        return false;
      }
    } else if (f == "--block-size") {
      if (!value(&v)) return false;
      // Text that does not start with a number reads as 0, without an error.
      out->block_size = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
    } else if (f == "--insert-after-polls" || f == "--remove-after-polls" ||
               f == "--mute-status-after-polls") {
      if (!value(&v)) return false;
      // As with the text flags, the last arm takes whatever is not named before it.
      int* target = f == "--insert-after-polls"   ? &out->insert_after_polls
                    : f == "--remove-after-polls" ? &out->remove_after_polls
                                                  : &out->mute_status_after_polls;
      *target = std::atoi(v.c_str());
    } else {
      *error = "unknown flag " + f;
      return false;
    }
  }
  return true;
}

// The lambda shares ownership of the simulation, so copies of the answerer work on the same card,
// key and PIN pad state. `reader` is only borrowed and has to outlive them, like `record`.
Reader::Answerer spectrum_answerer(const SpectrumFacts& facts, Reader* reader,
                                   SpectrumRecord* record) {
  auto sim = std::make_shared<Spectrum>(facts, reader, record);
  return [sim](std::span<const uint8_t> p) { return sim->answer(p); };
}

// The scenario is not looked at: this reader has the default facts, so no card, no PIN pad and no
// terminal data.
Reader::Answerer spectrum_answerer(const devsim::Scenario&) { return spectrum_answerer(SpectrumFacts{}); }

}  // namespace ngasim
