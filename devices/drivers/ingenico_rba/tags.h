#pragma once
// The terminal's EMV tag text (33. messages) <-> BER-TLV hex: pure functions (no device, no
// I/O). What the conversion needs of the device comes in a TagInput; what it would change on
// the device (result keys, language, log lines) comes back in a TagOutput for the flow to apply.
// The profile's tag rules decide where the two applications differ.
//
// Tag text items are separated by FS: kind ('T' EMV tag, 'D' driver tag), tag, ':', length
// (ignored), ':', data type ('h' hex, 'a' ASCII), data.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/ingenico_rba/card_data.h"
#include "kdevices/kd_enums.h"

namespace kd::rba {

// CVM flags gathered from the driver tags; the outcome flags come from 101E "1", "2" and "3".
constexpr uint32_t kCvmOnlinePin = 0x01;
constexpr uint32_t kCvmSignature = 0x02;
constexpr uint32_t kCvmNone = 0x04;
constexpr uint32_t kCvmOnDevice = 0x08;
constexpr uint32_t kCvmOutcome1 = 0x20;
constexpr uint32_t kCvmOutcome2 = 0x40;
constexpr uint32_t kCvmOutcome3 = 0x80;

struct TagInput {
  const Profile* profile = &kRbaProfile;  // the application's tag rules
  uint32_t encryption = kEncNone;         // the device's encryption kind
  bool quick_chip = false;
  bool emv_cless = false;
  bool rfid = false;               // result key "rfid" is set
  char category_letter = 'R';      // the transaction category code (9F53) of the EMV load
  bool cless_extras = false;       // complete contactless data (PIN bypass, 9F34, 9F53)
};

struct TagLogLine {
  bool error;  // ERROR, else DETAIL
  std::string text;
};

struct TagOutput {
  KD_result_t code = KD_RESULT_SUCCESS;
  std::string err;             // the failure or outcome text; empty on SUCCESS
  std::string icc;             // BER-TLV hex; set unless the text was malformed
  uint32_t cvm_flags = 0;
  ResultKeys keys;                // "accounttype", "pinbypass" and card data keys
  bool remove_trackdata = false;  // On-Guard EMV data: the clear "trackdata" goes
  // The texts naming the card's language, in order, for the device's language setter.
  std::vector<std::string> languages;
  std::vector<TagLogLine> log;
};

// The tag text (the 33. body after its header) as TLV hex, with the driver tags acted on.
KD_INTERNAL KD_result_t tags_to_tlv(std::string_view text, const TagInput& in, TagOutput* out);

// The encrypted-data tags (FF1E, FF1F, FF21) of a tag text handed to the card data parsers:
// EMV and driver tags, or with `driver_tags_only` driver tags alone. SUCCESS, or DEVICE_ERROR
// with the parser's text in `*err`.
KD_INTERNAL KD_result_t tags_parse_enc(std::string_view text, uint32_t encryption,
                                       bool driver_tags_only, ResultKeys* keys,
                                       bool* remove_trackdata, std::string* err);

// The tags named in `wanted` ('|' between them, a leading '*' marks a required tag) of the TLV
// hex as outgoing tag text: "T" tag ":" length as two hex digits ":h" hex, joined by FS.
// Nothing with the reason in `*err` for bad TLV, an empty list or a missing required tag.
KD_INTERNAL std::optional<std::string> tlv_to_rba_tags(const char* tlv_hex,
                                                       std::string_view wanted,
                                                       std::string* err);

}  // namespace kd::rba
