#pragma once
// XPI payloads <-> fields, pure: no device, no I/O. Request bodies, the display text layout,
// the status digits, and the readers of the device information (S95), the encryption type
// (E01), the load id (M40), the swipe (S20) and the encrypted card data (E07) answers.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/xpi/profile.h"
#include "kdevices/kd_enums.h"

namespace kd::xpi {

inline constexpr uint8_t kStx = 0x02;
inline constexpr uint8_t kEtx = 0x03;
inline constexpr uint8_t kEot = 0x04;
inline constexpr uint8_t kAck = 0x06;
inline constexpr uint8_t kNak = 0x15;
inline constexpr char kFs = 0x1C;

// The largest frame after its STX: a length-prefixed reply of 65535 data bytes (command,
// status, length, data), ETX and LRC.
inline constexpr size_t kMaxFrameAfterStx = 7 + 65535 + 2;

// Exclusive-or of the bytes.
KD_INTERNAL uint8_t lrc(std::span<const uint8_t> bytes) noexcept;
// STX, body, ETX, LRC (over body and ETX).
KD_INTERNAL std::vector<uint8_t> frame(std::span<const uint8_t> body);

// command, then (with_length) the data length as 16-bit big-endian, then the data. Data past
// 65535 bytes cannot be announced: the body is empty then.
KD_INTERNAL std::string request_body(std::string_view command, std::string_view data,
                                     bool with_length);

// Client text without the bytes that frame or separate XPI fields (STX, ETX, EOT, ACK, NAK, FS).
KD_INTERNAL std::string clean_text(std::string_view text);

// Appends exactly `lines` fields, each ended by FS: the text wrapped at spaces into fields of at
// most `width` characters (cut at `width` without a space or with `no_wrap`); text past the
// last line is dropped; a text of one field gets a single space as its second. Nothing when
// `out` is null or lines or width is 0.
KD_INTERNAL void append_display_message(std::string* out, std::string_view text, size_t lines,
                                        size_t width, bool no_wrap);

// The data of the requests.
KD_INTERNAL std::string display_data(std::string_view text);  // S14: 4 lines of 16, "99999"
KD_INTERNAL std::string swipe_data(uint64_t amount_cents);    // S20: "000" [FS amount]
// M43: local time "%Y%m%d%H%M%S" of `t` in the process's time zone; empty for 0.
KD_INTERNAL std::string datetime_data(int64_t t);

// The 2-digit status at the start of `text`; kMissing when there are not two digits.
KD_INTERNAL int64_t read_status(std::string_view text) noexcept;

// The reply of a status table: SUCCESS for an accepted status, else the row's result and its
// "error" text (the status filled in for the "any other" row).
struct StatusOutcome {
  KD_result_t result;
  std::string error;
};
KD_INTERNAL StatusOutcome status_outcome(StatusTable table, int64_t status);

// ---- Device information ----

struct DeviceInfo {
  KD_result_t result = KD_RESULT_SUCCESS;  // the first failure; SUCCESS when none
  std::string error;
  bool fields = false;               // the status was 0 and the answer had enough fields
  std::optional<std::string> model;  // "device_model"
  uint32_t model_code = 0;
  std::optional<std::string> appver;  // "device_appver": the field without leading zeros
  uint32_t app_version = 0;           // hundredths, once accepted
  std::optional<std::string> kernver;
  std::optional<std::string> serial;  // the number read (the info keeps the old one on a swap)
  std::string serial_previous;        // set on DEVICE_SWAPPED
};
// The S95 answer after its command: status, FS, fields of a 2-character id each. `known_serial`
// is the serial number the device information holds (empty: none).
KD_INTERNAL DeviceInfo read_device_info(std::string_view answer, std::string_view known_serial);
// The application version field read as a decimal number: hundredths, and whether it lies in
// the accepted range. False when it is no number.
KD_INTERNAL bool read_app_version(std::string_view text, uint32_t* hundredths, bool* supported);

// E01: the 3 characters after the command; NOE and TRA without regard to case.
KD_INTERNAL Encryption read_encryption(std::string_view answer, std::string* three);

// M40 after its command: FS, "MLOADID", a separator, hex text; the decoded text, or "" when
// the name does not match or the hex is not valid.
KD_INTERNAL std::string read_loadid(std::string_view answer);

// ---- Swipe ----

struct Swipe {
  std::string trackdata;  // field 2 then field 1
  bool rfid = false;
};
// S20 after its command and status: field 1 FS field 2 FS field 3 FS flag.
KD_INTERNAL Swipe read_swipe(std::string_view fields);

// ---- Encrypted card data ----

enum class EncKind { kNone = 0, kTrack1 = 1, kTrack2 = 2, kAccount = 3, kIccTrack2 = 4 };
struct EncData {
  KD_result_t result = KD_RESULT_SUCCESS;
  std::string error;
  bool has_key_id = false;  // status and encryption type were accepted: key_id was read
  std::string key_id;
  EncKind kind = EncKind::kNone;
  std::string encrypted;               // DF9051, DF9052 or DF9020
  std::string account_value;           // DF9053
  std::optional<std::string> expdate;  // MMYY
  std::optional<std::string> cv;
  std::optional<std::string> cardholdername;
  std::vector<uint8_t> masked_payload;  // the decoded payload, every value hidden
};
// E07 after its command.
KD_INTERNAL EncData read_enc_data(std::string_view answer);

// The result key ("e_trackdata" or "e_account") and value of the encrypted data: the clear
// prefix by kind (card numbers in it masked), "|", the encrypted value. `trackdata`, `account`
// and `icc` are the result's (null when absent). False with the error text for kind 4 when
// the chip data gives no track 2.
KD_INTERNAL bool enc_value(const EncData& enc, const char* trackdata, const char* account,
                           const char* icc, std::string* key, std::string* value,
                           std::string* error);
// Every run of 13 to 19 digits with all but its first six and last four digits as '*'.
KD_INTERNAL std::string mask_digit_runs(std::string_view text);

// ---- Binary fields ----

// A length byte, then the amount big-endian without leading zero bytes: 0 is the single byte
// 00, 1234 is 02 04 D2.
KD_INTERNAL void append_amount(std::vector<uint8_t>* out, uint64_t amount);
// The bytes of an even-length hex text, padded with `fill` up to `minimum`; false for bad hex.
KD_INTERNAL bool append_hexstr_as_bin(std::vector<uint8_t>* out, std::string_view hex, uint8_t fill,
                                      size_t minimum);

// ---- The message log ----

// A message body for the log: bytes outside 0x20-0x7E as <FS>, <ACK>, <xx>; the PIN pad's
// card- and PIN-bearing answers (S20, S16, C31, C33, E07, S18, Z62 and the PIN block 71) as their
// command, status and size only; digit runs
// of card numbers masked in the others.
KD_INTERNAL std::string log_text(std::span<const uint8_t> body, bool from_device);

}  // namespace kd::xpi
