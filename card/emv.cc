// Results of the chip exchange: TVR reasons, cardholder verification, cryptogram, form factor,
// the receipt keys of chip data and the update with the final chip data.

#include <memory>
#include <string>

#include "card_impl.h"
#include "ktlv/tlv.h"

namespace kc {

namespace {

// Turns the results of a chip exchange into standin and tab reasons, verification and cryptogram
// codes, and receipt entries. parse_icc uses the decoders on the first chip data and then calls
// receipt_keys_from_icc; emv_update_icc decodes the final data and overwrites what its tags
// supply. Receipt texts are derived from codes stored in the card, so those codes must be set
// before the keys are written. All receipt writes go through rcpt_set, which does nothing for a
// card without a receipt dictionary.
constexpr size_t kTagBuf = 64;
// tag_value drops a value that does not fit instead of cutting it, so this limit admits 127
// characters where kTagBuf admits 63.
constexpr size_t kFinalTagBuf = 128;
// A TVR without any bit set counts as nothing to report: it gets no receipt key, and in the final
// data it leaves the earlier reasons in place.
constexpr std::string_view kZeroTvr = "0000000000";

// One TVR bit and its reason. Bytes count from 0, and a standin_only reason is left out when tabs
// are judged.
struct TvrBit {
  int byte;
  uint8_t mask;
  uint32_t reason;
  bool standin_only;
};

constexpr TvrBit kTvrBits[] = {
    {0, 0x80, KC_STORE_RESULT_ODA_NOTPERFORMED, true},
    {0, 0x40, KC_STORE_RESULT_SDA_FAILED, false},
    {0, 0x20, KC_STORE_RESULT_ICC_DATA_MISSING, false},
    {0, 0x10, KC_STORE_RESULT_EXCEPTION_FILE, false},
    {0, 0x08, KC_STORE_RESULT_DDA_FAILED, false},
    {0, 0x04, KC_STORE_RESULT_CDA_FAILED, false},
    {0, 0x02, KC_STORE_RESULT_SDA_SELECTED, false},
    {1, 0x40, KC_STORE_RESULT_APP_EXPIRED, false},
    {1, 0x20, KC_STORE_RESULT_APP_NOTEFFECTIVE, false},
    {1, 0x10, KC_STORE_RESULT_SERVICE_NOTALLOWED, false},
    {2, 0x80, KC_STORE_RESULT_CVM_FAILED, false},
    {2, 0x40, KC_STORE_RESULT_CVM_UNRECOGNIZED, false},
    {2, 0x20, KC_STORE_RESULT_PIN_TRYLIMIT, false},
    {2, 0x10, KC_STORE_RESULT_PIN_REQUIRED_NOPEDBROKEN, false},
    {2, 0x08, KC_STORE_RESULT_PIN_REQUIRED_PEDNOTENTERED, false},
    {2, 0x04, KC_STORE_RESULT_ONLINEPIN, true},
    {3, 0x20, KC_STORE_RESULT_OFFLINE_LIMIT, false},
};

int hex_nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = to_upper(c);
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte at hexadecimal characters [2i, 2i + 2), or -1.
int hex_byte(std::string_view hex, size_t i) {
  if (hex.size() < 2 * i + 2) return -1;
  int hi = hex_nibble(hex[2 * i]), lo = hex_nibble(hex[2 * i + 1]);
  // Failure is -1, so that a valid zero byte stays distinct from it.
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// The result points into *out, so the caller must keep that string alive and unchanged while using
// it.
const char* form_factor(const Card& c, const K_hash_dict_t* tlv, std::string* out) {
  const KC_cardtype_t type = c.cardtype;
  if (type & KC_CARDTYPE_AMEX) {
    std::string_view v = tag_value(tlv, "9F70", kTagBuf);
    std::string_view aip = tag_value(tlv, "82", kTagBuf);
    if (v.size() >= 2) {
      // A 9F70 of two or more characters settles the matter: "08" gives "03", and if it is not
      // hexadecimal there is no result and tag 82 is not tried.
      int b = hex_byte(v, 0);
      if (b >= 0) *out = (b & 0x08) ? "03" : "00";
    } else if (aip.size() >= 4) {
      // Tests the second byte of tag 82: "1940" has 0x40 set and gives "03".
      int b = hex_byte(aip, 1);
      if (b >= 0) *out = (b & 0x40) ? "03" : "00";
    } else if (!aip.empty()) {
      *out = "00";
    }
  } else if (type & KC_CARDTYPE_MC) {
    std::string_view v = tag_value(tlv, "9F6E", kTagBuf);
    if (v.size() > 11) {
      int b5 = hex_byte(v, 4), b6 = hex_byte(v, 5);
      // Bytes five and six are characters in hexadecimal: 30 and 31 give "01". Zero bytes are
      // refused because the result is read as a C string.
      if (b5 > 0 && b6 > 0) *out = {char(b5), char(b6)};
    }
  } else if (type & KC_CARDTYPE_VISA) {
    std::string_view v = tag_value(tlv, "9F6E", kTagBuf);
    if (v.size() >= 2) *out = std::string(v.substr(0, 2));
  }
  return out->empty() ? nullptr : out->c_str();
}

bool rcpt_has(const Card& c, const char* key) { return c.rcpt && K_hash_dict_exists(c.rcpt, key); }

}  // namespace

void rcpt_set(Card& c, const char* key, std::string_view value) {
  // The length is passed along because a view, such as a trimmed one, need not end in a NUL.
  if (c.rcpt) K_hash_dict_insert_len(c.rcpt, key, __builtin_strlen(key), value.data(), value.size());
}

// Bits without a table entry are ignored. For "0000048000" byte 2 is 0x04, which gives ONLINEPIN
// for standin and nothing for tabs; 0x80 in byte 3 has no entry.
uint32_t tvr_reasons(const uint8_t tvr[5], bool standin) {
  uint32_t reasons = 0;
  for (const TvrBit& b : kTvrBits) {
    if ((tvr[b.byte] & b.mask) && (standin || !b.standin_only)) reasons |= b.reason;
  }
  return reasons;
}

bool decode_tvr(std::string_view hex, uint8_t tvr[5]) {
  if (hex.size() != 10) return false;
  for (size_t i = 0; i < 5; ++i) {
    int b = hex_byte(hex, i);
    if (b < 0) return false;
    tvr[i] = uint8_t(b);
  }
  return true;
}

int cvm_from_results(std::string_view results, uint32_t features) {
  // Must precede the switch, where both prefixes would end in the default case and be reported as
  // unknown, not skipped.
  if (istarts_with(results, "000000") || istarts_with(results, "3F0000")) return 6;
  int b = hex_byte(results, 0);
  if (b < 0) return 0;
  int cvm;
  // The two high bits are no part of the method: 0x42 becomes 0x02 and gives code 5, 0x5E becomes
  // 0x1E and gives code 1.
  switch (b & 0x3F) {
    case 0x01:
    case 0x04:
      // Depends on the CONTACTLESS flag, so parse_icc reads tag 9F39 before it calls this.
      cvm = (features & KC_CARD_FEATURE_CONTACTLESS) ? 7 : 2;
      break;
    case 0x02:
      cvm = 5;
      break;
    case 0x03:
    case 0x05:
      cvm = 3;
      break;
    case 0x1E:
      cvm = 1;
      break;
    case 0x1F:
      cvm = 4;
      break;
    default:
      cvm = 0;
  }
  // A bypassed PIN removes the PIN part: "pin" becomes "none" and "pinsig" becomes "sig".
  if (features & KC_CARD_FEATURE_PINBYPASS) {
    if (cvm == 2 || cvm == 5) cvm = 4;
    if (cvm == 3) cvm = 1;
  }
  return cvm;
}

const char* cvm_text(int cvm, bool results_present) {
  switch (cvm) {
    case 1:
      return "sig";
    case 2:
    // Both codes read the same on a receipt but stay separate, because determine_cardtype looks
    // for 5 alone.
    case 5:
      return "pin";
    case 3:
      return "pinsig";
    case 4:
      return "none";
    case 6:
      return "skipped";
    case 7:
      return "cdcvm";
    default:
      // Null tells the caller to write no key, which keeps absent results apart from unrecognised
      // ones.
      return results_present ? "unknown" : nullptr;
  }
}

int cryptogram_from_cid(std::string_view cid) {
  if (cid.size() != 2) return 0;
  int b = hex_byte(cid, 0);
  if (b < 0) return 0;
  // The top two bits hold the type: "80" shifts to 2 and gives 3, ARQC. The result 0 covers both
  // "C0" and unreadable input.
  switch (b >> 6) {
    case 0:
      return 1;  // AAC
    case 1:
      return 2;  // TC
    case 2:
      return 3;  // ARQC
    default:
      return 0;
  }
}

const char* cryptogram_text(int type) {
  switch (type) {
    case 1:
      return "AAC";
    case 2:
      return "TC";
    case 3:
      return "ARQC";
    default:
      return nullptr;
  }
}

void parse_icc_receipt_formfactor(Card& c, const K_hash_dict_t* tlv) {
  // Checked here because receipt_keys_from_icc calls this for every chip card.
  if (!c.has(KC_CARD_FEATURE_CONTACTLESS)) return;
  if (!(c.cardtype & (KC_CARDTYPE_VISA | KC_CARDTYPE_MC | KC_CARDTYPE_AMEX))) return;
  std::string value;
  if (const char* f = form_factor(c, tlv, &value)) rcpt_set(c, "rcpt_emv_form_factor", f);
}

void receipt_keys_from_icc(Card& c, const BinRanges* set, const K_hash_dict_t* tlv) {
  // The name is sought in 9F12, then in 50; only when both are blank do the set's display name or
  // the AID come into play.
  std::string_view name = trim(tag_value(tlv, "9F12", kTagBuf));
  if (name.empty()) name = trim(tag_value(tlv, "50", kTagBuf));
  if (!name.empty()) {
    rcpt_set(c, "rcpt_emv_name", name);
  } else if (tag_present(tlv, "9F06")) {
    std::string_view aid = tag_value(tlv, "9F06", kTagBuf);
    const char* display = set && !aid.empty()
                              ? set->raid_display_name(aid, c.has(KC_CARD_FEATURE_CONTACTLESS))
                              : nullptr;
    if (display) rcpt_set(c, "rcpt_emv_name", display);
  } else if (!rcpt_has(c, "rcpt_emv_name") && c.aid[0]) {
    rcpt_set(c, "rcpt_emv_name", text_of(c.aid));
  }

  if (c.aid[0]) rcpt_set(c, "rcpt_emv_aid", text_of(c.aid));

  std::string_view tvr = tag_value(tlv, "95", kTagBuf);
  // The TSI is reported only beside a TVR that has something to show.
  if (!tvr.empty() && tvr != kZeroTvr) {
    rcpt_set(c, "rcpt_emv_tvr", tvr);
    std::string_view tsi = tag_value(tlv, "9B", kTagBuf);
    if (!tsi.empty()) rcpt_set(c, "rcpt_emv_tsi", tsi);
  }

  if (const char* t = cvm_text(c.cvm, tag_present(tlv, "9F34"))) rcpt_set(c, "rcpt_emv_cvm", t);
  if (const char* t = cryptogram_text(c.cryptogram_type)) rcpt_set(c, "rcpt_emv_actype", t);

  std::string_view ac = tag_value(tlv, "9F26", kTagBuf);
  if (!ac.empty()) rcpt_set(c, "rcpt_emv_ac", ac);
  std::string_view iad = tag_value(tlv, "9F10", kTagBuf);
  if (!iad.empty()) rcpt_set(c, "rcpt_emv_iad", iad);

  if (c.has(KC_CARD_FEATURE_PINBYPASS)) rcpt_set(c, "rcpt_emv_pinbypass", "true");
  parse_icc_receipt_formfactor(c, tlv);
}

k::Status emv_update_icc(Card& c, const BinRanges* set, const char* icc) {
  char err[256] = "";
  k::DictPtr parsed(K_tlv_parse_tlv_text(icc, err, sizeof err));
  if (!parsed) {
    return card_error(KC_RESULT_ICC_PARSE, std::string("Failed to parse ICC data: ") + err);
  }
  const K_hash_dict_t* t = parsed.get();

  // With no size limit, an overlong TVR reaches decode_tvr and fails there; a smaller limit would
  // make it look absent.
  std::string_view tvr_hex = tag_value(t, "95", SIZE_MAX);
  if (!tvr_hex.empty() && tvr_hex != kZeroTvr) {
    rcpt_set(c, "rcpt_emv_tvr", tvr_hex.substr(0, kFinalTagBuf - 1));
    uint8_t tvr[5];
    if (!decode_tvr(tvr_hex, tvr)) {
      return card_error(KC_RESULT_ICC_PARSE, "ICC parse failed: TVR parse failed");
    }
    if (c.rcpt) K_hash_dict_remove(c.rcpt, "rcpt_emv_pinbypass");
    // Only the TVR's own reasons are replaced: an Electron card or a fallback stays unstorable.
    c.standin_tvr = tvr_reasons(tvr, true);
    c.tab_prohibit = tvr_reasons(tvr, false);
    // This is the bit the table maps to PIN_REQUIRED_PEDNOTENTERED. The flag has to be set before
    // tag 9F34 is decoded below, since it changes that result.
    if (tvr[2] & 0x08) {
      c.features |= KC_CARD_FEATURE_PINBYPASS;
      rcpt_set(c, "rcpt_emv_pinbypass", "true");
    }
  }

  std::string_view tsi = tag_value(t, "9B", kFinalTagBuf);
  // Looks at the receipt, not at this data, so a final TSI can join a TVR recorded by the first
  // parse.
  if (rcpt_has(c, "rcpt_emv_tvr") && !tsi.empty()) rcpt_set(c, "rcpt_emv_tsi", tsi);

  // When the final data lacks the tag, the earlier verification result stands.
  if (tag_present(t, "9F34")) {
    c.cvm = cvm_from_results(tag_value(t, "9F34", kFinalTagBuf), c.features);
    if (const char* text = cvm_text(c.cvm, true)) rcpt_set(c, "rcpt_emv_cvm", text);
  }
  if (tag_present(t, "9F27")) {
    c.cryptogram_type = cryptogram_from_cid(tag_value(t, "9F27", kFinalTagBuf));
    if (const char* text = cryptogram_text(c.cryptogram_type)) {
      rcpt_set(c, "rcpt_emv_actype", text);
    }
  }
  std::string_view ac = tag_value(t, "9F26", kFinalTagBuf);
  if (!ac.empty()) rcpt_set(c, "rcpt_emv_ac", ac);

  // Runs last because the new verification code can turn a US common debit card into a debit type.
  if (set && c.account[0]) determine_cardtype(c, set, nullptr);
  return k::Status::OK();
}

}  // namespace kc
