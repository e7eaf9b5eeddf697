#pragma once
// The card object behind KC_card_t and the parsers, validators and classifiers that fill it.
// Every text lives in a fixed buffer inside the object, so that wiping the object on destroy
// clears every copy of the card data it holds.

#include <string.h>

#include <cstdint>
#include <string_view>

#include "binranges_set.h"
#include "kbase/handles.hpp"
#include "kbase/hash_dict.h"
#include "kbase/status.h"
#include "kcard/card.h"
#include "kcard/classify.h"
#include "text.h"

namespace kc {

struct Card {
  char account[256];
  char account_track1[256];
  char track1[128];
  char track2[80];  // a long track 2 holds up to 79 bytes
  char aid[64];
  char expdate[8];
  char expdate_track1[8];
  char cardholdername[256];
  char language[4];
  char svccode[4];
  char svccode_track1[4];
  char warnings[256];
  // Reasons against standin: those read from the TVR are kept apart from the others, so that
  // final chip data replaces only them.
  uint32_t standin_tvr;
  uint32_t standin_other;
  uint32_t tab_prohibit;
  KC_cardtype_t cardtype;
  int pclevel;
  int account_type;
  int cryptogram_type;
  int cvm;
  uint32_t features;
  K_hash_dict_t* meta;  // owned
  K_hash_dict_t* rcpt;  // owned; null for cards made without a data dictionary

  uint32_t standin_prohibit() const { return standin_tvr | standin_other; }
  bool has(uint32_t feature) const { return (features & feature) != 0; }
  bool masked() const { return has(KC_CARD_FEATURE_MASKED); }
  bool has_track() const { return has(KC_CARD_FEATURE_TRACK1 | KC_CARD_FEATURE_TRACK2); }
};

// Text field helpers.
template <size_t N>
void set_text(char (&field)[N], std::string_view s) {
  copy_field(field, N, s);
}
template <size_t N>
std::string_view text_of(const char (&field)[N]) {
  return std::string_view(field);
}

// A stack buffer for card data that is wiped when it goes out of scope.
template <size_t N>
struct SecretBuf {
  char data[N] = {};
  size_t len = 0;
  SecretBuf() = default;
  SecretBuf(const SecretBuf&) = delete;
  SecretBuf& operator=(const SecretBuf&) = delete;
  ~SecretBuf() { explicit_bzero(data, N); }
  // Appends a byte unless the buffer is full; false when it was.
  bool push(char c) {
    if (len + 1 >= N) return false;
    data[len++] = c;
    data[len] = '\0';
    return true;
  }
  std::string_view view() const { return std::string_view(data, len); }
};

// A failure with its KC_result_t code.
inline k::Status card_error(KC_result_t code, std::string_view message) {
  return k::Status(int(code), message);
}

// --- parsers (card/track.cc, card/keyed.cc, card/icc.cc) ---
k::Status parse_track(Card& c, std::string_view text, unsigned mode);
k::Status parse_keyed(Card& c, const K_hash_dict_t* data);
// The keyed expiry rule on one value: nothing for an empty one, MMYY, or failure 8.
k::Status parse_keyed_expdate_value(Card& c, std::string_view value);
k::Status parse_keyed_account(Card& c, std::string_view text, bool masked, bool encrypted);
k::Status parse_icc(Card& c, const BinRanges* set, const K_hash_dict_t* data);
k::Status parse_icc_aid(Card& c, const K_hash_dict_t* tlv);
// The AID of a tag set by the rule of the chip parse (tags 4F, 84, 9F06; 10 characters or more).
k::Status find_icc_aid(const K_hash_dict_t* tlv, std::string_view* aid);

// --- validators (card/validate.cc) ---
bool validate_expdate(Card& c, const char* tz);
// The expiry check against a given current year and month.
KC_EXPORT bool validate_expdate_at(Card& c, int year, int month);
void validate_mod10(Card& c);
void validate_mismatch(Card& c);

// --- classification (card/classify.cc) ---
void determine_cardtype(Card& c, const BinRanges* set, const K_hash_dict_t* data);
void determine_language(Card& c, const K_hash_dict_t* data);
void determine_chipcard(Card& c);
void determine_emv_fallback(Card& c, const BinRanges* set, const K_hash_dict_t* data);
void determine_disallow_standin(Card& c, const K_hash_dict_t* data);
void determine_entry_mode(Card& c);
void determine_acct_type(Card& c, const K_hash_dict_t* data);
void determine_msd_aid(Card& c, const K_hash_dict_t* data);
void determine_msd_form_factor(Card& c, const K_hash_dict_t* data);

// --- chip results and receipt keys (card/emv.cc) ---
// Reasons of a 5-byte TVR, for standin (with the two standin-only reasons) or for tabs.
uint32_t tvr_reasons(const uint8_t tvr[5], bool standin);
// Decodes a TVR of 10 hexadecimal digits; false for anything else.
bool decode_tvr(std::string_view hex, uint8_t tvr[5]);
int cvm_from_results(std::string_view cvm_results, uint32_t features);
const char* cvm_text(int cvm, bool results_present);
int cryptogram_from_cid(std::string_view cid);
const char* cryptogram_text(int type);
void parse_icc_receipt_formfactor(Card& c, const K_hash_dict_t* tlv);
void receipt_keys_from_icc(Card& c, const BinRanges* set, const K_hash_dict_t* tlv);
k::Status emv_update_icc(Card& c, const BinRanges* set, const char* icc);
void rcpt_set(Card& c, const char* key, std::string_view value);

// A tag's value of a parsed tag set (text view), or empty when it is absent or does not fit
// in a buffer of `cap` bytes.
std::string_view tag_value(const K_hash_dict_t* tlv, const char* tag, size_t cap = 64);
bool tag_present(const K_hash_dict_t* tlv, const char* tag);

}  // namespace kc

struct KC_card_s {
  kc::Card rep;
};
