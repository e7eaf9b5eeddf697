#pragma once
// The CROS channel packet, pure: b0 (resent bit 0x40, status in bits 0-2: 0 data or ACK, 1-6 a
// NAK reason), b1 (block count minus 1 in the high nibble, block index in the low one), a
// big-endian data length, the data and a CRC-8 over everything before it. Over HID a report id
// 0x01 comes first and zeros pad the report.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kdevices/kd_export.h"

#ifndef KD_INTERNAL
// Internal names that tests and fuzz targets reach: exported, declared in no public header.
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::cros {

constexpr size_t kPacketHeader = 4;
constexpr size_t kMaxBlocks = 16;
constexpr uint8_t kResentBit = 0x40;
constexpr uint8_t kHidReportId = 0x01;
constexpr size_t kDefaultReportSize = 128;
// A packet announcing more data than this is garbage: the reader's blocks are far smaller.
constexpr size_t kMaxPacketData = 4096;

// Packet error codes, which are also the NAK reasons.
enum PacketError : int {
  kPacketOk = 0,
  kBadChecksum = 1,
  kBadLength = 2,
  kBadDecrypt = 3,
  kPacketTimeout = 4,
  kBufferFull = 5,
  kBadBlockIndex = 6,
  kInvalidUse = 255,
};
KD_INTERNAL const char* packet_error_text(int code) noexcept;

struct Packet {
  uint8_t status = 0;  // 0: data or ACK; else the NAK reason
  bool resent = false;
  uint8_t count = 1;  // blocks of the message
  uint8_t index = 0;
  std::span<const uint8_t> data;
};

// A packet of block `index` of `count` (1 to 16) with `data`; b0 carries `b0`.
KD_INTERNAL std::vector<uint8_t> build_packet(uint8_t b0, uint8_t count, uint8_t index,
                                              std::span<const uint8_t> data);
// The packet in a HID output report of `report_size` bytes.
KD_INTERNAL std::vector<uint8_t> hid_report(std::span<const uint8_t> packet, size_t report_size);
// Checks and reads one packet (no report id); a PacketError.
KD_INTERNAL int unwrap_packet(std::span<const uint8_t> bytes, Packet* out) noexcept;
// The size of the packet at the start of a byte stream: 0 while it is incomplete.
KD_INTERNAL size_t stream_packet_size(std::span<const uint8_t> raw) noexcept;
// The packet inside one HID input report (report id dropped); empty when the report is too
// short to hold the packet it announces.
KD_INTERNAL std::span<const uint8_t> hid_packet(std::span<const uint8_t> report) noexcept;

// Blocks a message of `len` bytes takes with blocks of `block` bytes.
constexpr size_t block_count(size_t len, size_t block) {
  return block == 0 ? 0 : (len + block - 1) / block;
}

// The handshake of each transport.
constexpr std::string_view kHidInit = "00000006D0000000006DCC";
constexpr std::string_view kSerialInit = "00000008D0000000020100DFC1";
constexpr std::string_view kBluetoothInit = "5507003F000003E801CE";
constexpr std::string_view kBluetoothReply = "6607003F000003E801BD";
constexpr std::string_view kBluetoothConfirm = "AA508000031003E84BBB";
constexpr std::string_view kBluetoothNoise = "FF550200EE1000000000";
constexpr size_t kHandshakeBlock = 10;
constexpr size_t kZeroBlock = 78;

enum class InitReply : uint8_t { kOk, kWrongDevice, kNoBlockSize };
// Reads the final init reply's data: it starts 50 01 and holds DF 3A 02 with four BCD digits,
// the reader's largest block.
KD_INTERNAL InitReply read_init_reply(std::span<const uint8_t> data, size_t* block) noexcept;

}  // namespace kd::cros
