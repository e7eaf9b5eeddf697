#pragma once
// XPI EMV payloads <-> fields, pure: the data of the card entry (C30), continue (C32), tag
// (C36), host decision (C34), issuer script (C25) and screen (D30) requests, and the readers of
// the card entry (C31), continue (C33), tag (C36) and decision (C34) answers with the rules for
// the card's language (C2), the PIN data (9FA005), the CVM index (9FA006) and the wrapped tags
// (E2).

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "drivers/xpi/profile.h"
#include "kbase/hash_dict.h"
#include "kdevices/kd_enums.h"

namespace kd::xpi {

struct TagSetFree {
  void operator()(K_hash_dict_t* s) const { K_hash_dict_destroy(s); }
};
using TagSet = std::unique_ptr<K_hash_dict_t, TagSetFree>;

// The tag set of BER-TLV bytes; null when they are not TLV.
KD_INTERNAL TagSet parse_tags(std::string_view bytes);
// The set as BER-TLV hex text; empty when it cannot be written.
KD_INTERNAL std::string tags_hex(const K_hash_dict_t* set);

// ---- Requests ----

// C30: the local date and time of `now`, the transaction type, the display language, the
// amount in cents and the list of tags to return.
KD_INTERNAL std::string card_entry_data(const std::tm& now, KD_trantype_t type, KD_lang_t lang,
                                        uint64_t amount);
KD_INTERNAL std::string continue_data(uint64_t amount);  // C32
KD_INTERNAL std::string tag_request_data();              // C36
// The card's second step: 00 approve for an 8A text "00", "10", "11" or one starting with "Y";
// 03 for "Z3" (unable to go online); 01 decline for any other (or none).
KD_INTERNAL uint8_t host_decision(std::string_view code_8a);
// C34 of the host data (8A and 91 taken from it); empty when the data are not TLV or those
// two tags pass 127 bytes.
KD_INTERNAL std::string decision_data(std::string_view host_hex);
// C25 of a script template (tag "71" or "72") given as hex text.
KD_INTERNAL std::string script_data(std::string_view tag, std::string_view value_hex);

// D30. The texts are the transaction type's name and the entry words in the device's language.
struct ScreenTexts {
  std::string trantype;
  std::string insert;
  std::string swipe;
  std::string tap;
};
KD_INTERNAL std::string screen_data(const ScreenTexts& texts, uint64_t amount, uint32_t interfaces);
// Cents with a decimal point (1234 as "12.34"); empty past 14 characters.
KD_INTERNAL std::string amount_text(uint64_t cents);

// ---- Answers ----

// 9F34 for the CVM index (first byte) of a 9FA006 value given as hex.
KD_INTERNAL const char* cvm_results(std::string_view hex_9fa006);

// The PIN data of 9FA005 (its value as hex): the KSN before the first FS, padded on the left
// with "F" to 16 characters (20 from 16 on), and the PIN block after it. False when the value is
// no hex, holds no FS or a part is longer than 63 characters.
struct PinData {
  std::string ksn;
  std::string pin;
};
KD_INTERNAL bool read_pin_ksn(std::string_view hex, PinData* out);

// The card's language code: 2 French, 3 Spanish, any other English.
KD_INTERNAL KD_lang_t language_of(uint64_t code);
// A language field's value as a number: its text when it is decimal digits, else its bytes.
KD_INTERNAL std::optional<uint64_t> language_code(std::string_view bytes);

// What the card tags gave, after the edits of take_card_tags.
struct CardTags {
  std::optional<uint64_t> language;  // C2 (removed)
  enum class Pin { kMissing, kEmpty, kRead } pin = Pin::kMissing;
  PinData pin_data;  // 9FA005 (removed)
  bool contactless = false;
  bool pinbypass = false;
  bool bypass_9fa006 = false;  // 9FA006's second byte is 1
  std::string derived_9f34;    // 9F34 put in from 9FA006
  std::string value_9fa006;    // the 9FA006 it came from
  std::string device_9f34;     // 9F34 the card gave
};
// The rules of a chip card's data: E2 opened into its tags, 9FA005 taken out as PIN data (an
// empty one is a PIN bypass), and, with `card_entry`, C2 taken out as the language and for a
// contactless card (9F39 7) 9F34 derived from 9FA006 when absent (9FA006 removed). False when
// the PIN data cannot be read.
KD_INTERNAL bool take_card_tags(K_hash_dict_t* set, bool card_entry, CardTags* out);

// C31 status 0 after its status: the 16-bit length and that many bytes.
KD_INTERNAL std::optional<std::string> read_card_entry(std::string_view rest);
// C31 status 21 after its status: the swiped tracks (second then first) and whether the card
// was tapped in swipe mode (9F39 91). False when they cannot be read.
struct SwipedCard {
  std::string trackdata;
  bool rfid = false;
};
KD_INTERNAL bool read_swiped_card(std::string_view rest, SwipedCard* out);
// C33 status 0 after its status: the card's language byte (when present) and the TLV bytes.
struct ContinueAnswer {
  std::optional<uint64_t> language;
  std::string tlv;
};
KD_INTERNAL bool read_continue(std::string_view rest, ContinueAnswer* out);
// C36 status 0 after its status: the TLV bytes inside the E2 template.
KD_INTERNAL bool read_tag_answer(std::string_view rest, std::string* tlv);
// C34 status 0 after its status: the TLV bytes.
KD_INTERNAL bool read_decision(std::string_view rest, std::string* tlv);
// C34's script results: C2's value read as text becomes the hex value of 9F5B unless it is
// empty or "00". False when that text is no hex.
KD_INTERNAL bool move_script_results(K_hash_dict_t* set);

}  // namespace kd::xpi
