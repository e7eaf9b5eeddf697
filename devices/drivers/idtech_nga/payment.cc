// The EMV payment bodies and reply processors of the NGA readers.

#include "drivers/idtech_nga/payment.h"

#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/idtech_nga/codes.h"
#include "drivers/idtech_nga/driver.h"
#include "drivers/idtech_nga/frames.h"
#include "drivers/idtech_nga/msr.h"
#include "drivers/idtech_nga/tlv.h"
#include "core/ops/op.h"
#include "kbase/ascii.hpp"
#include "kbase/codec.hpp"
#include "kbase/hash_dict.h"
#include "kbase/store.h"
#include "kbase/wall_clock.hpp"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_emv.h"
#include "kdevices/kd_log.h"

namespace kd::idtech {
namespace {

// The reply and request layouts split on this test: these readers get a length before the TLVs and
// wrap a swipe in a tag, while the others put an extra byte ahead of the TLVs in their replies.
bool spectrum(const KD_dev_t* dev) { return dev->dev_type == KD_DEV_TYPE_IDTECH_SPECTRUM_PRO; }

uint64_t state_uint(KD_dev_t* dev, uint64_t key) {
  // 0 is the fallback for a key that isn't set: no interface enabled, or no amount known.
  uint64_t v = 0;
  K_store_get_uint(dev->state, key, &v);
  return v;
}
// The pointer belongs to the store, so callers copy the text before they change the state.
const char* state_str(KD_dev_t* dev, uint64_t key) {
  const char* v = nullptr;
  K_store_get_str(dev->state, key, &v);
  return v;
}

void result_put(KD_dev_t* dev, const char* key, const std::string& value) {
  if (dev->result == nullptr) dev->result = K_hash_dict_create(8, 0);
  K_hash_dict_insert(dev->result, key, value.c_str());
}

// Sets "icc" through the framework's merge, then writes its hex in lower case as every ID TECH
// result value is (the merge writes upper case).
void set_icc(KD_dev_t* dev, const std::string& text) {
  KD_icc_set(dev, text.c_str(), true);
  const char* v = dev->result != nullptr ? K_hash_dict_get(dev->result, "icc") : nullptr;
  if (v == nullptr) return;
  // Copied first, because `v` points into the entry that the insert below replaces.
  std::string lower(v);
  for (char& c : lower) c = k::ascii_lower(c);
  K_hash_dict_insert(dev->result, "icc", lower.c_str());
}

// Case is ignored, so the lower-case names used here match however the reader's tag was written.
bool tag_is(const NgaTlv& t, std::string_view tag) { return k::iequals(t.tag, tag); }

// Tags whose values are card data or secrets: the tag logs show their length alone.
bool hidden(const NgaTlv& t) {
  static constexpr std::string_view kHidden[] = {"5a",   "56",   "57", "9f6b",   "5f20",  "5f24",
                                                 "9f1f", "9f20", "99", "dfef4d", "dfee23"};
  // A masked or encrypted value is hidden whatever its tag.
  if (t.masked || t.encrypted) return true;
  for (std::string_view h : kHidden) {
    if (tag_is(t, h)) return true;
  }
  return false;
}

// For a hidden tag the value's hex length is halved to give bytes: 16 digits under 5a are logged
// as "5a <8 bytes>".
std::string loggable(const NgaTlv& t) {
  if (!hidden(t)) return t.text;
  return t.tag + " <" + std::to_string(t.value.size() / 2) + " bytes>";
}

// Appends `digits` (even count) as the TLV `tag` with a one-byte length, upper-case hex.
void add_tlv(std::string* out, std::string_view tag, std::string_view value) {
  K_buf_t* b = K_buf_create(tag.size() + value.size() + 4);
  KD_idtech_write_tlv_hex(b, tag, value);
  out->append(K_buf_cstr(b));
  K_buf_destroy(b);
}

std::string amount_digits(KD_dev_t* dev, uint64_t amount_key) {
  uint64_t amount = state_uint(dev, amount_key);
  if (amount == 0) amount = KD_icc_gen_qc_placeholder_amount(dev);
  char digits[32];
  // Twelve digits fill the six bytes of an amount tag: 1250 becomes "000000001250". The modulo
  // stops a larger number from adding a 13th digit, which would leave half a byte in the TLV.
  std::snprintf(digits, sizeof digits, "%012llu", static_cast<unsigned long long>(amount % 1000000000000ULL));
  return digits;
}

// Text becomes the hex of its characters, so "00" turns into "3030".
std::string ascii_hex(std::string_view text) {
  return k::hex_encode(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), true);
}

// A 5F2D value names a language as a whole code; a change is reported and made current.
void update_language(KD_dev_t* dev, const std::string& value_hex) {
  std::vector<uint8_t> bytes;
  // A value that isn't valid hex is ignored and the language stays as it is.
  if (!k::hex_decode(value_hex, &bytes).ok()) return;
  const std::string text(bytes.begin(), bytes.end());
  const KD_lang_t lang = KD_lang_from_string(text.c_str());
  if (lang == KD_dev_get_current_language(dev)) return;
  result_put(dev, "language", KD_lang_to_string(lang));
  KD_dev_set_current_language(dev, lang);
}

// Reads the status that opens each payment reply. On failure the error is already recorded, with
// `which` naming the step, so callers just return. The two flags are needed for the call but not
// used.
bool read_status(KD_dev_t* dev, K_parser_t* reply, const char* which, uint16_t* code) {
  bool f0 = false;
  bool f1 = false;
  if (KD_nga_read_response_code(reply, spectrum(dev), code, &f0, &f1)) return true;
  KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "emv %s response is missing the response code",
                      which);
  return false;
}

// The swipe of a start reply (status 0x0007 or 0x0011): its card data read into the result.
int start_swipe(KD_dev_t* dev, K_parser_t* reply, uint16_t code, uint64_t scheme_key,
                uint64_t flag_key, KD_interface_t interfaces) {
  // Swipes are refused here before any card data is read when the caller's interfaces no longer
  // include MSR.
  if ((interfaces & KD_INTERFACE_MSR) == 0) {
    KD_emvstatus_update(dev, KD_EMVSTATUS_BAD_SWIPE);
    KD_idtech_log_error(dev, KD_RESULT_BADREAD,
                        "Cancelling swipe because it exceeds the max number of allowed swipes");
    return kStartFailed;
  }
  K_buf_t* inner = K_buf_create(256);
  K_parser_t* card = nullptr;
  // There are two wrappings for the same card block. A Spectrum reader sends it as a complete NGA
  // frame, in the value of tag DFEE23; the others send an ACK byte, one more byte and then the
  // block. Either way `card` ends up at the encode type.
  if (spectrum(dev)) {
    std::optional<NgaTlv> swipe;
    while (K_parser_remaining(reply) > 0) {
      std::optional<NgaTlv> t = KD_idtech_read_next_tlv_strdup(reply);
      if (!t) {
        K_buf_destroy(inner);
        KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL,
                            "emv start magswipe failed: couldn't read TLV tag");
        return kStartFailed;
      }
      // The first DFEE23 with a value is taken; tags before it are dropped and those after it are
      // not read.
      if (tag_is(*t, "dfee23") && !t->value.empty()) {
        swipe = std::move(t);
        break;
      }
    }
    if (!swipe) {
      K_buf_destroy(inner);
      KD_idtech_log_error(dev, KD_RESULT_BADREAD, "emv start magstripe failed: swipe data not found");
      return kStartFailed;
    }
    K_buf_t* framed = K_buf_create(swipe->value.size() / 2);
    K_buf_add_decoded(framed, K_CODEC_HEX, swipe->value.data(), swipe->value.size());
    // The value went from hex back to bytes, so the same routine that unwraps a reply can check
    // and unwrap this inner frame.
    const int r = KD_nga_parser_read_message(framed, inner);
    K_buf_destroy(framed);
    if (r != kFrameMoved) {
      K_buf_destroy(inner);
      KD_idtech_log_error(dev, KD_RESULT_BADREAD, "emv start magstripe failed: swipe data corrupted");
      return kStartFailed;
    }
    card = K_parser_create(K_buf_data(inner), K_buf_len(inner));
  } else {
    uint8_t ack = 0;
    // Two bytes are the least that can hold the ACK and the byte after it.
    if (K_parser_remaining(reply) <= 1) {
      K_buf_destroy(inner);
      KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR,
                          "emv start magswipe response incorrectly formatted");
      return kStartFailed;
    }
    K_parser_read_byte(reply, &ack);
    if (ack != 0x06) {
      K_buf_destroy(inner);
      KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "emv start magswipe response missing ACK");
      return kStartFailed;
    }
    K_parser_skip(reply, 1);
    card = K_parser_sub(reply, K_parser_remaining(reply));
  }
  // Failure is the default, so each path below reaches the clean-up and only a block read in full
  // changes the outcome.
  int result = kStartFailed;
  uint8_t format = 0;
  // Peeked, not read, so that the type can be checked and named in the error text;
  // KD_idtech_read_msr expects to start just behind it.
  K_parser_peek_byte(card, &format);
  if (K_parser_remaining(card) == 0 || !KD_idtech_msr_format_valid(format)) {
    KD_idtech_log_error(dev, KD_RESULT_UNSUPPORTEDCARD,
                        "emv start magswipe failed: card data type unsupported (0x%02X)", format);
  } else {
    K_parser_skip(card, 1);
    const char* why = nullptr;
    KD_idtech_swipe_status_t status;
    const KD_result_t r = KD_idtech_read_msr(dev, card, &why, &status);
    if (r != KD_RESULT_SUCCESS) {
      KD_idtech_log_error(dev, r, "emv start parse magswipe data failed: %s", why != nullptr ? why : "");
    } else {
      KD_dev_log(dev, KD_LOGLEVEL_INFO, "Successful mag swipe");
      // The scheme name and the chip-card flag go to the state under the caller's keys, while the
      // track data is already in the result. Only status 0x0007 also marks the swipe as a fallback
      // from a failed chip.
      K_store_set_str(dev->state, scheme_key, KD_idtech_e2e_to_string(status.encryption));
      K_store_set_bool(dev->state, flag_key, status.chip_card_swiped != 0);
      if (code == 0x0007) result_put(dev, "emv_fallback", "chipmalfunction");
      result = kStartSwiped;
    }
  }
  // The parser goes before the buffer its bytes may lie in.
  K_parser_destroy(card);
  K_buf_destroy(inner);
  return result;
}

// Sorts the reply's TLVs in one pass: plain tags are gathered in `icc`, while the application id,
// the encrypted track and the masked track are set aside and used after the loop, since tags may
// come in any order. The gathered tags go to the result and also to the state, where the continue
// step picks them up.
int start_chip(KD_dev_t* dev, K_parser_t* reply, uint64_t icc_key) {
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Successful EMV start - proceeding to AUTH");
  auto aes_refused = [dev] {
    KD_idtech_log_error(dev, KD_RESULT_FUNCNOTSUPPORTED, "emv start icc failed: AES mode not supported");
    return kStartFailed;
  };
  if (!spectrum(dev)) {
    // Bit 1 of this byte means AES, which is refused. Spectrum readers have no such byte and give
    // the same bit in the first byte of DFEE26, checked in the loop.
    uint8_t mode = 0;
    K_parser_read_byte(reply, &mode);
    if ((mode & 0x02) != 0) return aes_refused();
  }
  std::string icc;
  std::string app_9f06, app_4f, app_84, encrypted_track, masked_track;
  bool has_9f53 = false;
  bool any_encrypted = false;
  bool have_encrypted_track = false;
  bool have_masked_track = false;
  while (K_parser_remaining(reply) > 0) {
    const std::optional<NgaTlv> t = KD_idtech_read_next_tlv_strdup(reply);
    if (!t) {
      KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "emv start icc failed: couldn't read TLV tag");
      return kStartFailed;
    }
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "emv start tag: %s", loggable(*t).c_str());
    const bool flagged = t->masked || t->encrypted;
    const bool valued = !t->value.empty();
    // Counted even for an empty value: one encrypted tag is enough to make DFEF4D compulsory
    // below.
    any_encrypted = any_encrypted || t->encrypted;
    if (spectrum(dev) && tag_is(*t, "dfee26") && valued) {
      std::vector<uint8_t> v;
      if (k::hex_decode(t->value, &v).ok() && !v.empty() && (v[0] & 0x02) != 0) return aes_refused();
    }
    if (valued) {
      if (tag_is(*t, "5f2d")) update_language(dev, t->value);
      if (tag_is(*t, "9f53")) has_9f53 = true;
      if (tag_is(*t, "9f06")) app_9f06 = t->value;
      if (tag_is(*t, "4f")) app_4f = t->value;
      if (tag_is(*t, "84")) app_84 = t->value;
      // The first one counts; a repeated DFEF4D doesn't replace it.
      if (tag_is(*t, "dfef4d") && !have_encrypted_track) {
        encrypted_track = t->value;
        have_encrypted_track = true;
      }
      if (tag_is(*t, "57") && t->masked && !t->encrypted && !have_masked_track) {
        // Turns the masked track 2 digits into the usual text form, C to "*" and D to "=":
        // "4761CC0010D2212" becomes "4761**0010=2212".
        for (char c : t->value) {
          const char u = c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
          masked_track += u == 'C' ? '*' : u == 'D' ? '=' : u;
        }
        // A 19-byte value yields 38 characters, so the last one is cut.
        if (masked_track.size() > 37) masked_track.resize(37);
        have_masked_track = true;
      }
      if (tag_is(*t, "dfee12") && !flagged) result_put(dev, "e_id", "Veilstrand|" + t->value);
    }
    // Masked and encrypted tags never go into the plain tag list. Four tags are left out when
    // empty, and DFEE25 and DFEE26 when they have a value. Dropping an empty 9F53 matters because
    // a generated one may be appended below, and the list would then hold two.
    bool keep;
    if (flagged) {
      keep = false;
    } else if (!valued) {
      keep = !(tag_is(*t, "dfee12") || tag_is(*t, "dfee23") || tag_is(*t, "dfef4d") ||
               tag_is(*t, "9f53"));
    } else {
      keep = !(tag_is(*t, "dfee25") || tag_is(*t, "dfee26"));
    }
    if (keep) icc += t->text;
  }
  // The first of 9F06, 4F and 84 that had a value decides the card brand.
  const std::string& aid = !app_9f06.empty() ? app_9f06 : !app_4f.empty() ? app_4f : app_84;
  // A Mastercard reply without a 9F53 value gets one from the framework: tag, length 01 and two
  // hex digits, put in lower case like the rest of the result. `code` has room for those two
  // digits and the closing zero.
  if (!has_9f53 && KD_icc_brand(aid.c_str()) == KD_ICC_BRAND_MASTERCARD) {
    char code[3] = "";
    KD_icc_gen_9F53(dev, code, sizeof code);
    std::string tlv = std::string("9f5301") + code;
    for (char& c : tlv) c = k::ascii_lower(c);
    icc += tlv;
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "emv start tag: 9F5301%s", code);
  }
  // Encrypted tags without the encrypted track give the caller nothing to pass on, so the start
  // fails. With both forms the result is masked|encrypted, otherwise the encrypted track alone.
  if (any_encrypted) {
    if (!have_encrypted_track) {
      KD_idtech_log_error(dev, KD_RESULT_FAILURE_ICC, "Encrypted track data (tag DFEF4D) was missing.");
      return kStartFailed;
    }
    result_put(dev, "e_trackdata",
        have_masked_track ? masked_track + "|" + encrypted_track : encrypted_track);
  }
  // "yes" stands in for an empty tag list, so the result still shows that a chip was read. The
  // continue step knows the word and doesn't take it for tags.
  const std::string data = icc.empty() ? "yes" : icc;
  set_icc(dev, data);
  K_store_set_str(dev->state, icc_key, data.c_str());
  result_put(dev, "needcontinue", "yes");
  return kStartChip;
}

}  // namespace

// The same three byte pairs in each case; only their order changes with the language. Languages
// without a case of their own take the default order.
const char* language_preference_hex(KD_lang_t lang) noexcept {
  switch (lang) {
    case KD_LANG_FR:
      return "6672656E6573";
    case KD_LANG_ES:
      return "6573656E6672";
    default:
      return "656E66726573";
  }
}

// Two hex digits, the single byte of tag 9C. Types not listed count as "00".
const char* trantype_hex(KD_trantype_t trantype) noexcept {
  switch (trantype) {
    case KD_TRANTYPE_REFUND:
    case KD_TRANTYPE_RELOAD:
    case KD_TRANTYPE_CASHOUT:
    case KD_TRANTYPE_ADMINISTRATIVE:
    case KD_TRANTYPE_NON_FINANCIAL:
      return "20";
    case KD_TRANTYPE_BALANCE_INQUIRY:
      return "30";
    default:
      return "00";
  }
}

// Writes the start request as hex text: `lead`, a fixed FFFFFFFF, the TLV length for Spectrum
// readers, then the TLVs. When contact cards aren't enabled it records an error and returns false
// with `b` untouched.
bool KD_idtech_write_start_payment(KD_dev_t* dev, K_buf_t* b, uint8_t lead,
                                   uint64_t interfaces_key, uint64_t amount_key,
                                   uint64_t trantype_key) noexcept {
  if (dev == nullptr || b == nullptr) return false;
  if ((state_uint(dev, interfaces_key) & KD_INTERFACE_CONTACT) == 0) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "emv start called when emv support is disabled");
    return false;
  }
  const std::time_t now = static_cast<std::time_t>(k::wall_clock().now());
  std::tm local{};
  localtime_r(&now, &local);
  // Six digits and the closing zero fit in 8. The time is local, so 14:07:09 gives "140709".
  char date[8];
  char time[8];
  std::strftime(date, sizeof date, "%y%m%d", &local);
  std::strftime(time, sizeof time, "%H%M%S", &local);
  // The TLVs are built apart from `b` because the Spectrum length stands in front of them and must
  // be known first.
  std::string tlvs;
  add_tlv(&tlvs, "9F02", amount_digits(dev, amount_key));
  add_tlv(&tlvs, "9F03", "000000000000");
  add_tlv(&tlvs, "9A", date);
  add_tlv(&tlvs, "9F21", time);
  add_tlv(&tlvs, "DF10", language_preference_hex(KD_dev_get_current_language(dev)));
  add_tlv(&tlvs, "DFEE1A", kStartTagList);
  add_tlv(&tlvs, "9C",
          trantype_hex(static_cast<KD_trantype_t>(state_uint(dev, trantype_key))));
  K_buf_add_hex_num(b, lead, 2);
  K_buf_add_str(b, "FFFFFFFF");
  // Two hex digits make a byte, so the length sent is half the text size.
  if (spectrum(dev)) KD_nga_write_len(b, tlvs.size() / 2);
  K_buf_add(b, tlvs.data(), tlvs.size());
  return true;
}

// Follows start_chip once the reader waits for the go-ahead. The amount is sent again, and as in
// the start request an amount of 0 is replaced by the framework's placeholder.
void KD_idtech_write_continue_payment(KD_dev_t* dev, K_buf_t* b, uint64_t amount_key) noexcept {
  if (dev == nullptr || b == nullptr) return;
  std::string tlvs;
  add_tlv(&tlvs, "9F02", amount_digits(dev, amount_key));
  add_tlv(&tlvs, "DF10", language_preference_hex(KD_dev_get_current_language(dev)));
  add_tlv(&tlvs, "DFEE1A", kContinueTagList);
  K_buf_add_str(b, "00FFFF");
  if (spectrum(dev)) KD_nga_write_len(b, tlvs.size() / 2);
  K_buf_add(b, tlvs.data(), tlvs.size());
}

void KD_idtech_write_complete_payment(KD_dev_t* dev, K_buf_t* b, uint64_t host_icc_key,
                                      uint64_t no_host_response_key) noexcept {
  if (dev == nullptr || b == nullptr) return;
  bool no_host = false;
  K_store_get_bool(dev->state, no_host_response_key, &no_host);
  const char* host = state_str(dev, host_icc_key);
  const std::string host_icc = host != nullptr ? host : "";
  // The first byte tells the reader whether a host answer exists. The host's tags follow as the
  // hex text they were stored as, without a length, even for Spectrum readers.
  K_buf_add_str(b, no_host ? "00" : "01");
  K_buf_add(b, host_icc.data(), host_icc.size());
  // The authorisation response code of the host's 8A decides the four DFEE1B fields.
  std::vector<uint8_t> bytes;
  std::string arc;
  // Host text that can't be decoded leaves `arc` empty, and the request then simply has no DFEE1B.
  if (k::hex_decode(host_icc, &bytes).ok()) {
    K_parser_t* p = K_parser_create(bytes.data(), bytes.size());
    while (K_parser_remaining(p) > 0) {
      const std::optional<NgaTlv> t = KD_idtech_read_next_tlv_strdup(p);
      if (!t) break;
      if (tag_is(*t, "8a")) {
        arc = t->value;
        break;
      }
    }
    K_parser_destroy(p);
  }
  std::vector<uint8_t> arc_bytes;
  // A usable code is exactly two characters, so four hex digits: "3030" stands for "00".
  const bool have_arc = arc.size() == 4 && k::hex_decode(arc, &arc_bytes).ok();
  const std::string text = have_arc ? std::string(arc_bytes.begin(), arc_bytes.end()) : "";
  // Z3 gets no DFEE1B, just like a missing code.
  if (have_arc && !k::iequals(text, "Z3")) {
    const std::string arc_hex = ascii_hex(text);
    // Three slots hold the defaults 00, 01 and 05, and the host's code replaces the one of its
    // group: 00, 10 and 11 go to the first, 01 and 02 to the second, the rest to the third. Code
    // "51" gives 3030 3031 3531 and "00" gives 3030 3031 3035, each followed by 0000.
    const bool first = text == "00" || text == "10" || text == "11";
    const bool second = text == "01" || text == "02";
    std::string fields = first ? arc_hex : ascii_hex("00");
    fields += second ? arc_hex : ascii_hex("01");
    fields += !first && !second ? arc_hex : ascii_hex("05");
    fields += "0000";
    std::string tlv;
    add_tlv(&tlv, "DFEE1B", fields);
    K_buf_add(b, tlv.data(), tlv.size());
  }
  std::string lang;
  add_tlv(&lang, "DF10", language_preference_hex(KD_dev_get_current_language(dev)));
  K_buf_add(b, lang.data(), lang.size());
}

// Turns the status of a start reply into one of the kStart results. Two codes lead to a swipe and
// one to a chip; the others are failures, most of them with an error recorded for the operation.
int KD_idtech_process_start_payment_result(KD_dev_t* dev, K_parser_t* reply, uint64_t scheme_key,
                                           uint64_t flag_key, uint64_t icc_key,
                                           KD_interface_t interfaces) noexcept {
  if (dev == nullptr) return kStartFailed;
  uint16_t code = 0;
  if (reply == nullptr || !read_status(dev, reply, "start", &code)) return kStartFailed;
  switch (code) {
    case 0x0007:
    case 0x0011:
      return start_swipe(dev, reply, code, scheme_key, flag_key, interfaces);
    case 0x0008:
      KD_idtech_log_error(dev, KD_RESULT_TIMEOUT, "emv start - timeout");
      return kStartFailed;
    case 0x0010:
      return start_chip(dev, reply, icc_key);
    case 0x3007: {
      // The same read error means different things: on a chip-only reader the card was inserted
      // badly, on others it is taken for a bad swipe.
      const KD_idtech_data_t* d = data(dev);
      if (d != nullptr && d->chip_only) {
        KD_emvstatus_update(dev, KD_EMVSTATUS_BAD_INSERT);
        KD_idtech_log_error(dev, KD_RESULT_FAILURE_ICC, "emv start - bad insert read");
      } else {
        KD_emvstatus_update(dev, KD_EMVSTATUS_BAD_SWIPE);
        KD_idtech_log_error(dev, KD_RESULT_BADREAD, "emv start - bad swipe read");
      }
      return kStartFailed;
    }
    case 0x5005:
      KD_emvstatus_update(dev, KD_EMVSTATUS_BAD_INSERT);
      // For Spectrum readers no error is recorded here; kStartNoApplication alone tells the caller
      // what happened.
      if (!spectrum(dev)) {
        KD_idtech_log_error(dev, KD_RESULT_UNSUPPORTEDCARD,
                            "emv start - unsupported card (no matching AID)");
      }
      return kStartNoApplication;
    case 0x5023:
    case 0x5036:
      KD_emvstatus_update(dev, KD_EMVSTATUS_BAD_INSERT);
      KD_idtech_log_error(dev, KD_RESULT_CARDAPPBLOCKED, "emv start - card blocked");
      return kStartFailed;
    case 0x5025:
      KD_idtech_log_error(dev, KD_RESULT_CARDREMOVED, "emv start - card removed prematurely");
      return kStartFailed;
    default:
      KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "emv start - unexpected error code 0x%02X: %s",
                          code, KD_nga_response_code_to_string(code));
      return kStartFailed;
  }
}

// Handles the reply to the continue request. Only 0x0000, approved offline, and 0x0004, go online,
// get past the switch. `emv_key` stays in the state after 0x0004, because the complete step still
// follows, and is removed after an offline approval.
bool KD_idtech_process_continue_payment_result(KD_dev_t* dev, K_parser_t* reply, uint64_t icc_key,
                                               uint64_t emv_key) noexcept {
  if (dev == nullptr) return false;
  uint16_t code = 0;
  if (reply == nullptr || !read_status(dev, reply, "continue", &code)) return false;
  switch (code) {
    case 0x0000:
    case 0x0004:
      break;
    case 0x0001:
    case 0x0003:
      KD_idtech_log_error(dev, KD_RESULT_CARDDECLINE, "emv continue - declined by card");
      return false;
    case 0x0008:
      KD_idtech_log_error(dev, KD_RESULT_TIMEOUT, "emv continue - timeout");
      return false;
    case 0x1001:
      // Of the error codes here, this is the one that also clears `emv_key`; after the others it
      // is left in place.
      K_store_remove(dev->state, emv_key);
      KD_idtech_log_error(dev, KD_RESULT_BADPIN, "emv continue - bad or canceled PIN");
      return false;
    case 0x5025:
      KD_idtech_log_error(dev, KD_RESULT_CARDREMOVED, "emv continue - card removed prematurely");
      return false;
    default:
      KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL,
                          "emv continue - unexpected error code 0x%02X: %s", code,
                          KD_nga_response_code_to_string(code));
      return false;
  }
  KD_dev_log(dev, KD_LOGLEVEL_INFO,
             code == 0x0004 ? "Successful AUTH - GO ONLINE" : "Successful AUTH - APPROVED OFFLINE");
  const char* kept = state_str(dev, icc_key);
  std::string text = kept != nullptr && !k::iequals(kept, "yes") ? kept : "";
  // Readers other than Spectrum put one byte before the TLVs; read as a tag, it would upset
  // everything after it.
  if (!spectrum(dev)) K_parser_skip(reply, 1);
  while (K_parser_remaining(reply) > 0) {
    const std::optional<NgaTlv> t = KD_idtech_read_next_tlv_strdup(reply);
    if (!t) {
      KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL,
                          "emv continue - icc failed: couldn't read TLV tag");
      return false;
    }
    // DFEE25 and DFEE26 are dropped here even when empty, unlike in start_chip, and masked or
    // encrypted tags again stay out of the plain list.
    if (tag_is(*t, "dfee25") || tag_is(*t, "dfee26") || t->masked || t->encrypted) continue;
    if (tag_is(*t, "99") && t->value.empty()) continue;
    if (tag_is(*t, "5f2d") && !t->value.empty()) update_language(dev, t->value);
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "emv continue - tag: %s %s %s", loggable(*t).c_str(), "", "");
    text += t->text;
  }
  set_icc(dev, text);
  // Going online leaves the payment open, so the caller is told to ask the host and then complete
  // it.
  if (code == 0x0004) {
    result_put(dev, "needcomplete", "yes");
    result_put(dev, "goonline", "yes");
  } else {
    K_store_remove(dev->state, emv_key);
  }
  return true;
}

bool KD_idtech_process_complete_payment_result(KD_dev_t* dev, K_parser_t* reply,
                                               uint64_t emv_key) noexcept {
  if (dev == nullptr) return false;
  uint16_t code = 0;
  if (reply == nullptr || !read_status(dev, reply, "complete", &code)) return false;
  // Codes 0 to 3 mean that the transaction ran to its end, approved or declined. Higher ones are
  // errors, and they return before `emv_key` is removed.
  if (code > 0x0003) {
    if (code == 0x0008) {
      KD_idtech_log_error(dev, KD_RESULT_TIMEOUT, "emv complete - timeout");
    } else if (code == 0x5025) {
      KD_idtech_log_error(dev, KD_RESULT_CARDREMOVED, "emv complete - card removed prematurely");
    } else {
      KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL,
                          "emv complete - unexpected error code 0x%02X: %s", code,
                          KD_nga_response_code_to_string(code));
    }
    return false;
  }
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "TXN RESULT: %s", KD_nga_response_code_to_string(code));
  // Removed before the tags are read: the transaction is over on the reader, even if the TLVs turn
  // out to be unreadable.
  K_store_remove(dev->state, emv_key);
  if (!spectrum(dev)) K_parser_skip(reply, 1);
  // Starts empty, unlike the continue step: the tags saved at the start are not added again.
  std::string text;
  while (K_parser_remaining(reply) > 0) {
    const std::optional<NgaTlv> t = KD_idtech_read_next_tlv_strdup(reply);
    if (!t) {
      KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL,
                          "emv complete - icc failed: couldn't read TLV tag");
      return false;
    }
    if (tag_is(*t, "dfee25") || tag_is(*t, "dfee26") || t->masked || t->encrypted) continue;
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "emv complete - tag: %s", loggable(*t).c_str());
    text += t->text;
  }
  set_icc(dev, text);
  // Checked last, so a declined payment still leaves its chip tags in the result beside the error.
  if (code == 0x0001 || code == 0x0003) {
    KD_idtech_log_error(dev, KD_RESULT_CARDDECLINE, "emv complete - transaction declined");
    return false;
  }
  return true;
}

}  // namespace kd::idtech
