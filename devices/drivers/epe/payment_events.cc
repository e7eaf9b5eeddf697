// The EPE payment's pure parts: start variables, payment events, track text, completion tags.

#include "drivers/epe/payment_events.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "drivers/epe/profile.h"
#include "kbase/ascii.hpp"
#include "kdevices/kd_emv.h"
#include "kdevices/kd_enums.h"
#include "kdevices/kd_log.h"
#include "ktlv/tlv.h"

namespace kd::epe {
namespace {

// Decides the next step of a payment from the pairs and tags it is given, keeping no state between
// calls. start_variables builds the pairs that open a payment. start_event reads a reply: it
// checks the encryption fields first, then hands a swipe to swipe and manual entry to keyed, and
// treats other outcomes as EMV. For a card that went online, complete_tags turns the host's answer
// into tags and complete_event judges the reply that follows. One EventOutcome is moved through
// the helpers, and its next field tells the caller how to go on.
std::string_view get(const K_hash_dict_t* kvs, const char* key) {
  const char* v = kvs != nullptr ? K_hash_dict_get(const_cast<K_hash_dict_t*>(kvs), key) : nullptr;
  return v != nullptr ? std::string_view(v) : std::string_view();
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast is needed because tolower has no defined result for a negative char.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// A whole decimal number of `text` (an optional sign for `signed_ok`).
bool decimal(std::string_view text, long long* out, bool signed_ok = false) {
  // Eighteen digits always fit in a long long, so the loop needs no overflow check.
  if (text.empty() || text.size() > 18) return false;
  size_t i = 0;
  bool neg = false;
  if (signed_ok && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    i = 1;
    if (text.size() == 1) return false;
  }
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *out = neg ? -v : v;
  return true;
}

// Takes the outcome by value and changes only next, code and error, so whatever was already
// gathered goes back to the caller with the failure.
EventOutcome fail(EventOutcome o, int code, std::string text) {
  o.next = EventNext::kFail;
  o.code = code;
  o.error = std::move(text);
  return o;
}

bool in_group(std::string_view status, const char* const (&group)[4]) {
  for (const char* s : group) {
    if (status == s) return true;
  }
  return false;
}

// The three sets share no code, so the order in which they are tested does not matter.
constexpr const char* kOnline[4] = {"130", "134", "138", "142"};
constexpr const char* kApproved[4] = {"129", "133", "137", "141"};
constexpr const char* kDeclined[4] = {"128", "132", "136", "140"};

// The hex TLV of `tags`; empty when the set is empty or cannot be written.
std::string tlv_hex(const K_hash_dict_t* tags) {
  if (tags == nullptr) return {};
  char err[128] = "";
  char* hex = K_tlv_output_tlv(0, tags, err, sizeof err);
  if (hex == nullptr) return {};
  std::string out(hex);
  std::free(hex);
  return out;
}

// The "E2EEncryptionStatus" rule: true to go on.
bool encryption_status(const K_hash_dict_t* kvs, EventOutcome* o) {
  std::string_view s = get(kvs, "E2EEncryptionStatus");
  if (s.empty()) return true;
  // The prefix is optional and matched in either case: "TA12" and "12" both read as 12. With
  // nothing after it the code is unrecognized.
  if (s.size() >= 2 && iequals(s.substr(0, 2), "TA")) s.remove_prefix(2);
  long long n = 0;
  if (!decimal(s, &n)) {
    *o = fail(std::move(*o), KD_RESULT_GENERICFAIL,
              "Unrecognized encryption status code: " + std::string(s));
    return false;
  }
  // Indexed by n - 10, so 12 gives the third text; the range test below must match the number of
  // entries.
  static const char* const kTexts[] = {
      "Device encryption failed (generic)",
      "Device encryption failed (form is not properly signed)",
      "Device encryption failed (encryption key not found)",
      "Device encryption failed (encryption key invalid, might be wrong type)",
      "Device encryption failed (activation file missing)",
      "Device encryption failed (activation file expired)",
      "Device encryption failed (not found in whitelist)",
      "Device encryption failed (WHITELIST.XML invalid or not present)",
      "Device encryption failed (encryption scheme not supported)",
  };
  if (n == 0) return true;
  if (n == 2) {
    o->logs.emplace_back(KD_LOGLEVEL_WARN, "Invalid PAN checksum, sending PAN unencrypted");
    return true;
  }
  if (n == 3) {
    o->logs.emplace_back(KD_LOGLEVEL_INFO, "PAN matches whitelist, sending PAN unencrypted");
    return true;
  }
  if (n >= 10 && n <= 18) {
    *o = fail(std::move(*o), KD_RESULT_DEVICE_ERROR, kTexts[n - 10]);
  } else {
    *o = fail(std::move(*o), KD_RESULT_DEVICE_ERROR,
              "Device encryption failed (unknown status code: " + std::to_string(n) + ")");
  }
  return false;
}

// The "E2EEncType" rule: true to go on, *encrypted set for Veilstrand DUKPT.
bool data_encryption(const K_hash_dict_t* kvs, EventOutcome* o, bool* encrypted) {
  *encrypted = false;
  const std::string_view t = get(kvs, "E2EEncType");
  long long n = 0;
  // An absent type stays 0, no encryption, while an unreadable one becomes -1 and ends as unknown.
  if (!t.empty() && !decimal(t, &n, true)) n = -1;
  const char* unsupported = nullptr;
  switch (n) {
    case 0:
      return true;
    case 4: {
      // The key serial number is needed to derive the key for decryption, so encrypted data
      // without it is refused.
      const std::string_view ksn = get(kvs, "DUKPTP2P.KSN");
      if (ksn.empty()) {
        *o = fail(std::move(*o), KD_RESULT_DEVICE_ERROR,
                  "Veilstrand data encryption error: DUKPT KSN missing");
        return false;
      }
      o->result.emplace_back("e_id", "Veilstrand|" + std::string(ksn));
      *encrypted = true;
      return true;
    }
    case 2:
      unsupported = "TransArmor";
      break;
    case 3:
      unsupported = "Voltage";
      break;
    case 8:
      unsupported = "TransArmor DUKPT";
      break;
    case 10:
      unsupported = "Vantiv";
      break;
    default:
      break;
  }
  if (unsupported != nullptr) {
    *o = fail(std::move(*o), KD_RESULT_DEVICE_ERROR,
              std::string("Unsupported data encryption type: ") + unsupported);
  } else {
    char text[96];
    std::snprintf(text, sizeof text, "Unknown data encryption type: E2EEncType = %d",
                  static_cast<int>(n));
    *o = fail(std::move(*o), KD_RESULT_DEVICE_ERROR, text);
  }
  return false;
}

EventOutcome swipe(const K_hash_dict_t* kvs, bool encrypted, EventOutcome o) {
  o.clear_active = true;
  if (get(kvs, "swipestatus") != "1") return fail(std::move(o), KD_RESULT_BADREAD, "bad MSR swipe");
  std::string track;
  // Each call appends one track or nothing, so an empty result means that neither field held a
  // usable track.
  add_trackdata(&track, get(kvs, "Track1Data"), encrypted, '%', '^', '?');
  add_trackdata(&track, get(kvs, "Track2Data"), encrypted, ';', '=', '?');
  if (track.empty()) {
    return fail(
        std::move(o), KD_RESULT_BADREAD,
        std::string("response contained no") + (encrypted ? " masked" : "") + " track data");
  }
  if (!encrypted) {
    o.result.emplace_back("trackdata", track);
    o.next = EventNext::kDone;
    return o;
  }
  const std::string_view e1 = get(kvs, "encTrack1Data");
  const std::string_view e2 = get(kvs, "encTrack2Data");
  // One encrypted track is enough. The parts are joined with a bar: the masked tracks, then the
  // encrypted ones that are present.
  if (e1.empty() && e2.empty()) {
    return fail(std::move(o), KD_RESULT_BADREAD, "response contained no encrypted track data");
  }
  if (!e1.empty()) track += "|" + std::string(e1);
  if (!e2.empty()) track += "|" + std::string(e2);
  o.result.emplace_back("e_trackdata", track);
  o.next = EventNext::kDone;
  return o;
}

// After a keyed item: the next one the verify bits ask for, from `after` on.
EventOutcome keyed_next(EventOutcome o, uint64_t verify, EventNext after) {
  // The comparisons rely on EventNext listing kExpdate, kCvv and kZip in that order. With only the
  // CVV and ZIP bits set, manual entry leads to kCvv, and the CVV step then to kZip.
  if (after <= EventNext::kExpdate && (verify & KD_KEYEDVERIFY_EXP)) {
    o.next = EventNext::kExpdate;
  } else if (after <= EventNext::kCvv && (verify & KD_KEYEDVERIFY_CVV)) {
    o.next = EventNext::kCvv;
  } else if (verify & KD_KEYEDVERIFY_ZIP) {
    o.next = EventNext::kZip;
  } else {
    o.clear_active = true;
    o.next = EventNext::kDone;
  }
  return o;
}

EventOutcome keyed(const K_hash_dict_t* kvs, bool encrypted, std::string_view step,
                   const EventContext& ctx, EventOutcome o) {
  constexpr int kErr = KD_RESULT_DEVICE_ERROR;
  if (iequals(step, "ManualEntry")) {
    const std::string_view account = get(kvs, encrypted ? "encAccountNumber" : "cnum");
    if (account.empty())
      return fail(std::move(o), kErr, "keyed entry failed, account number missing");
    if (!encrypted) {
      o.result.emplace_back("account", account);
    } else {
      const std::string_view masked = get(kvs, "maskAccountNumber");
      if (masked.empty())
        return fail(std::move(o), kErr, "keyed entry failed, masked account number missing");
      o.result.emplace_back("e_datafield", account);
      o.result.emplace_back("e_datafieldmasked", masked);
      o.result.emplace_back("e_datafieldfmt", "accountcvv2split");
    }
    return keyed_next(std::move(o), ctx.keyed_verify, EventNext::kExpdate);
  }
  if (iequals(step, "ExpDate")) {
    const std::string_view e = get(kvs, "expd");
    if (e.empty())
      return fail(std::move(o), kErr, "keyed entry failed, expdate requested but missing");
    if (e.size() != 4) return fail(std::move(o), kErr, "keyed entry failed, invalid expdate");
    // The two halves are swapped: "1227" becomes "2712".
    o.result.emplace_back("expdate", std::string(e.substr(2, 2)) + std::string(e.substr(0, 2)));
    return keyed_next(std::move(o), ctx.keyed_verify, EventNext::kCvv);
  }
  if (iequals(step, "CVV")) {
    const std::string_view c = get(kvs, encrypted ? "encCVV" : "CVV");
    if (c.empty()) return fail(std::move(o), kErr, "keyed entry failed, CVV requested but missing");
    if (!encrypted) {
      o.result.emplace_back("cv", c);
    } else {
      o.result.emplace_back("e_datafield", ctx.e_datafield + "|" + std::string(c));
    }
    return keyed_next(std::move(o), ctx.keyed_verify, EventNext::kZip);
  }
  o.next = EventNext::kPoll;
  return o;
}

}  // namespace

Pairs start_variables(const StartInputs& in) {
  Pairs v;
  uint64_t amount = in.amount;
  if (in.has_amount && !in.quick_remove) {
    v.emplace_back("DisplayTrans", "1");
    v.emplace_back("Emv.Tag.EQ16", "00");
  } else {
    v.emplace_back("Emv.Tag.EQ16", "01");
    // A placeholder stands in when the amount is missing or zero, and it is not displayed. A real
    // amount with quick_remove is sent without a DisplayTrans entry.
    if (!in.has_amount || in.amount == 0) {
      amount = in.placeholder;
      v.emplace_back("DisplayTrans", "0");
    }
  }
  if (in.trantype == KD_TRANTYPE_VERIFICATION || in.trantype == KD_TRANTYPE_BALANCE_INQUIRY) {
    // Overrides the placeholder as well: these two types carry no amount.
    amount = 0;
  }
  char digits[24];
  // Twelve digits, zero-padded: 1050 becomes "000000001050". The buffer holds even the 20 digits
  // of the largest 64-bit value.
  std::snprintf(digits, sizeof digits, "%012llu", static_cast<unsigned long long>(amount));
  v.emplace_back("Emv.Tag.9F02", digits);
  // The title is left out only when type 0 was given explicitly; with no type it is sent.
  if (!(in.has_trantype && in.trantype == 0)) v.emplace_back("form.Title", in.title);
  const char* tc = "00";
  switch (in.trantype) {
    case 2:
    case 6:
    case 7:
    case 8:
    case 9:
      tc = "20";
      break;
    case 4:
      tc = "30";
      break;
    default:
      break;
  }
  v.emplace_back("Emv.Tag.9C", tc);
  v.emplace_back("Emv.Tag.9A", in.date);
  v.emplace_back("Emv.Tag.9F21", in.time);
  // Types 3 and 4 also set the bit of value 2, giving "8222" in place of "8220".
  const unsigned eq07 = 0x8220u | (in.trantype == 3 || in.trantype == 4 ? 2u : 0u);
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04X", eq07);
  v.emplace_back("Emv.Tag.EQ07", hex);
  v.emplace_back("Emv.Tag.EQ39", "01");
  if (in.pin_key_loaded) {
    v.emplace_back("EncType", "D");
    v.emplace_back("dindex", "1");
  }
  v.emplace_back("Emv.AppName", "pinpad");
  v.emplace_back("Emv.SuppressOutcome", "1");
  // No timeout or a negative one means 150 seconds. Zero is replaced by a very long time rather
  // than sent as zero, and the rounding turns 1500 ms into 2 seconds.
  int64_t ms = in.has_timeout && in.timeout_ms >= 0 ? in.timeout_ms : 150000;
  if (in.has_timeout && in.timeout_ms == 0) ms = 99999999;
  v.emplace_back("PEFormTimeout", std::to_string((ms + 500) / 1000));
  v.emplace_back("LanguageCode",
                 in.language.empty() || in.language == "unknown" ? "en" : in.language);
  // Manual entry stops here, so none of the reader switches below are sent.
  if (in.keyed) {
    v.emplace_back("ManualEntry.Enabled", "1");
    return v;
  }
  const auto bit = [&](uint64_t b) { return (in.interfaces & b) ? "1" : "0"; };
  v.emplace_back("MSR.Enabled", bit(KD_INTERFACE_MSR));
  v.emplace_back("Emv.CT.Enabled", bit(KD_INTERFACE_CONTACT));
  v.emplace_back("SmartTap.Enabled", "0");
  v.emplace_back("ApplePay.Enabled", "0");
  v.emplace_back("Emv.CL.Enabled", bit(KD_INTERFACE_CONTACTLESS));
  v.emplace_back("Emv.LegacyMSD", "0");
  return v;
}

void add_trackdata(std::string* out, std::string_view data, bool mask, char start, char separator,
                   char end) {
  // Fewer than three characters cannot hold a start mark, data and an end mark, so nothing is
  // added.
  if (data.size() < 3) return;
  std::string t;
  if (start != 0 && data[0] != start) t += start;
  if (!mask) {
    // Track 2 from a tag uses the hex digit D as separator; it comes out as the usual '='.
    if (separator == 'D') {
      const size_t d = data.find('D');
      t += data.substr(0, d);
      if (d != std::string_view::npos) t += "=" + std::string(data.substr(d + 1));
    } else {
      t += data;
    }
  } else {
    size_t i = 0;
    while (i < data.size() && (data[i] < '0' || data[i] > '9')) t += data[i++];
    if (i < data.size()) {
      size_t sep = data.find(separator, i);
      if (sep == std::string_view::npos) sep = data.size();
      const std::string_view pan = data.substr(i, sep - i);
      // The first six and last four digits stay and the length is kept: 4111111111111111 becomes
      // 411111******1111. With ten or fewer nothing lies between the two parts.
      if (pan.size() > 10) {
        t += pan.substr(0, 6);
        t.append(pan.size() - 10, '*');
        t += pan.substr(pan.size() - 4);
      } else {
        t += pan;
      }
      if (sep < data.size()) {
        t += separator == 'D' ? '=' : separator;
        t += data.substr(sep + 1);
      }
    }
  }
  if (end != 0 && (t.empty() || t.back() != end)) t += end;
  *out += t;
}

const char* status_message(std::string_view status, std::string_view step, bool pin_key_loaded,
                           int* code) {
  KD_result_t r = KD_RESULT_GENERICFAIL;
  const char* text = stat_to_msg(status, step, pin_key_loaded, &r);
  if (code != nullptr) *code = r;
  return text;
}

EventOutcome start_event(const K_hash_dict_t* kvs, K_hash_dict_t* tags, const EventContext& ctx) {
  EventOutcome o;
  const std::string_view status = get(kvs, "Emv.Status");
  std::string_view step = get(kvs, "Payment.Step");
  // Emv.Step is used only when the Payment.Step key is absent; a key with an empty value counts as
  // no step.
  if (K_hash_dict_get(const_cast<K_hash_dict_t*>(kvs), "Payment.Step") == nullptr) {
    step = get(kvs, "Emv.Step");
  }
  o.step_seen = !step.empty();
  if (!encryption_status(kvs, &o)) return o;
  bool encrypted = false;
  if (!data_encryption(kvs, &o, &encrypted)) return o;
  // Tested before the status, so a swipe is handled whatever Emv.Status says.
  if (iequals(step, "MSR")) return swipe(kvs, encrypted, std::move(o));
  // Status 0 is no EMV outcome. Without manual entry the outcome goes back with just step_seen and
  // what the encryption checks added.
  if (status == "0") {
    if (!ctx.keyed) return o;
    return keyed(kvs, encrypted, step, ctx, std::move(o));
  }
  // An EMV outcome.
  const char* lang_hex = tags != nullptr ? K_tlv_tag_get_data_raw(tags, "5F2D") : nullptr;
  if (lang_hex != nullptr) {
    std::string text;
    // The tag data is hex text: 656E gives "en". Both digits of a pair are tested, so an odd
    // length ends the loop before a half pair.
    for (size_t i = 0; lang_hex[i] != '\0' && lang_hex[i + 1] != '\0' && text.size() < 2; i += 2) {
      const char pair[3] = {lang_hex[i], lang_hex[i + 1], 0};
      text += static_cast<char>(std::strtol(pair, nullptr, 16));
    }
    if (text.size() >= 2) o.language = text;
  }
  if (iequals(step, "CLMSD")) {
    return fail(std::move(o), KD_RESULT_UNSUPPORTEDCARD, "Contactless MSD not supported");
  }
  const bool cless = iequals(step, "CLEMV") || iequals(step, "MOBILE CLESS");
  if (tags != nullptr) {
    const char* aid = K_tlv_tag_get_data_raw(tags, "9F06");
    // The application id is looked for in three tags in turn; the first one present decides the
    // brand.
    if (aid == nullptr) aid = K_tlv_tag_get_data_raw(tags, "4F");
    if (aid == nullptr) aid = K_tlv_tag_get_data_raw(tags, "84");
    if (aid != nullptr && KD_icc_brand(aid) == KD_ICC_BRAND_MASTERCARD &&
        K_tlv_tag_get_data_raw(tags, "9F53") == nullptr) {
      const char letter[2] = {ctx.mc_9f53, 0};
      K_tlv_tag_insert_ascii(tags, "9F53", letter, nullptr, 0);
    }
    // An absent 9F03, the EMV other amount, is filled in as zero; one that is present stays.
    if (K_tlv_tag_get_data_raw(tags, "9F03") == nullptr) {
      K_tlv_tag_insert_binary(tags, "9F03", "000000000000", nullptr, 0);
    }
  }
  if (cless) {
    o.result.emplace_back("rfid", "yes");
    std::string cvm(get(kvs, "Emv.Tag.EQ26"));
    // A code 02 with no PIN block is treated as a bypassed PIN, so the 9F34 value below is built
    // from 00.
    if (cvm == "02" && get(kvs, "encryptedpin").empty()) {
      o.result.emplace_back("pinbypass", "yes");
      cvm = "00";
    }
    const char* cvmr = tags != nullptr ? K_tlv_tag_get_data_raw(tags, "9F34") : nullptr;
    // Only a missing result or 3F0000 is replaced; code 01, for example, gives 1E0300.
    if (tags != nullptr && (cvmr == nullptr || std::string_view(cvmr) == "3F0000")) {
      const char* v = cvm == "00"   ? "1F0302"
                      : cvm == "01" ? "1E0300"
                      : cvm == "02" ? "020300"
                      : cvm == "03" ? "040300"
                                    : "3F0000";
      K_tlv_tag_insert_binary(tags, "9F34", v, nullptr, 0);
    }
  }
  // An offline decline does not return at once: the PIN, track and tag steps below still add their
  // data, and this flag tells the track step that the outcome has already failed.
  bool failed = false;
  if (in_group(status, kOnline)) {
    o.logs.emplace_back(KD_LOGLEVEL_INFO, "GO ONLINE");
    // A contact card still awaits the completion step, so clear_active stays unset; a contactless
    // one is finished here.
    if (!cless) {
      o.result.emplace_back("needcomplete", "yes");
    } else {
      o.clear_active = true;
    }
    o.result.emplace_back("goonline", "yes");
    o.next = EventNext::kDone;
  } else if (in_group(status, kApproved)) {
    o.logs.emplace_back(KD_LOGLEVEL_INFO, "APPROVED OFFLINE");
    o.clear_active = true;
    o.next = ctx.keyed_verify & KD_KEYEDVERIFY_ZIP ? EventNext::kZip : EventNext::kRemove;
  } else if (in_group(status, kDeclined)) {
    o = fail(std::move(o), KD_RESULT_CARDDECLINE, "DECLINED OFFLINE");
    failed = true;
  } else {
    int code = KD_RESULT_GENERICFAIL;
    const char* text = status_message(status, step, ctx.pin_key_loaded, &code);
    // A success code has no place among the outcomes left here, so it is reported as a device
    // error instead of passing for an approval.
    if (code == KD_RESULT_SUCCESS) {
      return fail(std::move(o), KD_RESULT_DEVICE_ERROR,
                  std::string("improper EMV response in payment/start: ") + text);
    }
    return fail(std::move(o), code, text);
  }
  long long pinstatus = 0;
  const std::string_view ps = get(kvs, "pinstatus");
  // Unreadable text becomes 2, which falls through to the unknown error; an absent field stays 0,
  // meaning no online PIN.
  if (!ps.empty() && !decimal(ps, &pinstatus, true)) pinstatus = 2;
  if (pinstatus == 1) {
    const std::string_view pin = get(kvs, "encryptedpin");
    const std::string_view ksn = get(kvs, "ksn");
    if (pin.empty())
      return fail(std::move(o), KD_RESULT_DEVICE_ERROR, "online PIN: pin block missing");
    if (ksn.empty())
      return fail(std::move(o), KD_RESULT_DEVICE_ERROR, "online PIN: pin KSN missing");
    o.result.emplace_back("pin", pin);
    o.result.emplace_back("ksn", ksn);
  } else if (pinstatus == -1) {
    return fail(std::move(o), KD_RESULT_DEVICE_ERROR, "online PIN: encryption failed");
  } else if (pinstatus != 0) {
    return fail(std::move(o), KD_RESULT_DEVICE_ERROR, "online PIN: unknown error");
  }
  const std::string_view t57 = get(kvs, "Emv.Tag.57");
  if (encrypted && !t57.empty()) {
    std::string track;
    // Masks the track without start or end marks: 4111111111111111D2512 becomes
    // 411111******1111=2512.
    add_trackdata(&track, t57, true, 0, 'D', 0);
    const std::string_view enc = get(kvs, "Emv.Tag.Encrypted.57");
    if (tags != nullptr) {
      // These must go before tlv_hex runs at the end, so that icc carries neither tag once the
      // data is encrypted.
      K_tlv_tag_remove(tags, "57");
      K_tlv_tag_remove(tags, "5A");
    }
    if (enc.empty()) {
      if (!failed) {
        return fail(std::move(o), KD_RESULT_DEVICE_ERROR,
                    "encrypted track2 eq data is expected, but missing");
      }
    } else {
      o.result.emplace_back("e_trackdata", track + "|" + std::string(enc));
    }
  }
  o.icc = tlv_hex(tags);
  return o;
}

EventOutcome complete_event(const K_hash_dict_t* kvs, const K_hash_dict_t* tags,
                            bool pin_key_loaded) {
  EventOutcome o;
  const std::string_view status = get(kvs, "Emv.Status");
  if (status == "0") return o;
  o.clear_active = true;
  // Filled in before the branches so that declines and errors carry the tags too.
  o.icc = tlv_hex(tags);
  if (in_group(status, kDeclined)) return fail(std::move(o), KD_RESULT_CARDDECLINE, "DECLINED");
  if (in_group(status, kApproved)) {
    o.logs.emplace_back(KD_LOGLEVEL_INFO, "APPROVED");
    o.next = EventNext::kRemove;
    return o;
  }
  std::string_view step = get(kvs, "Payment.Step");
  // Unlike in start_event, an empty Payment.Step also falls back to Emv.Step.
  if (step.empty()) step = get(kvs, "Emv.Step");
  int code = KD_RESULT_GENERICFAIL;
  const char* text = status_message(status, step, pin_key_loaded, &code);
  if (code == KD_RESULT_SUCCESS) {
    return fail(std::move(o), KD_RESULT_DEVICE_ERROR,
                std::string("improper EMV response in payment/complete: ") + text);
  }
  return fail(std::move(o), code, text);
}

// Parses the host's tags and appends EQ11, the scripts as EQ12, then the remaining tags. A parse
// failure gives false with *error set and nothing appended; a failed script build is only logged.
bool complete_tags(std::string_view host_icc, bool no_host_response, Pairs* tags,
                   std::string* error, std::vector<std::string>* logs) {
  char err[160] = "";
  const std::string hex(host_icc);
  K_hash_dict_t* set = K_tlv_parse_tlv(hex.c_str(), err, sizeof err);
  if (set == nullptr) {
    *error = err;
    return false;
  }
  // "01" is the default, also when tag 8A is missing. A missing host response wins over 8A. The
  // codes compared are ASCII in hex: 3030 is "00", and 59 is a leading "Y".
  const char* eq11 = "01";
  const char* rc = K_tlv_tag_get_data_raw(set, "8A");
  if (no_host_response) {
    eq11 = "03";
  } else if (rc != nullptr) {
    const std::string_view r(rc);
    if (r == "3030" || r == "3130" || r == "3131" || r.substr(0, 2) == "59") eq11 = "00";
  }
  tags->emplace_back("EQ11", eq11);
  logs->push_back(std::string("  Emv.Tag.EQ11: ") + eq11);
  if (K_tlv_tag_get_data_raw(set, "71") != nullptr ||
      K_tlv_tag_get_data_raw(set, "72") != nullptr) {
    char* scripts = K_tlv_output_tlv_pattern(0, set, "71!|72!", err, sizeof err);
    if (scripts != nullptr) {
      tags->emplace_back("EQ12", scripts);
      logs->push_back(std::string("  Emv.Tag.EQ12: ") + scripts);
      std::free(scripts);
      // Removed so that the loop below does not send the scripts a second time; when the build
      // failed they stay and go out as ordinary tags.
      K_tlv_tag_remove(set, "71");
      K_tlv_tag_remove(set, "72");
    } else {
      logs->push_back(std::string("Error building EQ12: ") + err);
    }
  }
  size_t pos = 0;
  const char* k = nullptr;
  const char* v = nullptr;
  while (K_hash_dict_next(set, &pos, &k, &v)) tags->emplace_back(k, v);
  K_hash_dict_destroy(set);
  return true;
}

}  // namespace kd::epe
