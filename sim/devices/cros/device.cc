/*
 * Simulates a card reader that talks to a host in CRC-closed packets over serial-like, HID,
 * Bluetooth and BLE wires, with its data and deliberate faults taken from Facts. Stream bytes are
 * cut into packets by take_packets, on_packet acknowledges and joins their blocks, and on_message
 * logs the command and chooses the answer. Replies travel back through send, queue_message, pump
 * and write_packet to write_raw. phase_ must reach kConnected before commands are taken. While a
 * block of a longer message awaits its ACK, pump sends nothing more, so on_packet has to call it
 * again when the ACK arrives.
 */
#include "cros/device.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "kbase/codec.hpp"

namespace devsim::cros {
namespace {

// Flag in a packet's first byte for a repeated packet. on_packet reads it to recognise a block it
// already has, and sets it on what it sends again after a NAK.
constexpr uint8_t kResent = 0x40;

struct NameRow {
  uint16_t cmd;
  const char* name;
};
// Used for the transcript's text alone: a command missing here is logged as "<unknown>" and still
// handled. The commands that the answer functions take have the top bit set, and the ones they
// send have it clear.
constexpr NameRow kNames[] = {
    {0x8000, "Host Request Device Info"},
    {0x0001, "Host Request Device Info Response"},
    {0x8007, "Device Request Host Display Clear Response"},
    {0x0006, "Device Request Host Display Clear"},
    {0x8009, "Device Request Host Display Message Response"},
    {0x0008, "Device Request Host Display Message"},
    {0x8010, "Cancel Process"},
    {0x0011, "Cancel Process Result"},
    {0x8100, "Host Request Enable Check Card Mode"},
    {0x8103, "Device Return Check Card Result ACK"},
    {0x0102, "Device Return Check Card Result"},
    {0x8218, "Host Return Online Process Result"},
    {0x0219, "Host Return Online Process Result ACK"},
    {0x8227, "Transaction Result ACK"},
    {0x0226, "Transaction Result"},
    {0x823F, "Device Request Card ACK"},
    {0x023E, "Device Request Card"},
    {0x8249, "Device Request Sending Data to Server ACK"},
    {0x0248, "Device Request Sending Data to Server"},
    {0x8270, "Host Request EMV Setting"},
    {0x8272, "Host Request Set EMV Setting"},
    {0x0273, "Host Request Set EMV Setting Response"},
    {0x8280, "Host Request CAPK List"},
    {0x0281, "Host Request CAPK List Response"},
    {0x8282, "Host Request CAPK Detail"},
    {0x0283, "Host Request CAPK Detail Response"},
    {0x8286, "Host Update CAPK"},
    {0x0287, "Host Update CAPK Response"},
    {0x8288, "Host Request EMV Report List"},
    {0x0289, "Host Request EMV Report List Response"},
    {0x0271, "Host Request EMV Setting Response"},
    {0x0110, "Device Request Date Time"},
    {0x8111, "Device Request Date Time ACK"},
    {0x8114, "Host Return Date Time"},
    {0x0115, "Host Return Date Time ACK"},
    {0x8200, "Host Request Start EMV"},
    {0x0201, "Host Request Start EMV ACK"},
    {0x8206, "Host Set Amount"},
    {0x0207, "Host Set Amount ACK"},
    {0x020A, "Device Request Select Application"},
    {0x820B, "Device Request Select Application ACK"},
    {0x820C, "Host Return Select Application Result"},
    {0x020D, "Host Return Select Application Result ACK"},
    {0x0228, "Device Request Final Confirm"},
    {0x8229, "Device Request Final Confirm ACK"},
    {0x822A, "Host Return Final Confirm Result"},
    {0x022B, "Host Return Final Confirm Result ACK"},
    {0x0240, "Device Request Set Amount"},
    {0x8241, "Device Request Set Amount ACK"},
    {0x8134, "Host Request Display Message"},
    {0x0135, "Host Request Display Message ACK"},
    {0x0136, "Device Return Confirmation"},
    {0x8137, "Device Return Confirmation ACK"},
    {0x8202, "Host Request Input"},
    {0x0203, "Host Request Input ACK"},
    {0x0204, "Device Return Input"},
    {0x8205, "Device Return Input ACK"},
    {0xD000, "Channel Init"},
    {0x5001, "Channel Init Response"},
};

const char* name_of(uint16_t cmd) {
  for (const NameRow& r : kNames) {
    if (r.cmd == cmd) return r.name;
  }
  return "<unknown>";
}

// CRC-8 with polynomial 0x07, start value 0, high bit first. For the single byte 01, seven shifts
// give 80, and the eighth pushes the bit out and leaves 07. Messages and packets both end with it,
// so a packet's CRC covers a message that has its own.
uint8_t crc8(std::span<const uint8_t> b) {
  uint8_t crc = 0;
  for (uint8_t byte : b) {
    crc ^= byte;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80) ? static_cast<uint8_t>(crc << 1 ^ 0x07) : crc << 1;
  }
  return crc;
}

std::vector<uint8_t> unhex(std::string_view h) {
  std::vector<uint8_t> b;
  (void)k::hex_decode(h, &b);
  return b;
}
std::string hex(std::span<const uint8_t> b) { return k::hex_encode(b, true); }

// Layout: command and length as two bytes each, high byte first, with the status between them,
// then the data and a CRC over all of that. message(0x0011, 0, {}) is 00 11 00 00 00 and the CRC,
// and those six bytes are the least on_message accepts.
std::vector<uint8_t> message(uint16_t cmd, uint8_t status, std::span<const uint8_t> data) {
  std::vector<uint8_t> m = {static_cast<uint8_t>(cmd >> 8), static_cast<uint8_t>(cmd), status,
                            static_cast<uint8_t>(data.size() >> 8),
                            static_cast<uint8_t>(data.size())};
  for (uint8_t b : data) m.push_back(b);  // g++ 12 misreads a range insert here
  m.push_back(crc8(m));
  return m;
}

// The second byte holds count - 1 in its high half and the index, from 0, in its low half: block 1
// of 3 gives 0x21. So count must be 1 to 16 and index below it. With no data the packet is five
// bytes long and serves as an ACK, or as a NAK when the low bits of b0 are not 0.
std::vector<uint8_t> packet(uint8_t b0, uint8_t count, uint8_t index,
                            std::span<const uint8_t> data) {
  std::vector<uint8_t> p = {b0, static_cast<uint8_t>((count - 1) << 4 | index),
                            static_cast<uint8_t>(data.size() >> 8),
                            static_cast<uint8_t>(data.size())};
  for (uint8_t b : data) p.push_back(b);
  p.push_back(crc8(p));
  return p;
}

// Appends tag, length and value to `out`. Up to 127 bytes the length is a single byte; from 128 to
// 255 it follows an 81, so 200 bytes are written as 81 C8.
void tlv(std::vector<uint8_t>* out, std::string_view tag_hex, std::span<const uint8_t> value) {
  const std::vector<uint8_t> tag = unhex(tag_hex);
  out->insert(out->end(), tag.begin(), tag.end());
  if (value.size() > 0x7F) {
    out->push_back(0x81);
  }
  out->push_back(static_cast<uint8_t>(value.size()));
  out->insert(out->end(), value.begin(), value.end());
}
void tlv_text(std::vector<uint8_t>* out, std::string_view tag_hex, const std::string& text) {
  tlv(out, tag_hex, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Four BCD digits of the block size.
std::vector<uint8_t> bcd4(size_t v) {
  // One decimal digit goes into each half byte, so the hex reads like the number: 1024 gives 10 24
  // and 100 gives 01 00.
  const size_t d = v % 10000;
  return {static_cast<uint8_t>((d / 1000) << 4 | (d / 100) % 10),
          static_cast<uint8_t>(((d / 10) % 10) << 4 | d % 10)};
}

}  // namespace

// clang-format off
const Flag kFlags[] = {
    {"block", "largest block size (1-9999)", nullptr, &FlagText::block},
    {"model", "model text (D3)", &Facts::model},
    {"fw", "firmware version", &Facts::fw},
    {"hw", "hardware version", &Facts::hw},
    {"fwconf", "firmware configuration", &Facts::fwconf},
    {"battery", "battery level", &Facts::battery},
    {"charging", "yes or no", nullptr, &FlagText::charging},
    {"kernel", "EMV kernel version", &Facts::kernel},
    {"serial", "serial number", &Facts::serial},
    {"ksn-pin", "PIN KSN, hex", &Facts::ksn_pin},
    {"ksn-emv", "EMV KSN, hex", &Facts::ksn_emv},
    {"ksn-msr", "MSR KSN, hex", &Facts::ksn_msr},
    {"termcaps", "9F33, hex", &Facts::termcaps},
    {"termtype", "9F35, hex", &Facts::termtype},
    {"addltermcaps", "9F40, hex", &Facts::addltermcaps},
    {"loadid", "load identifier (9F4E)", &Facts::loadid},
    {"cancel", "answer, silent, silent-after=N or busy=N", nullptr, &FlagText::cancel},
    {"pending-online", "waits for an online result", nullptr, nullptr, &Facts::pending_online},
    {"withhold-ack", "never acknowledges blocks", nullptr, nullptr, &Facts::withhold_ack},
    {"bad-packet-crc", "the first packet has a bad CRC", nullptr, nullptr, &Facts::bad_packet_crc},
    {"bad-message-crc", "the first message has a bad CRC", nullptr, nullptr, &Facts::bad_message_crc},
    {"split", "packets written in two halves", nullptr, nullptr, &Facts::split},
    {"two-in-one", "messages sent together share one write", nullptr, nullptr, &Facts::two_in_one},
    {"bt-noise", "a stray block before the Bluetooth reply", nullptr, nullptr, &Facts::bt_noise},
    {"bt-zero-block", "78 zero bytes before the Bluetooth reply", nullptr, nullptr, &Facts::bt_zero_block},
    {"card", "swipe, chip, tap, tapmsd, keyed, badtap or none", &Facts::card},
    {"pan", "card number", &Facts::pan},
    {"name", "cardholder name", &Facts::name},
    {"exp", "expiry, YYMM", &Facts::exp},
    {"svc", "service code", &Facts::svc},
    {"ksn", "swipe KSN, hex", &Facts::ksn},
    {"df50", "check card result byte sent with the card data, hex", &Facts::df50},
    {"result", "DF2A of the final result, hex", &Facts::result},
    {"apps", "applications AID:IIN:NAME,...", &Facts::apps},
    {"online-end", "batch, reversal or result after the online result", &Facts::online_end},
    {"removal-code", "display code after a chip payment", &Facts::removal_code},
    {"aid-slots", "AID slot model, INI file", &Facts::aid_slots_file},
    {"capk-slots", "CAPK slot model, INI file", &Facts::capk_slots_file},
    {"set-status", "DE of the answer to every EMV setting write", &Facts::set_status},
    {"capk-no-page", "CAPK list answers without a page", nullptr, nullptr, &Facts::capk_no_page},
    {"confirm", "confirmation answer: 0, 1, 2, 3, none or auto", &Facts::confirm},
    {"input", "keyed amount in cents, cancel or timeout", &Facts::input},
    {"select", "selected tip in cents, cancel or timeout", &Facts::select},
};
// clang-format on
const size_t kFlagCount = sizeof(kFlags) / sizeof(kFlags[0]);

// Converts the flags that are not plain strings and checks the words that later code compares
// literally. It stops at the first bad one, with the earlier fields already set.
k::Status read_flag_texts(const FlagText& texts, Facts* facts) {
  const std::string& b = texts.block;
  // At most four digits keeps the number within 9999, which fits both atoi and the four BCD digits
  // of the init reply. The atoi test refuses "0" and "0000".
  if (b.empty() || b.size() > 4 || b.find_first_not_of("0123456789") != std::string::npos ||
      std::atoi(b.c_str()) == 0) {
    return k::Status::Error("--block takes 1 to 9999");
  }
  facts->block = static_cast<size_t>(std::atoi(b.c_str()));
  if (texts.charging != "yes" && texts.charging != "no") {
    return k::Status::Error("--charging takes yes or no");
  }
  facts->charging = texts.charging == "yes";
  static const char* const kCards[] = {"swipe", "chip", "tap", "tapmsd", "keyed", "badtap", "none"};
  if (std::find(std::begin(kCards), std::end(kCards), facts->card) == std::end(kCards)) {
    return k::Status::Error("--card takes swipe, chip, tap, tapmsd, keyed, badtap or none");
  }
  const auto digits = [](const std::string& t, size_t lo, size_t hi) {
    return t.size() >= lo && t.size() <= hi && t.find_first_not_of("0123456789") == std::string::npos;
  };
  // The masking code takes the first six and last four digits of the PAN and fills pan.size() - 10
  // between them, so a PAN under ten digits would wrap that count. The minimum of 12 rules this
  // out for facts read from flags.
  if (!digits(facts->pan, 12, 19) || !digits(facts->exp, 4, 4) || !digits(facts->svc, 3, 3)) {
    return k::Status::Error("--pan takes 12 to 19 digits, --exp 4 (YYMM), --svc 3");
  }
  if (facts->online_end != "batch" && facts->online_end != "reversal" &&
      facts->online_end != "result") {
    return k::Status::Error("--online-end takes batch, reversal or result");
  }
  return parse_cancel(texts.cancel, facts);
}

// A flag sets one of three things through a member pointer: a bool in Facts, a string in Facts, or
// a text in FlagText that still needs converting. read_flag_texts runs even when no flag was
// given, so the defaults pass the same checks. A repeated flag overwrites the earlier value.
k::Status facts_from_flags(const std::vector<std::string>& args, Facts* facts) {
  FlagText texts;
  for (size_t i = 0; i < args.size(); ++i) {
    const Flag* flag = nullptr;
    for (const Flag& f : kFlags) {
      if (args[i] == std::string("--") + f.name) flag = &f;
    }
    if (flag == nullptr) return k::Status::Error("unknown flag " + args[i]);
    if (flag->on != nullptr) {
      facts->*(flag->on) = true;
      continue;
    }
    if (i + 1 >= args.size()) return k::Status::Error(args[i] + " takes a value");
    if (flag->text != nullptr) {
      // The next argument is consumed as the value whatever it looks like, even if it begins with
      // "--".
      facts->*(flag->text) = args[++i];
    } else {
      texts.*(flag->flag_text) = args[++i];
    }
  }
  return read_flag_texts(texts, facts);
}

// The lambda writes cancel_n only for a non-empty run of digits, so "busy=" and "busy=x" end in
// the error. "busy=2" sets kBusy with cancel_n 2. The offsets 13 and 5 are the lengths of the
// prefixes tested beside them.
k::Status parse_cancel(const std::string& word, Facts* facts) {
  const auto number = [](const std::string& s, int* out) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
    *out = std::atoi(s.c_str());
    return true;
  };
  if (word == "answer") {
    facts->cancel = CancelMode::kAnswer;
  } else if (word == "silent") {
    facts->cancel = CancelMode::kSilent;
  } else if (word.rfind("silent-after=", 0) == 0 && number(word.substr(13), &facts->cancel_n)) {
    facts->cancel = CancelMode::kSilentAfter;
  } else if (word.rfind("busy=", 0) == 0 && number(word.substr(5), &facts->cancel_n)) {
    facts->cancel = CancelMode::kBusy;
  } else {
    return k::Status::Error("--cancel takes answer, silent, silent-after=N or busy=N");
  }
  return k::Status::OK();
}

// The handler captures `this`, so the object must stay at its address while the endpoint can call
// it. On the BLE wire, bytes from this handler are ignored because they come through the one that
// use_ble sets. A null transcript selects the simulator's own.
CrosSim::CrosSim(Endpoint* ep, Wire wire, Facts facts, Transcript* transcript)
    : ep_(ep),
      wire_(wire),
      facts_(std::move(facts)),
      transcript_(transcript != nullptr ? transcript : &own_transcript_) {
  // pump divides by the block size, so 0 must not get through.
  if (facts_.block == 0) facts_.block = 100;
  ep_->set_handler([this](Endpoint&, std::span<const uint8_t> b) {
    if (wire_ != Wire::kBle) on_bytes(b);
  });
}

// Both handlers point at this object and are cleared here, so both endpoints must still exist when
// the simulator is destroyed.
CrosSim::~CrosSim() {
  ep_->set_handler(nullptr);
  if (ble_ep_ != nullptr) ble_ep_->set_ble_handler(nullptr);
}

// Needed on the BLE wire: until it has been called, write_raw discards what it is given there. The
// endpoint is not owned.
void CrosSim::use_ble(MemoryEndpoint* ep) {
  ble_ep_ = ep;
  ep->set_ble_handler([this](const K_io_ble_value_meta_t& meta, std::span<const uint8_t> v) {
    on_ble(meta, v);
  });
}

int64_t CrosSim::now() const { return K_event_loop_now_ms(ep_->loop()); }

void CrosSim::channel_line(bool host, const std::string& text) {
  const std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (host) {
    transcript_->host(now(), b);
  } else {
    transcript_->device(now(), b);
  }
}

void CrosSim::write_raw(std::span<const uint8_t> bytes) {
  if (wire_ == Wire::kBle) {
    if (ble_ep_ == nullptr) return;
    K_io_ble_value_meta_t meta{};
    std::snprintf(meta.service, sizeof meta.service, "FFA0");
    std::snprintf(meta.characteristic, sizeof meta.characteristic, "FFA1");
    meta.read_type = K_IO_BLE_READ_NOTIFY;
    ble_ep_->send_ble(meta, bytes);
    return;
  }
  if (wire_ == Wire::kHid) {
    // Each report is the id 01 and up to report - 1 bytes, filled up with zeros. With 64-byte
    // reports, 100 bytes go out as 63 and then 37 followed by 26 zeros. The report size has to be
    // above 1 or the loop would not advance.
    for (size_t at = 0; at < bytes.size(); at += facts_.report - 1) {
      std::vector<uint8_t> report(facts_.report, 0);
      report[0] = 0x01;
      const size_t n = std::min(bytes.size() - at, facts_.report - 1);
      std::memcpy(report.data() + 1, bytes.data() + at, n);
      ep_->send(report);
    }
    return;
  }
  // Makes the host join partial reads: an 11-byte packet arrives as 5 bytes and then 6. A single
  // byte cannot be halved and goes out whole.
  if (facts_.split && bytes.size() > 1) {
    const size_t half = bytes.size() / 2;
    ep_->send(bytes.first(half));
    ep_->send(bytes.subspan(half));
    return;
  }
  ep_->send(bytes);
}

void CrosSim::write_packet(std::vector<uint8_t> p, bool alone) {
  // Spoils the CRC once, and only after the handshake, so the init exchange still succeeds. `p` is
  // a copy: the packet kept in last_sent_ or blocks_ stays correct, and a NAK from the host brings
  // the good one.
  if (phase_ == Phase::kConnected && facts_.bad_packet_crc && !packet_fault_done_) {
    packet_fault_done_ = true;
    p.back() ^= 0xFF;
  }
  // Only pump passes alone = false, for single-block messages. They collect in joined_ until
  // flush_joined writes them together. HID is left out because its receiver takes one packet per
  // report.
  if (!alone && facts_.two_in_one && wire_ != Wire::kHid) {
    joined_.insert(joined_.end(), p.begin(), p.end());
    return;
  }
  write_raw(p);
}

void CrosSim::flush_joined() {
  if (joined_.empty()) return;
  // joined_ is emptied by the swap before the write, so packets added while the write runs start a
  // new batch.
  std::vector<uint8_t> all;
  all.swap(joined_);
  write_raw(all);
}

// ---- Receiving ----

void CrosSim::on_bytes(std::span<const uint8_t> bytes) {
  if (wire_ == Wire::kHid) {
    // One report per chunk: the packet follows the report id.
    if (bytes.size() < 2 || bytes[0] != 0x01) return;
    // The length in the packet header tells where the packet ends and the report's zero padding
    // begins. A report too short for its own header or length is dropped without a NAK, and
    // nothing is carried over to the next report.
    const std::span<const uint8_t> p = bytes.subspan(1);
    if (p.size() < 5) return;
    const size_t n = static_cast<size_t>(p[2]) << 8 | p[3];
    if (p.size() < n + 5) return;
    on_packet(p.first(n + 5));
    return;
  }
  raw_.insert(raw_.end(), bytes.begin(), bytes.end());
  take_packets();
}

void CrosSim::on_ble(const K_io_ble_value_meta_t& meta, std::span<const uint8_t> value) {
  // A subscription is not packet data. It is answered by an empty value on the same service and
  // characteristic, and raw_ stays untouched.
  if (meta.write_type == K_IO_BLE_WRITE_SUBSCRIBE) {
    channel_line(true, std::string("init notify ") + meta.characteristic);
    K_io_ble_value_meta_t answer{};
    std::snprintf(answer.service, sizeof answer.service, "%s", meta.service);
    std::snprintf(answer.characteristic, sizeof answer.characteristic, "%s", meta.characteristic);
    answer.read_type = K_IO_BLE_READ_VALUE;
    ble_ep_->send_ble(answer, {});
    return;
  }
  raw_.insert(raw_.end(), value.begin(), value.end());
  take_packets();
}

// Works through raw_ until too little is left, and whatever remains waits for the next bytes. The
// phase is looked at anew on each round, because a finished handshake step changes how the bytes
// behind it are read.
void CrosSim::take_packets() {
  for (;;) {
    if (phase_ == Phase::kInit && (wire_ == Wire::kBluetooth || wire_ == Wire::kBle)) {
      if (raw_.size() < 10) return;
      const std::vector<uint8_t> init = unhex("5507003F000003E801CE");
      // Compared before the erase, which removes the bytes either way. A mismatch throws away the
      // whole ten-byte group and tries the next ten, with no search at single-byte offsets.
      const bool ok = std::equal(init.begin(), init.end(), raw_.begin());
      channel_line(true, "init " + hex(std::span(raw_).first(10)));
      raw_.erase(raw_.begin(), raw_.begin() + 10);
      if (!ok) continue;
      // The stray blocks go out ahead of the real reply, so the host has to skip them to find it.
      // Both may be on at once, the noise first.
      if (facts_.bt_noise) write_raw(unhex("FF550200EE1000000000"));
      if (facts_.bt_zero_block) write_raw(std::vector<uint8_t>(78, 0));
      const std::vector<uint8_t> reply = unhex("6607003F000003E801BD");
      channel_line(false, "init " + hex(reply));
      write_raw(reply);
      phase_ = Phase::kBtConfirm;
      continue;
    }
    if (phase_ == Phase::kBtConfirm) {
      if (raw_.size() < 10) return;
      channel_line(true, "init " + hex(std::span(raw_).first(10)));
      const std::vector<uint8_t> confirm = unhex("AA508000031003E84BBB");
      const bool ok = std::equal(confirm.begin(), confirm.end(), raw_.begin());
      raw_.erase(raw_.begin(), raw_.begin() + 10);
      // The empty argument keeps on_init from logging a host line, as the confirm bytes were
      // logged above.
      if (ok) on_init({});
      continue;
    }
    if (raw_.size() < 4) return;
    // Bytes 2 and 3 hold the data length, high byte first. Four header bytes and the CRC make the
    // packet n + 5 bytes: 00 00 00 06 announces 11. The packet is copied out before the erase
    // because on_packet works on a span.
    const size_t n = static_cast<size_t>(raw_[2]) << 8 | raw_[3];
    if (raw_.size() < n + 5) return;
    std::vector<uint8_t> p(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(n + 5));
    raw_.erase(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(n + 5));
    on_packet(p);
  }
}

// The final init: the reply names the block size in BCD.
void CrosSim::on_init(std::span<const uint8_t> host_packet) {
  if (!host_packet.empty()) channel_line(true, "init " + hex(host_packet));
  std::vector<uint8_t> data;
  const std::vector<uint8_t> size = bcd4(facts_.block);
  tlv(&data, "DF3A", size);
  // Built by hand instead of through send(), so the reply neither queues nor uses up the
  // bad-message fault. With a block size of 100 its data is DF 3A 02 01 00.
  const std::vector<uint8_t> reply = packet(0, 1, 0, message(0x5001, 0, data));
  channel_line(false, "init " + hex(reply));
  write_raw(reply);
  // Set after the reply is written: until then write_packet sees no connection and leaves the
  // packet-CRC fault alone.
  phase_ = Phase::kConnected;
}

// Handles one whole packet. The checks run in a fixed order: CRC, handshake, ACK or NAK, repeated
// block, wrong block, and only then is the data added to the message being joined.
void CrosSim::on_packet(std::span<const uint8_t> p) {
  // The size test guards the subtraction and the slices further down, which need four header bytes
  // and a CRC. A bad packet is answered by a NAK with status 1 and changes no other state.
  if (p.size() < 5 || crc8(p.first(p.size() - 1)) != p.back()) {
    channel_line(false, "NAK 1 blk=0/1");
    write_packet(packet(1, 1, 0, {}));
    return;
  }
  const uint8_t status = p[0] & 0x07;
  const bool resent = (p[0] & kResent) != 0;
  const uint8_t count = static_cast<uint8_t>((p[1] >> 4) + 1);
  const uint8_t index = p[1] & 0x0F;
  const std::span<const uint8_t> data = p.subspan(4, p.size() - 5);
  if (phase_ != Phase::kConnected) {
    // Before the connection is up, only a packet whose data starts with command D000 counts.
    // Anything else is dropped without an answer.
    if (data.size() >= 2 && data[0] == 0xD0 && data[1] == 0x00) on_init(p);
    return;
  }
  const std::string blk = " blk=" + std::to_string(index) + "/" + std::to_string(count);
  // A packet with no data is an acknowledgement: status 0 is an ACK, any other value a NAK.
  if (data.empty()) {
    if (status != 0) {
      channel_line(true, "NAK " + std::to_string(status) + blk);
      // A NAK repeats the block awaiting its ACK, or else the packet sent last. awaiting_ack_ is
      // set only while blocks_ has a front, so front() is valid here. The packet is rebuilt, not
      // just patched, because the resent flag is covered by the CRC. The size test handles a NAK
      // that comes before anything was sent.
      const std::vector<uint8_t>& last = awaiting_ack_ ? blocks_.front().packet : last_sent_;
      if (last.size() >= 5) {
        write_packet(packet(static_cast<uint8_t>(last[0] | kResent),
                            static_cast<uint8_t>((last[1] >> 4) + 1), last[1] & 0x0F,
                            std::span(last).subspan(4, last.size() - 5)));
      }
      return;
    }
    channel_line(true, "ACK" + blk);
    // Only an ACK for the very block in flight moves on; pump then sends the next block or
    // message. An ACK for a single-block message, or a second one for the same block, is just
    // logged.
    if (awaiting_ack_ && !blocks_.empty() && blocks_.front().index == index) {
      blocks_.pop_front();
      awaiting_ack_ = false;
      pump();
    }
    return;
  }
  // The host repeats a block when our ACK was lost. It is acknowledged again but not appended, or
  // the message would hold its data twice. expected_ above 0 limits this to the middle of a
  // multi-block message.
  if (resent && expected_ > 0 && index == expected_ - 1) {
    if (!facts_.withhold_ack) {
      channel_line(false, "ACK" + blk);
      write_packet(packet(0, count, index, {}));
    }
    return;
  }
  // The NAK names the block wanted, and the blocks joined so far are kept. If block 2 comes while
  // 1 is expected, the answer is status 6 for index 1.
  if (index != expected_) {
    channel_line(false, "NAK 6 blk=" + std::to_string(expected_) + "/" + std::to_string(count));
    write_packet(packet(6, count, expected_, {}));
    return;
  }
  reassembly_.insert(reassembly_.end(), data.begin(), data.end());
  // Single-block messages get no packet ACK; the reply to their command is the host's sign that
  // they arrived.
  if (count > 1 && !facts_.withhold_ack) {
    channel_line(false, "ACK" + blk);
    write_packet(packet(0, count, index, {}));
  }
  // With three blocks, indexes 0 and 1 move expected_ to 1 and 2 and return. Index 2 falls
  // through, resets it and completes the message.
  if (index + 1 < count) {
    expected_ = static_cast<uint8_t>(index + 1);
    return;
  }
  expected_ = 0;
  std::vector<uint8_t> msg;
  // The swap leaves reassembly_ empty before the message is handled, ready for the next message's
  // first block.
  msg.swap(reassembly_);
  on_message(msg);
}

// Checks the joined message, logs it and answers it. A replacement set by answer_next takes the
// place of the normal answer, and messages added by after() follow in either case.
void CrosSim::on_message(std::span<const uint8_t> msg) {
  if (msg.size() < 6) return;
  const uint16_t cmd = static_cast<uint16_t>(msg[0] << 8 | msg[1]);
  const size_t n = static_cast<size_t>(msg[3]) << 8 | msg[4];
  // The length must fit exactly, so leftover bytes are refused as well as missing ones. A message
  // failing here is neither logged nor answered, though its packets may already have been
  // acknowledged.
  if (msg.size() != n + 6 || crc8(msg.first(n + 5)) != msg[n + 5]) return;
  const std::span<const uint8_t> data = msg.subspan(5, n);
  // Keeps the header and data as hex, without the CRC.
  host_messages_.push_back(hex(msg.first(5)) + hex(data));
  std::string line = hex(msg.first(2)) + " " + hex(msg.subspan(2, 1));
  if (!data.empty()) line += " " + hex(data);
  channel_line(true, line + " " + name_of(cmd));
  if (auto it = replaced_.find(cmd); it != replaced_.end()) {
    // Moved out before the erase, which destroys the entry. The replacement therefore serves one
    // message, and the next of that command gets the normal answer.
    const auto replies = std::move(it->second);
    replaced_.erase(it);
    for (const auto& [c, d] : replies) send(c, d);
  } else {
    answer(cmd, data);
  }
  const auto range = after_.equal_range(cmd);
  // Copied and erased before anything is sent, so each extra message goes out once, and sending
  // does not work on iterators into after_.
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> extra;
  for (auto it = range.first; it != range.second; ++it) extra.push_back(it->second);
  after_.erase(range.first, range.second);
  for (auto& [c, d] : extra) send(c, d);
  pump();
}

// Tries the three groups in turn, and true means handled. answer_payment must come before the
// switch: it declines 8103 and 8218 outside a payment, and 8010 after ending one, and those cases
// are then answered here. Commands nobody knows get no reply.
void CrosSim::answer(uint16_t cmd, std::span<const uint8_t> data) {
  if (answer_payment(cmd, data) || answer_prompt(cmd, data) || answer_load(cmd, data)) return;
  switch (cmd) {
    case 0x8103:
      // Outside a payment, the first 8103 draws one empty online request; pending_sent_ prevents a
      // second.
      if (facts_.pending_online && !pending_sent_) {
        pending_sent_ = true;
        send(0x0248, {});
      }
      return;
    case 0x8010: {
      // Counted before the test, so N includes this cancel. silent-after=2 answers the first two
      // and ignores the third; busy=2 answers the first two with status 0B and the third normally.
      ++cancels_;
      switch (facts_.cancel) {
        case CancelMode::kSilent:
          return;
        case CancelMode::kSilentAfter:
          if (cancels_ > facts_.cancel_n) return;
          break;
        case CancelMode::kBusy:
          if (cancels_ <= facts_.cancel_n) {
            send(0x0011, {}, 0x0B);
            return;
          }
          break;
        case CancelMode::kAnswer:
          break;
      }
      send(0x0011, {});
      return;
    }
    case 0x8000: {
      std::vector<uint8_t> d;
      tlv_text(&d, "D3", facts_.model);
      tlv_text(&d, "D7", facts_.fw);
      const uint8_t charging = facts_.charging ? 1 : 0;
      tlv(&d, "DA", std::span(&charging, 1));
      tlv(&d, "DF05", unhex(facts_.ksn_pin));
      tlv(&d, "DF06", unhex(facts_.ksn_emv));
      tlv(&d, "DF07", unhex(facts_.ksn_msr));
      tlv_text(&d, "DF12", facts_.hw);
      tlv_text(&d, "DF5E", facts_.fwconf);
      tlv_text(&d, "DF8239", facts_.battery);
      tlv_text(&d, "DF8244", "L2 Kernel Version " + facts_.kernel);
      tlv_text(&d, "DF826E", facts_.serial);
      send(0x0001, d);
      return;
    }
    case 0x8218: {
      // An approval (8A "00") is taken; anything else ends the payment declined.
      const std::vector<uint8_t> approve = unhex("8A023030");
      // Reached only outside a payment, as answer_payment takes this command during one. The four
      // bytes are searched for anywhere in the data, so the approval may sit inside another TLV.
      const bool approved =
          std::search(data.begin(), data.end(), approve.begin(), approve.end()) != data.end();
      send(0x0219, {});
      std::vector<uint8_t> result;
      const uint8_t code = approved ? 0x00 : 0x02;
      tlv(&result, "DF2A", std::span(&code, 1));
      send(0x0226, result);
      return;
    }
    default:
      return;
  }
}

// ---- Sending ----

void CrosSim::send(uint16_t cmd, std::span<const uint8_t> data, uint8_t status) {
  std::vector<uint8_t> m = message(cmd, status, data);
  // The CRC is spoiled inside the message before it is packed, so the packets around it still have
  // correct CRCs and only the host's message check can notice.
  if (facts_.bad_message_crc && !message_fault_done_) {
    message_fault_done_ = true;
    m.back() ^= 0xFF;
  }
  std::string line = hex(std::span(m).first(2)) + " " + hex(std::span(m).subspan(2, 1));
  if (!data.empty()) line += " " + hex(data);
  channel_line(false, line + " " + name_of(cmd));
  queue_message(std::move(m));
}

// Adds a message to be sent once, following whatever answer the next `host_cmd` gets.
void CrosSim::after(uint16_t host_cmd, uint16_t cmd, std::vector<uint8_t> data) {
  after_.emplace(host_cmd, std::make_pair(cmd, std::move(data)));
}

// Replaces the normal answer to one coming `host_cmd`. An empty list leaves that command
// unanswered. The answer functions are skipped as well, so payment state and slots do not change.
void CrosSim::answer_next(uint16_t host_cmd,
                          std::vector<std::pair<uint16_t, std::vector<uint8_t>>> replies) {
  replaced_.emplace(host_cmd, std::move(replies));
}

void CrosSim::queue_message(std::vector<uint8_t> msg) {
  out_.push_back(std::move(msg));
  pump();
}

// Sends what waits: single-block messages at once, a multi-block one block by block, each
// after the host's ACK of the one before.
void CrosSim::pump() {
  // blocks_ holds the packets of one message at a time, and the next leaves out_ only when they
  // are gone. Messages therefore keep their order and their blocks do not mix.
  while (!awaiting_ack_) {
    if (blocks_.empty()) {
      if (out_.empty()) break;
      const std::vector<uint8_t> msg = std::move(out_.front());
      out_.pop_front();
      // Rounds up: 230 bytes with a block size of 100 make three blocks of 100, 100 and 30.
      const size_t count = (msg.size() + facts_.block - 1) / facts_.block;
      for (size_t i = 0; i < count; ++i) {
        const size_t at = i * facts_.block;
        const size_t len = std::min(facts_.block, msg.size() - at);
        blocks_.push_back(Block{packet(0, static_cast<uint8_t>(count), static_cast<uint8_t>(i),
                                       std::span(msg).subspan(at, len)),
                                static_cast<uint8_t>(i), static_cast<uint8_t>(count)});
      }
    }
    const Block& b = blocks_.front();
    // Kept as a copy because a single-block packet is popped right after it is written, and a
    // later NAK still has to be answered with it.
    last_sent_ = b.packet;
    if (b.count == 1) {
      write_packet(b.packet, false);
      blocks_.pop_front();
      continue;
    }
    // Single-block packets held back in joined_ were queued earlier, so they must go out before
    // this block.
    flush_joined();
    write_packet(b.packet);
    // Ends the loop. The block stays at the front of blocks_, where on_packet compares its index
    // with the ACK or sends it again after a NAK.
    awaiting_ack_ = true;
  }
  flush_joined();
}

}  // namespace devsim::cros

// ---- Payments ----

namespace devsim::cros {
namespace {

// The 2-byte digits of `digits` as written ("2512" -> 25 12), an odd count padded with 0.
std::vector<uint8_t> digit_bytes(std::string digits) {
  // Hex decoding needs whole pairs: "201" becomes "2010" and then 20 10.
  if (digits.size() % 2 != 0) digits += '0';
  return unhex(digits);
}

// Stand-in ciphertext: bytes that depend on the track but do not show it.
std::vector<uint8_t> scrambled(const std::string& text, size_t n) {
  std::vector<uint8_t> out(n);
  // The running value carries into each next byte, and past the end of the text 0 is added. The
  // same text always gives the same bytes, so tests can compare runs. For a text beginning with
  // 'B' the first step is 90 * 31 + 17 + 66 = 2873, which is 0x39 in its low byte.
  uint8_t x = 0x5A;
  for (size_t i = 0; i < n; ++i) {
    x = static_cast<uint8_t>(x * 31 + 17 + (i < text.size() ? static_cast<uint8_t>(text[i]) : 0));
    out[i] = x;
  }
  return out;
}

// The reader's swipe data (DF41): field bitmap, masked PAN, expiry, name, service code, KSN,
// both tracks' ciphertext, closed by the CRC.
std::vector<uint8_t> swipe_data(const Facts& f) {
  std::vector<uint8_t> d = {0x00, 0x01, 0x02, 0x03, 0x04, 0x7F, 0x00};
  // This count is in digits, not bytes, as is the one before the KSN: 20 KSN digits write 0x14 and
  // then ten bytes.
  d.push_back(static_cast<uint8_t>(f.pan.size()));
  for (uint8_t b : unhex(f.pan.substr(0, 6))) d.push_back(b);
  for (uint8_t b : unhex(f.pan.size() >= 4 ? f.pan.substr(f.pan.size() - 4) : "0000")) d.push_back(b);
  for (uint8_t b : digit_bytes(f.exp)) d.push_back(b);
  std::string name = f.name;
  // The name field has a fixed width of 26, so a shorter name is filled with blanks and a longer
  // one is cut.
  name.resize(26, ' ');
  d.insert(d.end(), name.begin(), name.end());
  for (uint8_t b : digit_bytes(f.svc)) d.push_back(b);
  d.push_back(static_cast<uint8_t>(f.ksn.size()));
  for (uint8_t b : digit_bytes(f.ksn)) d.push_back(b);
  const std::string t1 = "B" + f.pan + "^" + f.name + "^" + f.exp + f.svc;
  const std::string t2 = f.pan + "=" + f.exp + f.svc;
  d.push_back(80);
  for (uint8_t b : scrambled(t1, 80)) d.push_back(b);
  d.push_back(40);
  for (uint8_t b : scrambled(t2, 40)) d.push_back(b);
  // Covers every byte above, so a new field has to be added before this line.
  d.push_back(crc8(d));
  return d;
}

struct App {
  std::string aid, iin, name;
};
// Splits "AID:IIN:NAME" items at commas. "A1:12:X,A2" gives {A1, 12, X} and {A2} with its other
// parts empty. Colons after the second stay in the name, and an empty list gives no applications.
std::vector<App> apps_of(const std::string& list) {
  std::vector<App> out;
  size_t at = 0;
  while (at <= list.size() && !list.empty()) {
    // For the last item find() returns npos, and min() turns that into the end of the list. `at`
    // then becomes size + 1, which ends the loop.
    const size_t end = std::min(list.find(',', at), list.size());
    const std::string item = list.substr(at, end - at);
    const size_t c1 = item.find(':');
    const size_t c2 = c1 == std::string::npos ? c1 : item.find(':', c1 + 1);
    App a;
    a.aid = item.substr(0, c1);
    // When the second colon is missing, c2 is npos and the length comes out huge; substr cuts it
    // to the rest of the item.
    if (c1 != std::string::npos) a.iin = item.substr(c1 + 1, c2 - c1 - 1);
    if (c2 != std::string::npos) a.name = item.substr(c2 + 1);
    out.push_back(a);
    at = end + 1;
  }
  return out;
}

uint8_t byte_of(const std::string& h, uint8_t dflt) {
  const std::vector<uint8_t> b = unhex(h);
  return b.empty() ? dflt : b[0];
}

}  // namespace

// Sends the check card result. DF50 from the facts goes first when it is set. A card that is
// neither keyed nor swiped adds nothing, so the message then holds that byte alone.
void CrosSim::send_card() {
  std::vector<uint8_t> d;
  if (!facts_.df50.empty()) {
    const uint8_t b = byte_of(facts_.df50, 0);
    tlv(&d, "DF50", std::span(&b, 1));
  }
  if (facts_.card == "keyed") {
    const uint8_t b = 0x04;
    tlv(&d, "DF50", std::span(&b, 1));
    tlv(&d, "C4", unhex(facts_.pan.substr(0, 6) + std::string(facts_.pan.size() - 10, 'F') +
                        facts_.pan.substr(facts_.pan.size() - 4) + "F"));
    tlv(&d, "C9", scrambled(facts_.pan, 24));
    tlv(&d, "DF07", unhex(facts_.ksn));
  } else if (facts_.card == "swipe") {
    tlv(&d, "DF41", swipe_data(facts_));
  }
  send(0x0102, d);
}

// Online request data (DF3B) of the first application; `cvm` is 9F39.
void CrosSim::send_online_request(const char* cvm) {
  const std::vector<App> apps = apps_of(facts_.apps);
  std::vector<uint8_t> in;
  // Without configured applications a fixed AID stands in, so the request carries one either way.
  tlv(&in, "9F06", unhex(apps.empty() ? "A0000000031010" : apps.front().aid));
  tlv(&in, "9F39", unhex(cvm));
  tlv(&in, "9F26", unhex("1122334455667788"));
  tlv(&in, "9F27", unhex("80"));
  tlv(&in, "9F36", unhex("0001"));
  // The expiry has no day, so 31 is added: "2512" gives 25 12 31.
  tlv(&in, "5F24", unhex(facts_.exp + "31"));
  // Keeps the first six and last four digits with F between them. 16 digits get six F and stay 16
  // long; 15 digits get five, and the line below adds one more F to make whole bytes.
  const std::string masked = facts_.pan.substr(0, 6) + std::string(facts_.pan.size() - 10, 'F') +
                             facts_.pan.substr(facts_.pan.size() - 4);
  tlv(&in, "C4", digit_bytes(masked + (masked.size() % 2 ? "F" : "")));
  tlv(&in, "C7", unhex(facts_.ksn));
  tlv(&in, "C8", scrambled(facts_.pan, 32));
  std::vector<uint8_t> d;
  tlv(&d, "DF3B", in);
  send(0x0248, d);
}

// Runs a payment as a chain in which each host command triggers the next device message. A chip
// card goes 8200, 823F, 8114, 8206, 820C if there is a choice of applications, 822A, 8218, and
// 8249 if a batch or reversal was sent, then 8227. in_payment_ says a payment is open and
// completing_ that its online result has arrived. Returning false passes the command on to the
// later handlers.
bool CrosSim::answer_payment(uint16_t cmd, std::span<const uint8_t> data) {
  switch (cmd) {
    case 0x8200: {
      in_payment_ = true;
      // Left over from an earlier payment, either value would change how this one reacts to 8249
      // or to a bad tap.
      completing_ = false;
      card_requests_ = 0;
      send(0x0201, {});
      // When the host asks for keyed entry, no card request goes out. A card of any other kind
      // then leaves the host with just the 0201.
      const std::vector<uint8_t> keyed_mode = unhex("DF0E0109");
      const bool keyed = std::search(data.begin(), data.end(), keyed_mode.begin(),
                                     keyed_mode.end()) != data.end();
      if (keyed) {
        if (facts_.card == "keyed") send_card();
        return true;
      }
      send(0x023E, {});
      return true;
    }
    case 0x823F:
      if (!in_payment_) return false;
      // Counts the host's acknowledgements of a card request. With a bad tap the first one draws a
      // second request, and the one after that gets nothing, as if no card came again.
      ++card_requests_;
      // A configured DF50 wins over the kind of card, so a chip or tap card ends in a check card
      // result instead of starting its own flow.
      if (!facts_.df50.empty() || facts_.card == "swipe") {
        send_card();
      } else if (facts_.card == "chip") {
        send(0x0110, {});
      } else if (facts_.card == "tap") {
        send_online_request("07");
      } else if (facts_.card == "tapmsd") {
        send_online_request("91");
      } else if (facts_.card == "badtap" && card_requests_ == 1) {
        send(0x023E, {});
      }
      return true;
    case 0x8114:
      send(0x0115, {});
      send(0x0240, {});
      return true;
    case 0x8206: {
      send(0x0207, {});
      const std::vector<App> apps = apps_of(facts_.apps);
      // With no application or just one there is nothing to choose, so the confirmation follows at
      // once. Otherwise it waits for 820C.
      if (apps.size() < 2) {
        send(0x0228, {});
        return true;
      }
      std::vector<uint8_t> list;
      // One 61 template per application goes into `list`, and the whole list is wrapped in BF0C.
      // The inner TLVs must be finished first, because tlv() writes the length ahead of the value.
      for (const App& a : apps) {
        std::vector<uint8_t> t;
        tlv(&t, "4F", unhex(a.aid));
        tlv(&t, "42", unhex(a.iin));
        tlv_text(&t, "50", a.name);
        tlv(&t, "87", unhex("01"));
        tlv(&list, "61", t);
      }
      std::vector<uint8_t> d;
      tlv(&d, "BF0C", list);
      send(0x020A, d);
      return true;
    }
    case 0x820C:
      send(0x020D, {});
      send(0x0228, {});
      return true;
    case 0x822A:
      send(0x022B, {});
      send_online_request("05");
      return true;
    case 0x8218: {
      if (!in_payment_) return false;
      // From here on 8249 acknowledges the batch or reversal. Before this point it acknowledged
      // the online request and needed no answer.
      completing_ = true;
      send(0x0219, {});
      const std::vector<uint8_t> approve = unhex("8A023030");
      const bool approved =
          std::search(data.begin(), data.end(), approve.begin(), approve.end()) != data.end();
      std::vector<uint8_t> inner;
      tlv(&inner, "9F27", unhex(approved ? "40" : "00"));
      tlv(&inner, "9F36", unhex("0001"));
      std::vector<uint8_t> d;
      // An approved payment sends a batch or reversal first, and its final result waits for the
      // host's 8249. With "result", or when declined, the final result follows at once.
      if (approved && facts_.online_end != "result") {
        tlv(&d, facts_.online_end == "batch" ? "DF3C" : "DF3D", inner);
        send(0x0248, d);
        return true;
      }
      // A decline is reported as 02 whatever the configured result is; `result` counts only for an
      // approval.
      const uint8_t code = approved ? byte_of(facts_.result, 0) : 0x02;
      tlv(&d, "DF2A", std::span(&code, 1));
      send(0x0226, d);
      return true;
    }
    case 0x8249: {
      // Inside a payment but before the online result, the acknowledgement is accepted with no
      // reply. Outside a payment, in_payment_ is false and the command is passed on.
      if (!in_payment_ || !completing_) return in_payment_;
      std::vector<uint8_t> d;
      const uint8_t code = byte_of(facts_.result, 0);
      tlv(&d, "DF2A", std::span(&code, 1));
      send(0x0226, d);
      return true;
    }
    case 0x8227:
      if (!in_payment_) return false;
      in_payment_ = false;
      // A chip card ends with a display message. The code is read as decimal and put behind DF 02
      // 01 as one byte.
      if (facts_.card == "chip") {
        std::vector<uint8_t> d = unhex("DF0201");
        d.push_back(static_cast<uint8_t>(std::atoi(facts_.removal_code.c_str())));
        send(0x0008, d);
      }
      return true;
    case 0x8103:
      if (!in_payment_) return false;
      in_payment_ = false;
      // A check card result closes the payment as well. The display message follows only when the
      // configured DF50 was FF; with none configured the default 0 sends nothing.
      if (byte_of(facts_.df50, 0) == 0xFF) {
        std::vector<uint8_t> d = unhex("DF0201");
        d.push_back(static_cast<uint8_t>(std::atoi(facts_.removal_code.c_str())));
        send(0x0008, d);
      }
      return true;
    case 0x8010:
      // Closes the payment but returns false on purpose, so that answer() still counts the cancel
      // and replies as the cancel mode says.
      in_payment_ = false;
      return false;
    default:
      return false;
  }
}

}  // namespace devsim::cros

// ---- Prompts ----

namespace devsim::cros {
namespace {

// Twelve decimal digits, filled from the right: 1234 gives 00 00 00 00 12 34. Digits above the
// twelfth are lost.
std::vector<uint8_t> bcd6_of(uint64_t v) {
  std::vector<uint8_t> b(6);
  for (int i = 5; i >= 0; --i) {
    b[static_cast<size_t>(i)] = static_cast<uint8_t>((v / 10 % 10) << 4 | v % 10);
    v /= 100;
  }
  return b;
}

// A plain byte search that ignores TLV borders, so the needle is also found inside nested
// templates.
bool holds(std::span<const uint8_t> data, std::string_view hex_bytes) {
  const std::vector<uint8_t> needle = unhex(hex_bytes);
  return std::search(data.begin(), data.end(), needle.begin(), needle.end()) != data.end();
}

}  // namespace

bool CrosSim::answer_prompt(uint16_t cmd, std::span<const uint8_t> data) {
  switch (cmd) {
    case 0x8134: {
      send(0x0135, unhex("DE0100"));
      // The display command is still acknowledged above, but no confirmation follows, as if nobody
      // pressed a key.
      if (facts_.confirm == "none") return true;
      const bool question = holds(data, "DF85230101");
      // With "auto" the answer depends on the prompt: 0 when the data holds DF 85 23 01 01,
      // otherwise 3. Other settings are sent as their number, whatever the prompt asked.
      const uint8_t answer = facts_.confirm == "auto" ? (question ? 0 : 3)
                                                      : static_cast<uint8_t>(std::atoi(facts_.confirm.c_str()));
      std::vector<uint8_t> d = unhex("DE0100");
      tlv(&d, "DF8524", std::span(&answer, 1));
      send(0x0136, d);
      return true;
    }
    case 0x8202: {
      send(0x0203, unhex("DE0100"));
      // The input mode decides which fact answers and under which tag: a selection sends `select`
      // in DF861F, anything else sends `input` in 9F02.
      const bool selection = holds(data, "DF851E0105");
      const std::string& what = selection ? facts_.select : facts_.input;
      std::vector<uint8_t> d;
      // cancel gives 1 and timeout 2, both without an amount. "250" gives 0 and an amount of 00 00
      // 00 00 02 50.
      const uint8_t status = what == "cancel" ? 1 : what == "timeout" ? 2 : 0;
      tlv(&d, "DF53", std::span(&status, 1));
      if (status == 0) {
        tlv(&d, selection ? "DF861F" : "9F02",
            bcd6_of(std::strtoull(what.c_str(), nullptr, 10)));
      }
      send(0x0204, d);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace devsim::cros

// ---- EMV slots ----

namespace devsim::cros {
namespace {

// The tag is kept as the text that hex() makes, so it can be compared with the literals here and
// used as a key in the tag maps.
struct SimTlv {
  std::string tag;
  std::vector<uint8_t> value;
};

// Top-level TLVs; stops at the first that cannot be read.
std::vector<SimTlv> tlvs_of(std::span<const uint8_t> d) {
  std::vector<SimTlv> out;
  size_t i = 0;
  while (i < d.size()) {
    const size_t start = i;
    // When the low five bits are all set the tag goes on: bytes with the top bit set are followed
    // by a last one without it. DF 83 7C is therefore read as one tag.
    if ((d[i++] & 0x1F) == 0x1F) {
      while (i < d.size() && (d[i] & 0x80) != 0) ++i;
      ++i;
    }
    if (i >= d.size()) break;
    const std::string tag = hex(d.subspan(start, i - start));
    size_t n = d[i++];
    // 81 and 82 mean that one or two length bytes follow, high byte first: 81 C8 is 200 and 82 01
    // 00 is 256. Longer forms end the parse.
    if (n == 0x81 || n == 0x82) {
      const size_t bytes = n - 0x80;
      if (i + bytes > d.size()) break;
      n = 0;
      for (size_t b = 0; b < bytes; ++b) n = n << 8 | d[i++];
    } else if (n > 0x80) {
      break;
    }
    // A value running past the end is dropped along with what follows, and the entries already
    // read are returned.
    if (i + n > d.size()) break;
    out.push_back({tag, std::vector<uint8_t>(d.begin() + static_cast<std::ptrdiff_t>(i),
                                             d.begin() + static_cast<std::ptrdiff_t>(i + n))});
    i += n;
  }
  return out;
}

// Tag ids of a DF0A list.
std::vector<std::string> tag_ids(std::span<const uint8_t> d) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < d.size()) {
    // Tags follow each other without lengths, and the tag rule is the same as in tlvs_of. The size
    // test after it drops a tag cut off at the end.
    const size_t start = i;
    if ((d[i++] & 0x1F) == 0x1F) {
      while (i < d.size() && (d[i] & 0x80) != 0) ++i;
      ++i;
    }
    if (i > d.size()) break;
    out.push_back(hex(d.subspan(start, i - start)));
  }
  return out;
}

const SimTlv* tlv_in(const std::vector<SimTlv>& t, const std::string& tag) {
  for (const SimTlv& x : t) {
    if (x.tag == tag) return &x;
  }
  return nullptr;
}

// Reads the bytes as a number, high byte first: 01 02 gives 258. An empty value gives 0, and of
// more than four bytes the last four count.
uint32_t number(const std::vector<uint8_t>& b) {
  uint32_t n = 0;
  for (uint8_t x : b) n = n << 8 | x;
  return n;
}

// "[slot N]" sections of key=value lines.
std::map<uint32_t, std::map<std::string, std::string>> read_ini(const std::string& path) {
  std::map<uint32_t, std::map<std::string, std::string>> out;
  std::FILE* f = std::fopen(path.c_str(), "r");
  // A file that cannot be opened gives no slots and no error, the same as an empty one.
  if (f == nullptr) return out;
  char line[4096];
  uint32_t slot = 0;
  bool in = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::string l = line;
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r' || l.back() == ' ')) l.pop_back();
    if (l.rfind("[slot ", 0) == 0) {
      slot = static_cast<uint32_t>(std::strtoul(l.c_str() + 6, nullptr, 10));
      // Creates the slot even when no keys follow, so an empty section still counts as a slot.
      out[slot];
      in = true;
    } else if (in && l.find('=') != std::string::npos) {
      // Split at the first '=', so the value may hold more of them. Blanks around it are kept, a
      // repeated key takes the later value, and lines before the first section are ignored.
      out[slot][l.substr(0, l.find('='))] = l.substr(l.find('=') + 1);
    }
  }
  std::fclose(f);
  return out;
}

std::string two_hex(const std::string& index) {
  // "9" becomes "09", and a longer index keeps its last two digits.
  return index.size() >= 2 ? index.substr(index.size() - 2) : "0" + index;
}

}  // namespace

// Runs on the first command that reaches answer_load, and then not again: a second load would
// overwrite what the host has written to the slots since.
void CrosSim::load_slot_files() {
  if (slots_loaded_) return;
  slots_loaded_ = true;
  for (const auto& [slot, kv] : read_ini(facts_.aid_slots_file)) {
    AidModel m;
    if (auto it = kv.find("tags"); it != kv.end()) {
      for (const SimTlv& t : tlvs_of(unhex(it->second))) m.tags[t.tag] = t.value;
    }
    // Applied after `tags`, so a separate aid line wins over a 9F06 in the tag list.
    if (auto it = kv.find("aid"); it != kv.end()) m.tags["9F06"] = unhex(it->second);
    aid_slots_[slot] = m;
  }
  for (const auto& entry : read_ini(facts_.capk_slots_file)) {
    const uint32_t slot = entry.first;
    const auto& kv = entry.second;
    const auto get = [&kv](const char* k) {
      auto it = kv.find(k);
      return it != kv.end() ? it->second : std::string();
    };
    capk_slots_[slot] = CapkModel{get("rid"), two_hex(get("index")), get("exponent"),
                                  get("modulus"), get("checksum")};
  }
  // An empty load identifier leaves the tag out altogether, so a request for it is answered
  // without it instead of with an empty value.
  if (!facts_.loadid.empty()) {
    term_tags_["9F4E"] = std::vector<uint8_t>(facts_.loadid.begin(), facts_.loadid.end());
  }
  term_tags_["9F33"] = unhex(facts_.termcaps);
  term_tags_["9F35"] = unhex(facts_.termtype);
  term_tags_["9F40"] = unhex(facts_.addltermcaps);
}

// Looks up with find(), since indexing would add a missing slot. The text is empty both for an
// unknown slot and for one without an AID.
std::string CrosSim::aid_of_slot(uint32_t slot) const {
  auto it = aid_slots_.find(slot);
  if (it == aid_slots_.end()) return "";
  auto t = it->second.tags.find("9F06");
  return t != it->second.tags.end() ? hex(t->second) : "";
}

std::string CrosSim::term_tag(const std::string& tag) const {
  auto it = term_tags_.find(tag);
  return it != term_tags_.end() ? hex(it->second) : "";
}

// Reads and writes the slot model that load_slot_files filled. Writes answer with the configured
// set_status, and any value but 0 also leaves the model unchanged, like a refusal by a real
// device.
bool CrosSim::answer_load(uint16_t cmd, std::span<const uint8_t> data) {
  load_slot_files();
  const std::vector<SimTlv> in = tlvs_of(data);
  const uint8_t ok = 0;
  const uint8_t set_status = static_cast<uint8_t>(std::atoi(facts_.set_status.c_str()));
  switch (cmd) {
    case 0x8270: {
      const SimTlv* slot = tlv_in(in, "DF837C");
      const SimTlv* list = tlv_in(in, "DF0A");
      // Slot numbers in DF837C start at 1 and the model's at 0, so 1 means aid_slots_[0]. Without
      // the tag the request is about the terminal's own settings. Indexing creates a slot that was
      // not there.
      const auto& tags = slot != nullptr ? aid_slots_[number(slot->value) - 1].tags : term_tags_;
      std::vector<uint8_t> inner;
      if (list != nullptr) {
        for (const std::string& t : tag_ids(list->value)) {
          // Tags that the slot lacks are left out, so the host may get fewer than it asked for,
          // and an empty E3 when none is known.
          if (auto it = tags.find(t); it != tags.end()) tlv(&inner, t, it->second);
        }
      }
      std::vector<uint8_t> d;
      tlv(&d, "E3", inner);
      send(0x0271, d);
      return true;
    }
    case 0x8272: {
      const SimTlv* e1 = tlv_in(in, "E1");
      if (e1 != nullptr) {
        const std::vector<SimTlv> set = tlvs_of(e1->value);
        const SimTlv* slot = tlv_in(set, "DF837C");
        // A reference, so the writes below change the model itself, and later reads and
        // aid_of_slot see them.
        auto& tags = slot != nullptr ? aid_slots_[number(slot->value) - 1].tags : term_tags_;
        for (const SimTlv& t : set) {
          // DF837C only selects the slot and is not stored as a setting.
          if (t.tag != "DF837C" && set_status == 0) tags[t.tag] = t.value;
        }
      }
      std::vector<uint8_t> d;
      tlv(&d, "DE", std::span(&set_status, 1));
      send(0x0273, d);
      return true;
    }
    case 0x8288: {
      std::vector<uint8_t> d;
      tlv(&d, "DE", std::span(&ok, 1));
      for (const auto& [slot, m] : aid_slots_) {
        std::vector<uint8_t> e;
        // The report carries the model's own slot number, without the 1 that DF837C adds.
        const uint8_t s = static_cast<uint8_t>(slot);
        tlv(&e, "DF24", std::span(&s, 1));
        if (auto it = m.tags.find("9F06"); it != m.tags.end()) tlv(&e, "9F06", it->second);
        tlv(&d, "FF8240", e);
      }
      send(0x0289, d);
      return true;
    }
    case 0x8280: {
      std::vector<uint8_t> d;
      tlv(&d, "DE", std::span(&ok, 1));
      if (!facts_.capk_no_page) {
        const SimTlv* from = tlv_in(in, "DF824A");
        // The request's DF824A says how many entries to pass over, which is a count and not a slot
        // number. A missing or empty value starts at the first.
        const size_t skip = from != nullptr && !from->value.empty() ? from->value[0] : 0;
        std::vector<uint8_t> page;
        size_t i = 0;
        size_t listed = 0;
        for (const auto& [slot, m] : capk_slots_) {
          // A page holds at most two keys: with five in the model, a skip of 2 lists the third and
          // fourth. Past the last key the page is empty, which tells the host that the list has
          // ended.
          if (i++ < skip || listed == 2) continue;
          ++listed;
          std::vector<uint8_t> e;
          const uint8_t s = static_cast<uint8_t>(slot);
          tlv(&e, "DF824A", std::span(&s, 1));
          tlv(&e, "DF824B", unhex(m.rid));
          tlv(&e, "9F22", unhex(m.index));
          tlv(&page, "FF8242", e);
        }
        tlv(&d, "FF8241", page);
      }
      send(0x0281, d);
      return true;
    }
    case 0x8282: {
      const SimTlv* s = tlv_in(in, "DF824A");
      std::vector<uint8_t> d;
      // Looked up with find(), so asking for an unknown key does not create it. The answer is then
      // DE 01 with no key data.
      auto it = s != nullptr && !s->value.empty() ? capk_slots_.find(s->value[0]) : capk_slots_.end();
      const uint8_t status = it != capk_slots_.end() ? 0 : 1;
      tlv(&d, "DE", std::span(&status, 1));
      if (it != capk_slots_.end()) {
        std::vector<uint8_t> e;
        tlv(&e, "DF824D", unhex(it->second.exponent));
        tlv(&e, "DF824E", unhex(it->second.modulus));
        tlv(&e, "DF824F", unhex(it->second.checksum));
        tlv(&d, "FF8242", e);
      }
      send(0x0283, d);
      return true;
    }
    case 0x8286: {
      const auto val = [&](const char* t) {
        const SimTlv* x = tlv_in(in, t);
        return x != nullptr ? hex(x->value) : std::string();
      };
      const SimTlv* s = tlv_in(in, "DF824A");
      if (s != nullptr && !s->value.empty() && set_status == 0) {
        // Replaces the whole slot or creates it. Parts the host did not send become empty and do
        // not keep their earlier values.
        capk_slots_[s->value[0]] =
            CapkModel{val("DF824B"), val("9F22"), val("DF824D"), val("DF824E"), val("DF824F")};
      }
      std::vector<uint8_t> d;
      tlv(&d, "DE", std::span(&set_status, 1));
      send(0x0287, d);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace devsim::cros
