// Fuzzes the NEO readers of reader input. The first byte picks the reader: 0 HID reports
// reassembled into frames, 1 BLE values split into frames, 2 the frame reader, 3 the TLV reader
// (NEO1 and NEO2 rules), 4 the display-control message and its language menu, 5 the outcome
// check of reader tags, 6 the open's replies, 7 a payment reply's data (attribution, tags and
// the E1 wrapper), 8 the reader's contactless AID list. Frames that come out are whole; a frame read
// takes no more than it was given.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "../devices/drivers/idtech_neo/emv_requests.h"
#include "../devices/drivers/idtech_neo/frame.h"
#include "../devices/drivers/idtech_neo/io_layer.h"
#include "../devices/drivers/idtech_neo/load_records.h"
#include "../devices/drivers/idtech_neo/open_replies.h"
#include "../devices/drivers/idtech_neo/outcomes.h"
#include "../devices/drivers/idtech_neo/tlv.h"

namespace {

using namespace kd::neo;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Every frame handed up starts with the name and is as long as its length says.
void check_frames(const std::vector<uint8_t>& frames) {
  size_t at = 0;
  while (at < frames.size()) {
    check(frames.size() - at >= kHeaderSize + kCrcSize);
    check(
        std::equal(std::begin(kPrefix), std::end(kPrefix), frames.begin() + static_cast<long>(at)));
    const size_t n = static_cast<size_t>(frames[at + 12]) << 8 | frames[at + 13];
    check(n <= kMaxFrameData);
    at += kHeaderSize + n + kCrcSize;
  }
  check(at == frames.size());
}

void hid(std::span<const uint8_t> d) {
  HidAssembler a;
  std::vector<uint8_t> assembly, frames;
  for (size_t at = 0; at + 64 <= d.size(); at += 64) {
    if (a.add(d.subspan(at, 64), &assembly)) split_frames(&assembly, &frames);
  }
  check_frames(frames);
}

void ble(std::span<const uint8_t> d) {
  std::vector<uint8_t> assembly, frames;
  for (size_t at = 0; at < d.size(); at += 20) {
    const auto value = d.subspan(at, std::min<size_t>(20, d.size() - at));
    assembly.insert(assembly.end(), value.begin(), value.end());
    split_frames(&assembly, &frames);
  }
  check_frames(frames);
}

void frame(std::span<const uint8_t> d) {
  const FrameResult r = read_frame(d);
  if (r.state == FrameRead::kFrame) {
    check(r.size <= d.size());
    check(r.size == kHeaderSize + r.frame.data.size() + kCrcSize);
  }
}

void tlvs(std::span<const uint8_t> d) {
  for (Protocol p : {Protocol::kNeo1, Protocol::kNeo2}) {
    TlvContext ctx;
    ctx.protocol = p;
    TlvRead r;
    if (read_tlvs(d, ctx, &r)) {
      std::string hex, err;
      if (!r.card.empty()) write_tlvs_hex(r.card, nullptr, &hex, &err);
    } else {
      check(!r.error.empty());
      check(r.card.empty() && r.reader.empty());
    }
  }
}

void display(std::span<const uint8_t> d) {
  Display m;
  if (!read_display(d, &m)) return;
  const MenuChoice c = choose_language(m, 0, 1);
  check(c.line >= 1 && (m.entries.empty() || c.line <= m.entries.size()));
}

void outcome(std::span<const uint8_t> d) {
  TlvContext ctx;
  ctx.protocol = Protocol::kNeo2;
  TlvRead r;
  read_tlvs(d, ctx, &r);
  for (uint32_t iface : {1u, 2u, 4u}) {
    const Outcome o = check_result(iface, r.reader, true, 2);
    check(o.pass || !o.error.empty() || o.code == KD_RESULT_NONE);
  }
  if (!d.empty()) read_attribution(d[0]);
}

void replies(std::span<const uint8_t> d) {
  const std::string text(d.begin(), d.end());
  std::string numeric;
  check_firmware("1.00.064.0338", firmware_version(text, "FW v"), &numeric);
  kernel_version(text);
  for (Protocol p : {Protocol::kNeo1, Protocol::kNeo2}) {
    for (const std::string& slot : key_slots(p, d)) check(ksn_key(p, slot).size() <= 15);
  }
  ksn_value_neo2("020001", d);
  key_info_suffix(d);
  if (!d.empty()) battery_level(d[0]);
}

void chip_reply(std::span<const uint8_t> d) {
  TlvContext ctx;
  ctx.protocol = Protocol::kNeo2;
  ChipReply r;
  if (!read_chip_reply(d, ctx, &r)) {
    check(!r.error.empty());
    return;
  }
  for (const auto& [name, value] : r.card.items()) check(value.size() % 2 == 0);
  check_result(r.attribution.card_interface, r.reader, false, 1);
}

void aid_list(std::span<const uint8_t> d) {
  std::vector<std::string> aids;
  std::string error;
  if (!read_aid_list(d, &aids, &error)) {
    check(!error.empty());
    return;
  }
  size_t hex = 0;
  for (const std::string& a : aids) hex += a.size();
  check(hex <= 2 * d.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 9) {
    case 0:
      hid(rest);
      break;
    case 1:
      ble(rest);
      break;
    case 2:
      frame(rest);
      break;
    case 3:
      tlvs(rest);
      break;
    case 4:
      display(rest);
      break;
    case 5:
      outcome(rest);
      break;
    case 6:
      replies(rest);
      break;
    case 7:
      chip_reply(rest);
      break;
    default:
      aid_list(rest);
      break;
  }
  return 0;
}
