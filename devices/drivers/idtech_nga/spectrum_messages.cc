// The Spectrum Pro's wire pieces.

#include "drivers/idtech_nga/spectrum_messages.h"

#include <cstdio>
#include <cstring>
#include <span>

#include "drivers/idtech_nga/frames.h"
#include "drivers/idtech_nga/message_io.h"
#include "drivers/idtech_nga/replies.h"
#include "kbase/codec.hpp"

namespace kd::idtech::sp {
namespace {

bool read_u16(K_parser_t* p, uint16_t* out) noexcept { return KD_nga_read_len(p, out); }

}  // namespace

// The length counts bytes, two hex digits each, and is written low byte first: 300 bytes of data
// are 600 digits, 0x012C, sent as "2C01". The data needs an even number of digits and must fit a
// 16-bit length.
std::string standard_request_hex(const char* command_hex, const char* data_hex) {
  const size_t data_len = std::strlen(data_hex) / 2;
  char len[5];
  std::snprintf(len, sizeof(len), "%02X%02X", static_cast<unsigned>(data_len & 0xFF),
                static_cast<unsigned>((data_len >> 8) & 0xFF));
  return std::string(command_hex) + len + data_hex;
}

// A sub code above 0xFF takes two bytes, high byte first: 0x25 expects the header byte, 46, 25,
// while 0x0130 would expect the header byte, 46, 01, 30. A message that is too short is left
// unread, but a mismatch has already consumed the bytes, so a second header cannot be tried on the
// same parser.
bool consume_header(K_parser_t* p, uint8_t header, uint16_t sub) noexcept {
  const bool two = sub > 0xFF;
  const size_t n = two ? 4 : 3;
  if (K_parser_remaining(p) < n) return false;
  uint8_t b[4] = {};
  K_parser_read_bytes(p, b, n);
  if (b[0] != header || b[1] != 0x46) return false;
  if (two) return b[2] == (sub >> 8) && b[3] == (sub & 0xFF);
  return b[2] == sub;
}

// A field is a 16-bit length followed by that many bytes. A zero length succeeds with an empty
// string, so callers that need content test for that themselves. On failure the output is empty,
// and the length may already have been consumed.
bool parse_field(K_parser_t* p, std::string* out) noexcept {
  out->clear();
  uint16_t n = 0;
  if (!read_u16(p, &n) || K_parser_remaining(p) < n) return false;
  out->assign(reinterpret_cast<const char*>(K_parser_current(p)), n);
  K_parser_skip(p, n);
  return true;
}

bool consume_field(K_parser_t* p) noexcept {
  uint16_t n = 0;
  return read_u16(p, &n) && K_parser_skip(p, n);
}

// Returns the display tag, 5 for a malformed message, or kNotOutputMessage. In the last case the
// parser has not moved, so the caller can still read the frame as something else. Errors are
// logged here.
int check_for_output_message(K_parser_t* p, KD_dev_t* dev, const char* op,
                             std::vector<KD_idtech_msgtag_t>* tags,
                             std::vector<std::string>* texts) noexcept {
  static const uint8_t kHeader[] = {0x27, 0x46, 0xB0};
  if (K_parser_remaining(p) < 3 || std::memcmp(K_parser_current(p), kHeader, 3) != 0) {
    return kNotOutputMessage;
  }
  K_parser_skip(p, 3);
  uint16_t len = 0;
  if (!read_u16(p, &len)) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s: couldn't read overall length of output message", op);
    return 5;
  }
  // The length must cover exactly what is left, so both cut-off messages and trailing bytes are
  // refused before the content is read.
  if (len != K_parser_remaining(p)) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s: length of output message is inconsistent", op);
    return 5;
  }
  uint8_t mode = 0;
  if (!K_parser_read_byte(p, &mode)) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s: couldn't read display mode from output message", op);
    return 5;
  }
  const int tag = KD_idtech_display_mode_to_tag(dev, mode);
  // Tag 4 carries no text to parse: it empties the caller's lists, either of which may be null,
  // and returns at once.
  if (tag == 4) {
    if (tags != nullptr) tags->clear();
    if (texts != nullptr) texts->clear();
    return 4;
  }
  if (tag == 5) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s: unrecognized message display code 0x%02X", op, mode);
    return 5;
  }
  // For these tags two timeouts, each a length and a value, come before the text and must be
  // stepped over to reach it. The names are in pairs: pass 1 uses entry 2 for a missing length and
  // entry 3 for a missing value.
  if (tag == 0 || tag == 1) {
    static const char* const kMissing[] = {"major timeout field length", "major timeout field",
                                           "minor timeout field length", "minor timeout field"};
    for (int i = 0; i < 2; ++i) {
      uint16_t n = 0;
      if (!read_u16(p, &n)) {
        KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s: output message is missing keypad entry %s", op, kMissing[2 * i]);
        return 5;
      }
      if (!K_parser_skip(p, n)) {
        KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s: output message is missing keypad entry %s", op, kMissing[2 * i + 1]);
        return 5;
      }
    }
  }
  return KD_nga_parse_output_message(p, dev, op, tags, texts) ? tag : 5;
}

// The output is written only once all checks have passed, so on failure it keeps its old values
// and *error points to a constant string.
bool read_reader_status(K_parser_t* p, ReaderStatus* out, const char** error) noexcept {
  if (!consume_header(p, 0x67, 0x25)) {
    *error = "unexpected/malformed message header";
    return false;
  }
  std::string field;
  if (!parse_field(p, &field)) {
    *error = "reader status field missing";
    return false;
  }
  // Byte 5 is the highest one read below, hence at least six bytes; longer fields are accepted.
  if (field.size() < 6) {
    *error = "reader status field is present, but its format is unrecognized";
    return false;
  }
  const auto b = [&](size_t i) { return static_cast<uint8_t>(field[i]); };
  out->card_seated = (b(4) & 0x10) != 0;
  out->card_inserted = (b(4) & 0x04) != 0;
  out->magdata_present = (b(4) & 0x02) != 0;
  out->logs_full = (b(4) & 0x01) != 0;
  out->pinpad_present = (b(5) & 0x10) != 0;
  // All three bits must be set: 0x38 counts as paired, 0x18 does not.
  out->pinpad_paired = (b(1) & 0x38) == 0x38;
  return true;
}

// With marker "ID TECH " and until " Application", the text "ID TECH Foo Application V1" gives
// "Foo". A missing marker, a missing end and nothing in between all give an empty string, which
// callers treat as not found.
std::string text_after(const std::string& text, const char* marker, const char* until) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return {};
  const size_t from = at + std::strlen(marker);
  size_t to = text.size();
  if (until != nullptr) {
    to = text.find(until, from);
    if (to == std::string::npos) return {};
  }
  return text.substr(from, to - from);
}

// Fields are read strictly in wire order, so those that are not wanted must still be consumed. The
// two forms differ at the end: the extended one has two bootloader versions and leaves serial
// untouched, the plain one has the serial number and a symmetry flag. On failure, fields read so
// far stay in the output.
bool read_device_fields(K_parser_t* p, bool extended, DeviceFields* out,
                        const char** error) noexcept {
  if (!consume_header(p, 0x67, extended ? 0x23 : 0x21)) {
    *error = "unexpected/malformed message header";
    return false;
  }
  uint16_t len = 0;
  if (!read_u16(p, &len) || len != K_parser_remaining(p)) {
    *error = "missing or inconsistent length";
    return false;
  }
  std::string f;
  if (!consume_field(p)) {
    *error = "device UUID field missing";
    return false;
  }
  if (!parse_field(p, &f)) {
    *error = "firmware version field missing";
    return false;
  }
  out->fwver = text_after(f, " Firmware V");
  if (out->fwver.empty()) {
    *error = "firmware version field present, but couldn't find firmware version";
    return false;
  }
  // A provisional value: if the application field fails below, appver is left holding the firmware
  // version.
  out->appver = out->fwver;
  if (!parse_field(p, &f)) {
    *error = "app version field missing";
    return false;
  }
  out->app = text_after(f, "ID TECH ", " Application");
  if (out->app.empty()) {
    *error = "app version field present, but couldn't find app name";
    return false;
  }
  // The search for " V" starts after " Application" so that an application name containing " V" is
  // not mistaken for the version. In "ID TECH A VB Application V1.0" the result is "1.0", not text
  // from "VB".
  const std::string rest = text_after(f, " Application");
  std::string appver = text_after(rest, " V");
  if (appver.empty()) {
    *error = "app version field present, but couldn't find app version";
    return false;
  }
  out->appver = appver;
  if (!parse_field(p, &f)) {
    *error = "device model field missing";
    return false;
  }
  out->model = text_after(f, "ID TECH ");
  if (out->model.empty()) {
    *error = "device model field present, but empty";
    return false;
  }
  if (!consume_field(p)) {
    *error = "msr header version field missing";
    return false;
  }
  if (extended) {
    if (!consume_field(p)) {
      *error = "application bootloader version missing";
      return false;
    }
    if (!consume_field(p)) {
      *error = "firmware bootloader version missing";
      return false;
    }
  } else {
    if (!parse_field(p, &out->serial)) {
      *error = "serial number field missing";
      return false;
    }
    if (out->serial.empty()) {
      *error = "serial number field present, but empty";
      return false;
    }
    if (!consume_field(p)) {
      *error = "symmetry flag field missing";
      return false;
    }
  }
  // Leftover bytes mean that the layout is not the expected one, so the whole reply is refused
  // even though each field was read.
  if (K_parser_remaining(p) != 0) {
    *error = "unexpected extra fields at end of response";
    return false;
  }
  return true;
}

// The whole remaining message must equal a row, length included: 06 46 31 is F1, but 06 46 alone
// or with a further byte after 31 is kNone. The parser does not move, so the frame can still be
// read afterwards.
int button_from_peek(const K_parser_t* p) noexcept {
  struct Row {
    uint8_t bytes[4];
    size_t n;
    int value;
  };
  static const Row kRows[] = {
      {{0x06, 0x57, 0x46, 0x50}, 4, kHeader}, {{0x15, 0x81, 0x00}, 3, kTimeout},
      {{0x06, 0x46, 0x31}, 3, kF1},           {{0x06, 0x46, 0x32}, 3, kF2},
      {{0x06, 0x46, 0x33}, 3, kF3},           {{0x06, 0x43}, 2, kCancel},
      {{0x06, 0x42}, 2, kClear},              {{0x06, 0x45}, 2, kEnter},
      {{0x06, 0x2A}, 2, kStar},               {{0x06, 0x23}, 2, kHash},
      {{0x06, 0x3F}, 2, kQuestion},
  };
  const size_t n = K_parser_remaining(p);
  for (const Row& r : kRows) {
    if (n == r.n && std::memcmp(K_parser_current(p), r.bytes, n) == 0) return r.value;
  }
  return kNone;
}

// Relies on the order of the button values: everything from kTimeout to kQuestion must be final,
// and a new value placed between them becomes final too.
bool button_is_final(int value) noexcept { return value >= kTimeout && value <= kQuestion; }

const char* button_to_string(int value) noexcept {
  // Indexed by button value, so the order must follow the values; a button added at the end also
  // needs a name here and a new upper bound below.
  static const char* const kNames[] = {
      "none (message unrecognized)", "button press header message",
      "timeout while waiting for button press", "F1", "F2", "F3", "Cancel", "Clear", "Enter",
      "*", "#", "?"};
  if (value < 0 || value > kQuestion) return "unknown";
  return kNames[value];
}

// Zero selects 200 ms. The duration is encoded twice: 200 is 0x00C8, written low byte first as the
// characters "C800", and these are sent as their ASCII codes, "43383030". Only the low 16 bits are
// used, so the duration should not exceed 65535.
std::string single_beep_hex(uint64_t ms) {
  if (ms == 0) ms = 200;
  char hex[9];
  // The duration as 16-bit little endian, written as four ASCII hex characters.
  char digits[5];
  std::snprintf(digits, sizeof(digits), "%02X%02X", static_cast<unsigned>(ms & 0xFF),
                static_cast<unsigned>((ms >> 8) & 0xFF));
  std::string out = "7546010241303046";
  for (int i = 0; i < 4; ++i) {
    std::snprintf(hex, sizeof(hex), "%02X", static_cast<unsigned>(digits[i]));
    out += hex;
  }
  return out;
}

// Mode 0 is a valid reply without a PIN and needs no further fields; mode 1 must bring a non-empty
// KSN and then a PIN block. The conditions themselves advance the parser, so their order is the
// wire order. entered follows the mode byte even when a later field is missing, so look at it only
// after a true result.
bool read_pin_reply(K_parser_t* p, PinReply* out, const char** fault) noexcept {
  uint8_t mode = 0;
  *fault = nullptr;
  if (!consume_header(p, 0x67, 0xAE)) {
    *fault = "unexpected/malformed response message header";
  } else if (!K_parser_skip(p, 2) || !K_parser_read_byte(p, &mode)) {
    *fault = "no mode byte";
  } else if (mode > 1) {
    *fault = "invalid mode byte";
  } else if (mode == 1 && (!parse_field(p, &out->ksn) || out->ksn.empty())) {
    *fault = "KSN missing";
  } else if (mode == 1 && (!parse_field(p, &out->block) || out->block.empty())) {
    *fault = "PIN block missing";
  }
  out->entered = mode == 1;
  return *fault == nullptr;
}

namespace {
constexpr ReaderFirmware kReaderFirmware[] = {
    {"SP K21 APP V", "72", 0x27, "Updating firmware for K21 Hub (Spectrum Pro)"},
    {"SP MAX APP V", "76", 0x67, "Updating firmware for Maxq1050 processor (Spectrum Pro)"},
};
// The image is split into a 256-byte first block and 4096-byte blocks after it; the last one may
// be shorter.
constexpr uint64_t kFirstBlock = 256;
constexpr uint64_t kBlock = 4096;

std::string hex_of(const uint8_t* bytes, size_t n) {
  return k::hex_encode(std::span<const uint8_t>(bytes, n), true);
}
// Low byte first: 0x1234 becomes "3412".
std::string u16le_hex(uint16_t v) {
  const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  return hex_of(b, 2);
}
}  // namespace

// The prefix must stand at the very start of the name, and the caller must already have put the
// name in upper case. The result points into a constant table and is not to be freed; null means
// that no entry matches.
const ReaderFirmware* reader_firmware(const std::string& upper_name) noexcept {
  for (const ReaderFirmware& r : kReaderFirmware) {
    if (upper_name.rfind(r.prefix, 0) == 0) return &r;
  }
  return nullptr;
}

// Returns null when the size is acceptable. The 4 GiB test comes first, which also keeps the later
// addition from overflowing.
const char* reader_firmware_size_error(uint64_t size) noexcept {
  if (size >= (uint64_t{1} << 32)) {
    return "invalid firmware file, file too large (> 4GiB total size)";
  }
  if (size <= kFirstBlock) return "invalid firmware file, file is partial or empty";
  // Adding 3839 is the round-up of reader_firmware_blocks with the first 256 bytes taken off (4095
  // - 256). Dividing 2^28 by 4096 gives 65536, so at most 65535 blocks pass and the count fits in
  // the 16-bit block number. The first size refused is 268431617.
  if (size + 3839 >= (uint64_t{1} << 28)) {
    return "invalid firmware file, file too large (too many 4KiB blocks)";
  }
  return nullptr;
}

// Counts the blocks after the first, rounded up: 257 and 4352 bytes give 1, 4353 gives 2. The
// early zero keeps the unsigned subtraction from wrapping.
uint64_t reader_firmware_blocks(uint64_t size) noexcept {
  return size <= kFirstBlock ? 0 : (size - kFirstBlock + kBlock - 1) / kBlock;
}

// Builds the name's length, the name up to ".BIN", a fixed part and the 32-bit size, low byte
// first: 0x00012345 ends as "45230100". The name must be in upper case, since without a ".BIN" in
// it an empty name of length zero is sent.
std::string reader_firmware_start_hex(const std::string& upper_name, uint32_t size) {
  const size_t end = upper_name.find(".BIN");
  const std::string part = end == std::string::npos ? std::string() : upper_name.substr(0, end);
  const uint8_t len[4] = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                          static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)};
  return u16le_hex(static_cast<uint16_t>(part.size())) +
         hex_of(reinterpret_cast<const uint8_t*>(part.data()), part.size()) + "01000000000400" +
         hex_of(len, 4);
}

// Block number, length and then data; bytes must hold at least len bytes.
std::string reader_firmware_block_hex(uint16_t block, const uint8_t* bytes, uint16_t len) {
  return u16le_hex(block) + u16le_hex(len) + hex_of(bytes, len);
}

bool read_pinpad_bootloader_status(K_parser_t* p, BootloaderStatus* out,
                                   const char** error) noexcept {
  // The view is taken before the skip, because the skip moves the current position. The rest of
  // the message is consumed whether or not the status can be read.
  const std::span<const uint8_t> rest(K_parser_current(p), K_parser_remaining(p));
  K_parser_skip(p, rest.size());
  return read_bootloader_status(rest, out, error);
}

namespace {
constexpr size_t kPromptRows = 7;
constexpr const char* kPromptNames[kPromptRows] = {"INVOICE NUMBER", "PHONE NUMBER",    "AMOUNT",
                                                   "TIP AMOUNT",     "TIP PERCENT",
                                                   "CASHBACK AMOUNT", "ZIP CODE"};
// English, French, Spanish.
size_t prompt_column(KD_lang_t lang) { return lang == KD_LANG_FR ? 1 : lang == KD_LANG_ES ? 2 : 0; }
// One table for the whole process, shared by all devices and empty until filled. Row and column
// are not checked here, so callers do that first.
std::string& prompt_slot(size_t row, size_t column) {
  static std::string table[kPromptRows][3];
  return table[row][column];
}
}  // namespace

// Names and stored prompts share the same row numbers, 0 to 6; null marks the end for a caller
// that counts upwards.
const char* prompt_to_string(size_t index) noexcept {
  return index < kPromptRows ? kPromptNames[index] : nullptr;
}

// Returns a copy. An empty string means a bad index or language, or a slot that was never filled.
// Accepted languages other than French and Spanish read the English column.
std::string prompt_bytes(size_t index, KD_lang_t lang) {
  if (index >= kPromptRows || lang > KD_LANG_IT) return {};
  return prompt_slot(index, prompt_column(lang));
}

}  // namespace kd::idtech::sp

extern "C" void KD_TEST_set_spectrum_prompt(size_t row, KD_lang_t lang, const uint8_t* bytes,
                                            size_t len) noexcept {
  using namespace kd::idtech::sp;
  if (row >= kPromptRows || lang > KD_LANG_ES) return;
  std::string& slot = prompt_slot(row, prompt_column(lang));
  // Only a prompt of exactly kPromptBytes is stored. Null or another length empties the slot,
  // which is how a prompt is taken out again.
  if (bytes == nullptr || len != kPromptBytes) {
    slot.clear();
    return;
  }
  slot.assign(reinterpret_cast<const char*>(bytes), len);
}
