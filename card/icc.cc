// Chip (ICC) card data: BER-TLV from the card, optionally with encrypted track data beside it.

#include <memory>
#include <string>

#include "card_impl.h"
#include "ktlv/tlv.h"

namespace kc {

namespace {

// Fills a card from the chip's tag set and optional encrypted track data. parse_icc drives the
// work: it parses the tags into a dictionary, copies the AID, track, language and name into the
// card, decodes the result tags and finishes with the receipt keys. Later steps read flags set by
// earlier ones, so the order matters. A failure returns at once and leaves what was already
// stored. Views from tag_value and find_icc_aid point into the dictionary and must not outlive it.
constexpr size_t kIccTagBuf = 64;
constexpr size_t kNameBuf = 256;
constexpr size_t kAidMin = 10;
constexpr std::string_view kElectronAid = "A0000000032010";

}  // namespace

std::string_view tag_value(const K_hash_dict_t* tlv, const char* tag, size_t cap) {
  size_t len = 0;
  const char* v = tlv ? K_hash_dict_get_len(tlv, tag, __builtin_strlen(tag), &len) : nullptr;
  // Leaves room for a NUL, so a cap of 64 admits 63 characters. An overlong value looks absent
  // here, but tag_present still reports it.
  if (!v || len >= cap) return {};
  return std::string_view(v, len);
}

bool tag_present(const K_hash_dict_t* tlv, const char* tag) {
  return tlv && K_hash_dict_exists(tlv, tag);
}

k::Status find_icc_aid(const K_hash_dict_t* tlv, std::string_view* aid) {
  *aid = {};
  std::string_view v;
  for (const char* tag : {"4F", "84", "9F06"}) {
    v = tag_value(tlv, tag, kIccTagBuf);
    // The first non-empty tag decides, even if it is too short: a 4F of "A00000" fails although 84
    // might hold a full AID.
    if (!v.empty()) break;
  }
  if (v.empty()) return card_error(KC_RESULT_ICC_AID_MISSING, "ICC parse failed: AID missing");
  if (v.size() < kAidMin) {
    return card_error(KC_RESULT_ICC_AID_SHORT, "ICC parse failed: AID too short");
  }
  *aid = v;
  return k::Status::OK();
}

k::Status parse_icc_aid(Card& c, const K_hash_dict_t* tlv) {
  std::string_view aid;
  if (k::Status s = find_icc_aid(tlv, &aid); !s.ok()) return s;
  set_text(c.aid, aid);
  return k::Status::OK();
}

k::Status parse_icc(Card& c, const BinRanges* set, const K_hash_dict_t* data) {
  // Set before anything can return, so that a card without usable tags still counts as a chip
  // read.
  c.features |= KC_CARD_FEATURE_CHIP | KC_CARD_FEATURE_ICC | KC_CARD_FEATURE_TRACK2;
  if (dict_has(data, "e_trackdata")) {
    c.features |= KC_CARD_FEATURE_ENCRYPTED | KC_CARD_FEATURE_MASKED;
  }
  const bool partial = dict_true(data, "partial_read");

  const char* icc = data ? K_hash_dict_get(data, "icc") : nullptr;
  if (!icc) icc = "";
  // A true value only states that a chip was read; there are no tags to parse.
  if (is_true(icc)) return k::Status::OK();

  char err[256] = "";
  k::DictPtr tlv(K_tlv_parse_tlv_text(icc, err, sizeof err));
  if (!tlv) {
    return card_error(KC_RESULT_ICC_PARSE, std::string("Failed to parse ICC data: ") + err);
  }
  const K_hash_dict_t* t = tlv.get();

  uint8_t tvr[5] = {};
  bool have_tvr = false;
  if (std::string_view hex = tag_value(t, "95", SIZE_MAX); !hex.empty()) {
    if (!decode_tvr(hex, tvr)) {
      return card_error(KC_RESULT_ICC_PARSE, "ICC parse failed: TVR parse failed");
    }
    have_tvr = true;
    c.standin_tvr = tvr_reasons(tvr, true);
    // Cleared ahead of the Electron test below, which adds its reason to this field.
    c.standin_other = 0;
    c.tab_prohibit = tvr_reasons(tvr, false);
  }
  if (dict_true(data, "pinbypass") || (have_tvr && (tvr[2] & 0x08))) {
    c.features |= KC_CARD_FEATURE_PINBYPASS;
  }

  // A partial read may lack the AID, and further down the track as well.
  if (k::Status s = parse_icc_aid(c, t); !s.ok() && !partial) return s;
  if (iequals(text_of(c.aid), kElectronAid)) c.standin_other |= KC_STORE_RESULT_ELECTRON;

  std::string_view etrack = dict_value(data, "e_trackdata");
  std::string_view track57 = tag_value(t, "57", kIccTagBuf);
  // Encrypted track data takes precedence over tag 57 when both are present.
  if (!etrack.empty()) {
    if (k::Status s = parse_track(c, etrack, KC_CARD_TRACK_ENCRYPTED); !s.ok()) return s;
  } else if (!track57.empty()) {
    if (k::Status s = parse_track(c, track57, 0); !s.ok()) return s;
  } else if (!partial) {
    return card_error(KC_RESULT_TRACK, "ICC parse failed: Track 2 equivalent data missing");
  }

  std::string_view mode = tag_value(t, "9F39", kIccTagBuf);
  // The value is read as decimal, so "07" matches.
  if (!mode.empty() && all_digits(mode) && parse_u64_sat(mode) == 7) {
    c.features |= KC_CARD_FEATURE_CONTACTLESS;
  }

  if (!dict_has(data, "language")) {
    std::string_view lang = tag_value(t, "5F2D", kIccTagBuf);
    if (lang.size() >= 2) {
      char code[3] = {k::ascii_lower(lang[0]), k::ascii_lower(lang[1]), '\0'};
      set_text(c.language, code);
    }
  }

  if (tag_present(t, "9F34"))
    c.cvm = cvm_from_results(tag_value(t, "9F34", kIccTagBuf), c.features);
  if (tag_present(t, "9F27")) {
    std::string_view cid = tag_value(t, "9F27", kIccTagBuf);
    c.cryptogram_type = cryptogram_from_cid(cid);
    // "40" is the code that cryptogram_from_cid reports as TC.
    if (cid.substr(0, 2) == "40") c.features |= KC_CARD_FEATURE_OFFLINE_APPROVED;
  }

  set_text(c.cardholdername, trim(tag_value(t, "5F20", kNameBuf)));

  // Comes last because it reads the AID, flags, verification and cryptogram codes stored above.
  receipt_keys_from_icc(c, set, t);
  return k::Status::OK();
}

}  // namespace kc
