#pragma once
// The Spectrum Pro's wire pieces: reply headers and body fields, the reader's output messages,
// its status and device-information replies, and the PIN pad's key messages. Pure: they read
// parsers and report through the family's failure reporter or an error text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/dev/device.h"
#include "drivers/idtech_nga/bootloader.h"
#include "drivers/idtech_nga/codes.h"
#include "kbase/buf.h"
#include "kbase/parser.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::idtech::sp {

// A standard request as hex text: command, u16 LE data length, data (hex text).
KD_INTERNAL std::string standard_request_hex(const char* command_hex, const char* data_hex);

// Consumes the reply header: `header`, 0x46, the sub-command (two bytes high first above 255).
// False when too short (nothing consumed) or when a byte differs (consumed).
KD_INTERNAL bool consume_header(K_parser_t* p, uint8_t header, uint16_t sub) noexcept;
// One body field (u16 LE length, bytes) into `out` (emptied first); false when incomplete.
KD_INTERNAL bool parse_field(K_parser_t* p, std::string* out) noexcept;
KD_INTERNAL bool consume_field(K_parser_t* p) noexcept;

// An output message (27 46 B0 ...): 6 not one (parser untouched); 0-3 the mode tag (menu,
// prompt, display, language menu) with its lists filled; 4 clear screen (lists emptied); 5 bad
// (DEVICE_ERROR reported with `op`).
constexpr int kNotOutputMessage = 6;
KD_INTERNAL int check_for_output_message(K_parser_t* p, KD_dev_t* dev, const char* op,
                                         std::vector<KD_idtech_msgtag_t>* tags,
                                         std::vector<std::string>* texts) noexcept;

struct ReaderStatus {
  bool card_seated = false;
  bool card_inserted = false;
  bool magdata_present = false;
  bool pinpad_present = false;
  bool pinpad_paired = false;
  bool logs_full = false;
};
// The reply of 76 46 25 behind its ACK; false with the error text.
KD_INTERNAL bool read_reader_status(K_parser_t* p, ReaderStatus* out, const char** error) noexcept;

// The device fields of 76 46 21 (session) or 76 46 23 (extended) behind the ACK.
struct DeviceFields {
  std::string fwver;
  std::string app;
  std::string appver;
  std::string model;
  std::string serial;  // session form only
};
KD_INTERNAL bool read_device_fields(K_parser_t* p, bool extended, DeviceFields* out,
                                    const char** error) noexcept;
// The text after `marker` in `text` up to the end (or `until` when given); empty when absent.
KD_INTERNAL std::string text_after(const std::string& text, const char* marker,
                                   const char* until = nullptr);

// The PIN pad's key messages.
enum Button : int {
  kNone = 0,
  kHeader = 1,
  kTimeout = 2,
  kF1 = 3,
  kF2 = 4,
  kF3 = 5,
  kCancel = 6,
  kClear = 7,
  kEnter = 8,
  kStar = 9,
  kHash = 10,
  kQuestion = 11,
};
// The whole payload's key message; the parser is not moved.
KD_INTERNAL int button_from_peek(const K_parser_t* p) noexcept;
KD_INTERNAL bool button_is_final(int value) noexcept;
KD_INTERNAL const char* button_to_string(int value) noexcept;

// The PIN entry's reply behind its ACK (67 46 AE, body length, mode, then for mode 1 the KSN
// and the encrypted PIN block as fields); false with the fault text.
struct PinReply {
  bool entered = false;  // mode 1; mode 0 is the customer's cancel
  std::string ksn;
  std::string block;
};
KD_INTERNAL bool read_pin_reply(K_parser_t* p, PinReply* out, const char** fault) noexcept;

// The PIN pad's input prompts, by index 0-6: the name, and the maker's enciphered prompt of 256
// bytes in a language (French, Spanish, else English). None ships: the prompt is empty until
// the maker's files are installed, and for an index above 6 or a language above 4.
constexpr size_t kPromptBytes = 256;
KD_INTERNAL const char* prompt_to_string(size_t index) noexcept;
KD_INTERNAL std::string prompt_bytes(size_t index, KD_lang_t lang);

// The single-beep command with its duration (200 ms when 0).
KD_INTERNAL std::string single_beep_hex(uint64_t ms);

// The reader's firmware: the processor a device file name (upper-cased) selects, its command
// and reply header bytes and the INFO line naming it; null for any other name.
struct ReaderFirmware {
  const char* prefix;
  const char* command_hex;  // "72" or "76"
  uint8_t reply_byte;       // 0x27 or 0x67
  const char* info;
};
KD_INTERNAL const ReaderFirmware* reader_firmware(const std::string& upper_name) noexcept;
// Null when a reader file of `size` bytes can be sent, else the refusal's text.
KD_INTERNAL const char* reader_firmware_size_error(uint64_t size) noexcept;
// The 4096-byte blocks after the first 256 bytes, the last one counted when shorter.
KD_INTERNAL uint64_t reader_firmware_blocks(uint64_t size) noexcept;
// The start request's data: the name up to its first ".BIN" as a field, the constant bytes, the
// file length as u32 LE (hex text).
KD_INTERNAL std::string reader_firmware_start_hex(const std::string& upper_name, uint32_t size);
// A block request's data: its number and length as u16 LE, the bytes (hex text).
KD_INTERNAL std::string reader_firmware_block_hex(uint16_t block, const uint8_t* bytes,
                                                  uint16_t len);

// The L100 bootloader's status behind the ACK of 78 46 01 (the 28 bytes); false with the
// refusal's text. The parser is read to its end.
KD_INTERNAL bool read_pinpad_bootloader_status(K_parser_t* p, BootloaderStatus* out,
                                               const char** error) noexcept;

}  // namespace kd::idtech::sp

extern "C" {
// Test hook: installs `len` (256) bytes as prompt `row` in `lang` (EN, FR or ES); another length
// removes it. Never used by the library itself.
KD_INTERNAL void KD_TEST_set_spectrum_prompt(size_t row, KD_lang_t lang, const uint8_t* bytes,
                                             size_t len) noexcept;
}
