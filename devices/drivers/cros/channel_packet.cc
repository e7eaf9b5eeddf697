// The CROS channel packet codec.

#include "drivers/cros/channel_packet.h"

#include <algorithm>

#include "kbase/checksum.h"

namespace kd::cros {

// Turns message blocks into checksummed packets and back, keeping no state between calls. Going
// out, a block passes through build_packet and, for HID, hid_report. Coming in, stream_packet_size
// or hid_packet finds where a packet ends, and unwrap_packet then checks exactly those bytes. Data
// that comes out of parsing is a view into the caller's buffer, so that buffer must outlive it.
const char* packet_error_text(int code) noexcept {
  switch (code) {
    case kBadChecksum:
      return "bad checksum";
    case kBadLength:
      return "inconsistent packet length";
    case kBadDecrypt:
      return "bad decrypt";
    case kPacketTimeout:
      return "timeout";
    case kBufferFull:
      return "buffer full";
    case kBadBlockIndex:
      return "bad block index";
    case kInvalidUse:
      return "invalid use (dev error)";
    default:
      return "unknown";
  }
}

std::vector<uint8_t> build_packet(uint8_t b0, uint8_t count, uint8_t index,
                                  std::span<const uint8_t> data) {
  std::vector<uint8_t> p;
  p.reserve(data.size() + kPacketHeader + 1);
  p.push_back(static_cast<uint8_t>(b0 & 0x7F));
  // Storing the count minus 1 lets 16 blocks fit in a nibble: count 3 with index 1 gives 0x21,
  // count 16 with index 15 gives 0xFF.
  p.push_back(static_cast<uint8_t>(((count - 1) & 0x0F) << 4 | (index & 0x0F)));
  // The length field has two bytes, so `data` must stay below 65536 bytes.
  p.push_back(static_cast<uint8_t>(data.size() >> 8));
  p.push_back(static_cast<uint8_t>(data.size()));
  p.insert(p.end(), data.begin(), data.end());
  p.push_back(K_crc8_ccitt(p.data(), p.size()));
  return p;
}

std::vector<uint8_t> hid_report(std::span<const uint8_t> packet, size_t report_size) {
  std::vector<uint8_t> r;
  r.reserve(std::max(report_size, packet.size() + 1));
  r.push_back(kHidReportId);
  r.insert(r.end(), packet.begin(), packet.end());
  // Only pads: a packet too long for the report makes the result longer and is not cut.
  if (r.size() < report_size) r.resize(report_size, 0);
  return r;
}

int unwrap_packet(std::span<const uint8_t> bytes, Packet* out) noexcept {
  *out = Packet{};
  if (bytes.size() <= kPacketHeader) return kBadLength;
  const size_t n = static_cast<size_t>(bytes[2]) << 8 | bytes[3];
  // The size must match exactly, so HID padding has to be gone by now: n = 3 needs 8 bytes.
  if (bytes.size() != n + kPacketHeader + 1) return kBadLength;
  if (K_crc8_ccitt(bytes.data(), bytes.size() - 1) != bytes.back()) return kBadChecksum;
  out->status = bytes[0] & 0x07;
  out->resent = (bytes[0] & kResentBit) != 0;
  out->count = static_cast<uint8_t>((bytes[1] >> 4) + 1);
  out->index = bytes[1] & 0x0F;
  // Status, count and index are already filled in here, but data stays empty; the earlier errors
  // leave a default Packet.
  if (out->index > out->count - 1) return kBadBlockIndex;
  out->data = bytes.subspan(kPacketHeader, n);
  return kPacketOk;
}

size_t stream_packet_size(std::span<const uint8_t> raw) noexcept {
  if (raw.size() < kPacketHeader) return 0;
  const size_t n = static_cast<size_t>(raw[2]) << 8 | raw[3];
  const size_t total = kPacketHeader + n + 1;
  return raw.size() >= total ? total : 0;
}

std::span<const uint8_t> hid_packet(std::span<const uint8_t> report) noexcept {
  if (report.size() < kPacketHeader + 2) return {};
  const std::span<const uint8_t> p = report.subspan(1);
  const size_t n = static_cast<size_t>(p[2]) << 8 | p[3];
  const size_t total = kPacketHeader + n + 1;
  return p.size() >= total ? p.first(total) : std::span<const uint8_t>{};
}

InitReply read_init_reply(std::span<const uint8_t> data, size_t* block) noexcept {
  if (data.size() < 2 || data[0] != 0x50 || data[1] != 0x01) return InitReply::kWrongDevice;
  // The first DF 3A 02 decides: a bad digit or a zero size after it ends the search.
  for (size_t i = 0; i + 5 <= data.size(); ++i) {
    if (data[i] != 0xDF || data[i + 1] != 0x3A || data[i + 2] != 0x02) continue;
    size_t v = 0;
    for (size_t k = 0; k < 2; ++k) {
      const uint8_t b = data[i + 3 + k];
      if ((b >> 4) > 9 || (b & 0x0F) > 9) return InitReply::kNoBlockSize;
      // Each byte adds two decimal digits: 02 50 gives 2, then 2 * 100 + 50 = 250.
      v = v * 100 + (b >> 4) * 10 + (b & 0x0F);
    }
    if (v == 0) return InitReply::kNoBlockSize;
    *block = v;
    return InitReply::kOk;
  }
  return InitReply::kNoBlockSize;
}

}  // namespace kd::cros
