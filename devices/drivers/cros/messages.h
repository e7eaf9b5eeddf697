#pragma once
// CROS reader messages, pure: no device, no I/O. A message is a command id, a status byte, a
// data length and BER-TLV data, all big-endian, closed by a CRC-8 over everything before it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kdevices/kd_enums.h"
#include "kdevices/kd_export.h"

#ifndef KD_INTERNAL
// Internal names that tests and fuzz targets reach: exported, declared in no public header.
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::cros {

// The command ids the driver sends or answers.
enum Cmd : uint16_t {
  kHostDeviceInfo = 0x8000,
  kDisplayClearAck = 0x8007,
  kDisplayMessageAck = 0x8009,
  kCancelProcess = 0x8010,
  kEnableCheckCard = 0x8100,
  kCheckCardResultAck = 0x8103,
  kDeviceRequestCardAck = 0x823F,
  kHostOnlineResult = 0x8218,
  kTransactionResultAck = 0x8227,
  kSendingDataAck = 0x8249,
  kHostEmvSetting = 0x8270,
  kBuggyAck = 0x830B,
  kDeviceInfoResponse = 0x0001,
  kDisplayClear = 0x0006,
  kDisplayMessage = 0x0008,
  kCancelResult = 0x0011,
  kCheckCardResult = 0x0102,
  kOnlineResultAck = 0x0219,
  kTransactionResult = 0x0226,
  kDeviceRequestCard = 0x023E,
  kSendingData = 0x0248,
  kEmvSettingResponse = 0x0271,
  kBuggy = 0x030A,
};

// The id a host sends to acknowledge a reader message.
constexpr uint16_t ack_of(uint16_t reader_cmd) { return static_cast<uint16_t>(reader_cmd + 0x8001); }

constexpr size_t kHeaderSize = 5;   // command, status, length
constexpr size_t kMinMessage = 6;   // a message without data

// The name of a command id, "<unknown>" for one without a name.
KD_INTERNAL const char* command_name(uint16_t cmd) noexcept;

// A whole message of `cmd` with `data` (status 0), CRC included.
KD_INTERNAL std::vector<uint8_t> build_message(uint16_t cmd, std::span<const uint8_t> data);

enum class Framing : uint8_t { kEmpty, kMalformed, kLengthMismatch, kChecksum, kOk };
struct Message {
  uint16_t cmd = 0;
  uint8_t status = 0;
  std::span<const uint8_t> data;
  size_t size = 0;  // bytes the message takes in the buffer
};
// Reads the message at the start of `buf`.
KD_INTERNAL Framing parse_message(std::span<const uint8_t> buf, Message* out) noexcept;

// The reader's result code in a status byte, and its text ("" for success).
constexpr uint8_t reader_result(uint8_t status) { return status & 0x0F; }
KD_INTERNAL const char* reader_result_text(uint8_t code) noexcept;

// Display codes of "Device Request Host Display Message": the text (null when unknown) and the
// payment status that goes with it (-1 none).
struct DisplayCode {
  const char* text;
  int emvstatus;
};
KD_INTERNAL DisplayCode display_code(unsigned code) noexcept;
// The code in a display message's data: the byte after the first three; none with 3 or fewer.
KD_INTERNAL std::optional<uint8_t> display_code_of(std::span<const uint8_t> data) noexcept;
constexpr uint8_t kDisplayRemoveCard = 16;
constexpr uint8_t kDisplayTransError = 21;
constexpr uint8_t kDisplayThankYou = 46;
constexpr uint8_t kDisplayPleaseRemoveCard = 47;
constexpr uint8_t kDisplayCardRemoved = 51;

// The outcome a Transaction Result's DF2A byte stands for.
struct TxnOutcome {
  KD_result_t code;
  const char* text;
};
KD_INTERNAL TxnOutcome transaction_outcome(uint8_t df2a) noexcept;

// One TLV of message data.
struct Tlv {
  std::string tag;  // upper-case hex
  std::span<const uint8_t> value;
};
// The TLVs at the top level of `data`; false when a TLV cannot be read (those before it are
// kept).
KD_INTERNAL bool read_tlvs(std::span<const uint8_t> data, std::vector<Tlv>* out);
// `v` as 6 bytes of packed BCD (its last 12 digits).
KD_INTERNAL std::vector<uint8_t> bcd6(uint64_t v);
// A packed BCD value over its whole length as decimal text without leading zeros ("0" for
// none); a nibble above 9 counts modulo 10.
KD_INTERNAL std::string bcd_text(std::span<const uint8_t> v);
// Whether `a` and `b` are equal without regard to case.
KD_INTERNAL bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept;
// Appends a TLV of `tag_hex` (upper or lower case) with a BER length.
KD_INTERNAL void append_tlv(std::vector<uint8_t>* out, std::string_view tag_hex,
                            std::span<const uint8_t> value);
// The first TLV of `tag` in `tlvs`; null when none.
KD_INTERNAL const Tlv* find_tlv(const std::vector<Tlv>& tlvs, std::string_view tag);
// The first data byte of the last DF2A; none when absent or empty.
KD_INTERNAL std::optional<uint8_t> result_byte(std::span<const uint8_t> data);

// Data payloads.
KD_INTERNAL std::vector<uint8_t> cancel_payload(uint16_t cmd);               // DF59
KD_INTERNAL std::vector<uint8_t> tag_list_payload(std::string_view hex_tags); // DF0A
KD_INTERNAL bool online_result_payload(std::string_view hex, std::vector<uint8_t>* out);  // DF3B
constexpr std::string_view kDeviceInfoTags = "D3D7DADF05DF06DF07DF12DF5EDF8239DF8244DF826E";
constexpr std::string_view kEmvSettingTags = "9F4E9F339F359F40";
constexpr std::string_view kCheckCardAckData = "DE0100";

// The information key a device-info tag fills and its value; false for a tag the table lacks.
KD_INTERNAL bool info_entry(std::string_view tag, std::span<const uint8_t> value,
                            const char** key, std::string* text);

// Whether firmware version `a` is older than `b`: parts split at '.', their leading digits
// compared as numbers, then the rest after separators without regard to case.
KD_INTERNAL bool version_less(std::string_view a, std::string_view b) noexcept;

// Tags whose values are card data: shown by length only.
KD_INTERNAL bool masked_tag(std::string_view tag) noexcept;

}  // namespace kd::cros
