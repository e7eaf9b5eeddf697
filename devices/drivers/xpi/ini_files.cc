// The XPI EMV configuration files.

#include "drivers/xpi/ini_files.h"

#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "kbase/buf.h"
#include "kbase/codec.hpp"
#include "kbase/ini.h"
#include "kbase/list.h"
#include "kdevices/kd_emv.h"
#include "kdevices/kd_load.h"
#include "ktlv/tlv.h"

namespace kd::xpi {
namespace {

// Turns the EMV load data in dev->load into the texts of configuration files, and cuts a text into
// upload messages. The capk_ini and emvconfig_ini functions walk the RIDs, fill an ini object
// through set and serialize it with written. As set drops empty values, a field that the load data
// lacks and that has no default leaves no line. AIDs that cannot be named or that repeat are
// reported in IniFile.errors while the rest is still written. For an upload, the caller passes
// upload_chunk the count of bytes already sent.
constexpr size_t kModLines = 8;
constexpr const char* kDefaultCountry = "0840";

struct IniFree {
  void operator()(K_ini_t* i) const { K_ini_destroy(i); }
};
using Ini = std::unique_ptr<K_ini_t, IniFree>;
struct ListFree {
  void operator()(K_str_list_t* l) const { K_str_list_destroy(l); }
};
using StrList = std::unique_ptr<K_str_list_t, ListFree>;

// Takes ownership of the raw list and frees it on return; the strings are copied first, and null
// entries are skipped.
std::vector<std::string> strings(K_str_list_t* raw) {
  StrList l(raw);
  std::vector<std::string> out;
  for (size_t i = 0; i < K_str_list_count(l.get()); ++i) {
    const char* s = K_str_list_get_nth(l.get(), i);
    if (s != nullptr) out.emplace_back(s);
  }
  return out;
}

// Sets section/key when the value is not empty.
void set(K_ini_t* ini, const std::string& section, const char* key, const std::string& value) {
  if (value.empty()) return;
  K_ini_set(ini, (section + "/" + key).c_str(), value.c_str());
}

std::string text_of(const char* v) { return v != nullptr ? v : ""; }

// Pads with zeros on the left: "840" at width 4 gives "0840". A longer value is kept whole, not
// cut, and an empty one gives the default.
std::string right_aligned(const std::string& v, size_t width, const char* dflt) {
  if (v.empty()) return dflt;
  return v.size() >= width ? v : std::string(width - v.size(), '0') + v;
}

// Case does not matter; an empty text or any word outside this list counts as false.
bool true_text(const std::string& v) {
  for (const char* t : {"yes", "y", "true", "on", "1"}) {
    if (equal_nocase(v, t)) return true;
  }
  return false;
}

// K_ini_write hands over a heap buffer, which is copied and freed here. A failed write gives an
// empty string.
std::string written(K_ini_t* ini) {
  size_t len = 0;
  char* text = K_ini_write(ini, "\r\n", &len);
  if (text == nullptr) return std::string();
  std::string out(text, len);
  std::free(text);
  return out;
}

// A whole percent in 2 hex digits.
std::string percent_hex(const char* text) {
  // encode_amount yields hundredths, so "25" becomes "2500", is divided back to 25 and printed as
  // "19". A fraction is dropped: "12.5" gives 12, hence "0C". Empty text gives "00".
  const std::string h = encode_amount(text, Encoding::kDecimal, 1);
  const uint64_t hundredths = std::strtoull(h.c_str(), nullptr, 10);
  char out[24];
  std::snprintf(out, sizeof out, "%02llX", static_cast<unsigned long long>(hundredths / 100));
  return out;
}

// Reads the fields of one AID, with null turned into an empty string. It keeps bare pointers, so
// load and aid must outlive it.
struct AidFields {
  const KD_load_t* load;
  const char* aid;
  bool cl;
  std::string get(KD_load_field_t f) const {
    return text_of(KD_load_get_emvfield(load, aid, f, cl));
  }
  // Asks for the contactless value whatever cl says; add_aid takes the three TAC fields this way
  // for contact files too.
  std::string get_cl(KD_load_field_t f) const {
    return text_of(KD_load_get_emvfield(load, aid, f, true));
  }
};

// Fills the section named scheme + ".AID". Keys common to both interfaces come first, then contact
// adds its own and returns, so that everything after that is contactless only.
void add_aid(KD_dev_t* dev, K_ini_t* ini, const std::string& scheme, const std::string& label,
             const char* aid, Iface iface) {
  const bool cl = iface == Iface::kContactless;
  const AidFields f{dev->load, aid, cl};
  const KD_icc_brand_t brand = KD_icc_brand(aid);
  const bool mc = brand == KD_ICC_BRAND_MASTERCARD;
  const bool jcb = brand == KD_ICC_BRAND_JCB;
  const std::string s = scheme + ".AID";
  set(ini, s, "CDAMode1", "01");
  set(ini, s, "RSThreshold",
      encode_amount(f.get(KD_LOAD_FIELD_THRESHOLD_VALUE_BIASED).c_str(), Encoding::kHex, 8));
  set(ini, s, "MaxTargetRS%", percent_hex(f.get(KD_LOAD_FIELD_MAX_PERCENT_BIASED).c_str()));
  set(ini, s, "TargetRS%", percent_hex(f.get(KD_LOAD_FIELD_TARGET_PERCENT_RANDOM).c_str()));
  set(ini, s, "TACDefault1", f.get_cl(KD_LOAD_FIELD_TAC_DEFAULT));
  set(ini, s, "TACDenial1", f.get_cl(KD_LOAD_FIELD_TAC_DENY));
  set(ini, s, "TACOnline1", f.get_cl(KD_LOAD_FIELD_TAC_ONLINE));
  set(ini, s, "DefaultTDOL", f.get(KD_LOAD_FIELD_DEFAULT_TDOL));
  set(ini, s, "DefaultDDOL", f.get(KD_LOAD_FIELD_DEFAULT_DDOL));
  set(ini, s, "CountryCode", right_aligned(f.get(KD_LOAD_FIELD_COUNTRYCODE), 4, kDefaultCountry));
  // Kept in a variable because the MasterCard block below cuts single bytes out of it.
  const std::string caps = f.get(KD_LOAD_FIELD_TERMCAPS);
  set(ini, s, "TermCapabilities", caps);
  set(ini, s, "AddTermCapabilities", f.get(KD_LOAD_FIELD_ADDLTERMCAPS));
  // JCB sections get no TerminalType at all; for other brands a missing value becomes "2".
  if (!jcb) {
    const std::string t = f.get(KD_LOAD_FIELD_TERMTYPE);
    set(ini, s, "TerminalType", t.empty() ? "2" : t);
  }
  set(ini, s, "FallbackHandling", "00");
  if (!cl) {
    set(ini, s, "CheckInconsTRACK2PAN", "1");
    set(ini, s, "QuickChip", "1");
  }
  set(ini, s, "SupportedTech", "01");
  set(ini, s, "SupportedAID1", aid);
  set(ini, s, "AppName1", label);
  set(ini, s, "PartialNameAllowed1", true_text(f.get(KD_LOAD_FIELD_PARTIAL_MATCHING)) ? "1" : "0");
  const std::string bypass = true_text(f.get(KD_LOAD_FIELD_PINBYPASS_ALLOWED)) ? "1" : "0";
  set(ini, s, "OnlinePINBypass1", bypass);
  // The contact floor limit is hexadecimal, unlike the contactless one: "50.00" is 5000 hundredths
  // and is written as "00001388".
  if (!cl) {
    set(ini, s, "FloorLimit1",
        encode_amount(f.get(KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT).c_str(), Encoding::kHex, 8));
    set(ini, s, "OfflinePINBypass1", bypass);
    set(ini, s, "ForceRiskManagement1", "1");
    set(ini, s, "TermAVN1", f.get(KD_LOAD_FIELD_AID_VERSION));
    if (!mc) set(ini, s, "AppVersionNumbers1", f.get(KD_LOAD_FIELD_AID_VERSION));
    return;
  }
  // Contactless limits are 12 decimal digits of hundredths, so "50.00" becomes "000000005000". A
  // missing limit comes out as twelve zeros, not as an absent key.
  auto dec12 = [&](KD_load_field_t field) {
    return encode_amount(f.get(field).c_str(), Encoding::kDecimal, 12);
  };
  set(ini, s, "FloorLimit1", dec12(KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT));
  set(ini, s, "CVMLimit1", dec12(KD_LOAD_FIELD_NOCVM_LIMIT));
  set(ini, s, "TranLimit1", dec12(KD_LOAD_FIELD_CTLS_FLOOR_LIMIT));
  // TTQ1 is written only when the generator succeeds with exactly 4 bytes, which make 8 hex
  // digits. The buffer is released either way.
  K_buf_t* ttq = K_buf_create(8);
  if (KD_icc_gen_9F66(dev, aid, ttq) && K_buf_len(ttq) == 4) {
    set(ini, s, "TTQ1", k::hex_encode(std::span(K_buf_data(ttq), K_buf_len(ttq)), true));
  }
  K_buf_destroy(ttq);
  // The capabilities are hex text, two characters a byte: from "E0B8C8" the first key takes "E0"
  // and the second "C8". The length test matters because substr throws when its start lies past
  // the end.
  if (mc) {
    set(ini, s, "CardInputCap1", caps.substr(0, 2));
    set(ini, s, "SecurityCapability1", caps.size() >= 6 ? caps.substr(4, 2) : "");
    char above[8] = "";
    char below[8] = "";
    // Only the second byte of each value is used, characters 2 and 3. A true return has to mean at
    // least two characters in each buffer, or substr would throw.
    if (KD_icc_gen_mc_termcaps_above_below(dev, aid, above, sizeof above, below, sizeof below)) {
      set(ini, s, "ChipCVMAboveLimit1", std::string(above).substr(2, 2));
      set(ini, s, "ChipCVMBelowLimit1", std::string(below).substr(2, 2));
    }
    set(ini, s, "MagStripeCVMAboveLimit1", "00");
    set(ini, s, "MagStripeCVMBelowLimit1", "00");
    const char* dflt = nullptr;
    // The helper names the load field to read and may supply a default; a value in the load data
    // wins over that default.
    const uint32_t field = KD_icc_get_nodcvm_cless_limit(dev, aid, &dflt);
    std::string limit = f.get(static_cast<KD_load_field_t>(field));
    if (limit.empty() && dflt != nullptr) limit = dflt;
    set(ini, s, "TransLimitNoOnDeviceCVM1", encode_amount(limit.c_str(), Encoding::kDecimal, 12));
    set(ini, s, "TransLimitOnDeviceCVM1", "000009999999");
    // Starts empty, so that set writes no KernelConfig1 if the generator leaves it untouched.
    char config[64] = "";
    KD_icc_gen_mc_kernel_config(dev, aid, config, sizeof config);
    set(ini, s, "KernelConfig1", config);
  }
  if (jcb) set(ini, s, "CombinationOptions1", "7B00");
}

}  // namespace

// Converts a decimal amount to hundredths, zero-padded to at least `digits`. "12.34" becomes 1234,
// written "000000001234" in 12 decimal digits or "000004D2" in 8 hex digits. Null, negative, zero
// or partly numeric text such as "12abc" counts as 0, and so does 1e15 or more, which keeps the
// product well inside 64 bits. Adding 0.5 rounds to the nearest hundredth, since binary fractions
// may fall just short.
std::string encode_amount(const char* text, Encoding enc, size_t digits) {
  uint64_t hundredths = 0;
  if (text != nullptr && text[0] != '-') {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end != text && *end == '\0' && v > 0 && v < 1e15) {
      hundredths = static_cast<uint64_t>(v * 100 + 0.5);
    }
  }
  char out[40];
  std::snprintf(out, sizeof out, enc == Encoding::kHex ? "%0*llX" : "%0*llu",
                static_cast<int>(digits), static_cast<unsigned long long>(hundredths));
  return out;
}

// The name becomes part of section names as well as the label. An unknown brand gives an empty
// string, which emvconfig_ini reports as an error.
std::string brand_name(const char* aid) {
  switch (KD_icc_brand(aid)) {
    case KD_ICC_BRAND_VISA:
      return "Visa";
    case KD_ICC_BRAND_MASTERCARD:
      return KD_icc_mc_is_maestro(aid) ? "Maestro" : "MasterCard";
    case KD_ICC_BRAND_AMEX:
      return "Amex";
    case KD_ICC_BRAND_DISCOVER:
      return "Discover";
    case KD_ICC_BRAND_UNIONPAY:
      return "UnionPay";
    case KD_ICC_BRAND_JCB:
      return "JCB";
    case KD_ICC_BRAND_INTERAC:
      return "Interac";
    case KD_ICC_BRAND_A000000620:
      return "DNA";
    default:
      return std::string();
  }
}

// Always gives eight pieces, the last taking the remainder: 500 characters make seven of 62 and
// one of 66. Below eight characters the first seven are empty and the last holds everything.
std::vector<std::string> modulus_lines(std::string_view modulus) {
  const size_t each = modulus.size() / kModLines;
  std::vector<std::string> lines;
  for (size_t i = 0; i < kModLines; ++i) {
    const size_t at = i * each;
    lines.emplace_back(modulus.substr(at, i + 1 == kModLines ? std::string_view::npos : each));
  }
  return lines;
}

IniFile capk_ini(KD_dev_t* dev, Iface iface) {
  IniFile out;
  Ini ini(K_ini_create(nullptr));
  const KD_load_t* load = dev->load;
  const unsigned want =
      iface == Iface::kContact ? KD_LOAD_IFACE_CONTACT : KD_LOAD_IFACE_CONTACTLESS;
  size_t n = 0;
  for (const std::string& rid : strings(KD_load_capks_rids(load))) {
    // Keys are left out for a RID that has no AID on the wanted interface.
    if (strings(KD_load_get_aids(load, rid.c_str(), want)).empty()) continue;
    for (const std::string& idx : strings(KD_loaddata_capk_key_indexes(load, rid.c_str()))) {
      char key[32];
      // The counter runs on across RIDs, so the CAPK numbers have no gaps or repeats.
      std::snprintf(key, sizeof key, "CAPK%zu", ++n);
      set(ini.get(), "CAPUBLICKEYS", key, rid + "." + idx);
      const std::string mod = text_of(KD_load_capk_modulus(load, rid.c_str(), idx.c_str()));
      // The key's sections are named RID plus index without the dot used in the CAPUBLICKEYS list.
      // ModulusLen counts bytes, so 256 hex digits give 128, and an odd digit count is rounded up.
      const std::string data = rid + idx + ".Data";
      set(ini.get(), data, "ModulusLen", std::to_string((mod.size() + 1) / 2));
      set(ini.get(), data, "Exponent",
          text_of(KD_load_capk_exponent(load, rid.c_str(), idx.c_str())));
      set(ini.get(), data, "Hash", text_of(KD_load_capk_checksum(load, rid.c_str(), idx.c_str())));
      const std::vector<std::string> lines = modulus_lines(mod);
      for (size_t i = 0; i < lines.size(); ++i) {
        set(ini.get(), rid + idx + ".Modulus", ("Mod" + std::to_string(i + 1)).c_str(), lines[i]);
      }
    }
  }
  out.text = written(ini.get());
  return out;
}

// Writes the TERMINAL section first, then one scheme entry and one section for each accepted AID
// of the interface.
IniFile emvconfig_ini(KD_dev_t* dev, Iface iface) {
  IniFile out;
  Ini ini(K_ini_create(nullptr));
  const KD_load_t* load = dev->load;
  const bool cl = iface == Iface::kContactless;
  auto global = [&](KD_load_field_t f) { return text_of(KD_load_get_emvfield(load, "", f, cl)); };
  const std::string t = global(KD_LOAD_FIELD_TERMTYPE);
  set(ini.get(), "TERMINAL", "TerminalType", t.empty() ? "2" : t);
  if (!cl) {
    set(ini.get(), "TERMINAL", "TerminalID", "00000000");
    set(ini.get(), "TERMINAL", "Capabilities", global(KD_LOAD_FIELD_TERMCAPS));
    set(ini.get(), "TERMINAL", "AdditionalCapabilities", global(KD_LOAD_FIELD_ADDLTERMCAPS));
  }
  set(ini.get(), "TERMINAL", "CountryCode",
      right_aligned(global(KD_LOAD_FIELD_COUNTRYCODE), 4, kDefaultCountry));
  set(ini.get(), "TERMINAL", "CurrencyCode",
      right_aligned(global(KD_LOAD_FIELD_CURRENCYCODE), 4, kDefaultCountry));
  set(ini.get(), "TERMINAL", "CurrencyExponent",
      right_aligned(global(KD_LOAD_FIELD_CURRENCYEXP), 2, "02"));
  const char* kind = cl ? "contactless" : "contact";
  const unsigned want = cl ? KD_LOAD_IFACE_CONTACTLESS : KD_LOAD_IFACE_CONTACT;
  int s = 0;
  for (const std::string& rid : strings(KD_load_get_rids(load))) {
    for (const std::string& aid : strings(KD_load_get_aids(load, rid.c_str(), want))) {
      const std::string label = brand_name(aid.c_str());
      // Without a name there is no scheme to write, so the AID is recorded as an error and the
      // loop goes on with the next.
      if (label.empty()) {
        out.errors.push_back("XPI Load Error: blank scheme name for " + std::string(kind) +
                             " AID " + aid);
        continue;
      }
      const std::string scheme = label + aid;
      // A second pass over the same section would overwrite its keys. The test works because
      // add_aid writes at least CDAMode1, so that an AID already handled has its section. The
      // scheme number is raised only after both checks, which keeps the Scheme keys consecutive.
      if (K_ini_has_section(ini.get(), (scheme + ".AID").c_str())) {
        out.errors.push_back("XPI Load Error: duplicate scheme name " + scheme + " for " + kind +
                             " AID " + aid);
        continue;
      }
      set(ini.get(), "SUPPORTEDSCHEMES", ("Scheme" + std::to_string(++s)).c_str(), scheme);
      add_aid(dev, ini.get(), scheme, label, aid.c_str(), iface);
    }
  }
  out.text = written(ini.get());
  return out;
}

// The content is fixed: neither the device nor its load data plays a part, and errors stays empty.
IniFile preferred_aids_ini() {
  Ini ini(K_ini_create(nullptr));
  set(ini.get(), "MerchantSelection", "ModifyAIDList", "ON");
  set(ini.get(), "PreferredAIDs", "PAID1", "A0000000980840");
  set(ini.get(), "PreferredAIDs", "PAID2", "A0000000042203");
  set(ini.get(), "PreferredAIDs", "PAID3", "A0000001524010");
  set(ini.get(), "PreferredAIDs", "PAID4", "A0000006200620");
  return IniFile{written(ini.get()), {}};
}

// Builds one upload message from the text at offset `sent`. If kUploadChunk were 1000, a text of
// 2500 bytes would go out at offsets 0, 1000 and 2000, the last with 500 bytes. An empty result
// means that nothing is left, but also that building failed, so a caller has to compare `sent`
// with the size to tell them apart.
std::string upload_chunk(std::string_view name, std::string_view text, size_t sent) {
  if (sent >= text.size()) return std::string();
  const size_t n = std::min(kUploadChunk, text.size() - sent);
  const bool last = sent + n == text.size();
  K_buf_t* b = K_buf_create(n + 64);
  auto be32 = [](size_t v) {
    // Big-endian whatever the host's byte order: 1000 becomes 00 00 03 E8.
    const uint8_t out[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return std::string(reinterpret_cast<const char*>(out), 4);
  };
  const std::string chunk_len = be32(n);
  const std::string total = be32(text.size());
  // The && chain stops at the first tag that cannot be added, and ok then keeps a partial message
  // from being returned. DFE002 tells the first chunk (1) from later ones (2).
  bool ok = K_tlv_add(b, "DFE001", name.data(), name.size()) &&
            K_tlv_add_byte(b, "DFE002", sent == 0 ? 0x01 : 0x02) &&
            K_tlv_add(b, "DFE004", chunk_len.data(), 4) &&
            K_tlv_add(b, "DFE005", total.data(), 4) &&
            K_tlv_add(b, "DFE006", text.data() + sent, n);
  // Only the final chunk carries the digest, a SHA-1 over the whole text and not just this piece.
  // A text that fits in one chunk is first and last at once, so it has DFE002 as 1 and these
  // closing tags too.
  if (ok && last) {
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    ok = K_tlv_add(b, "DFE003", digest, sizeof digest) && K_tlv_add_byte(b, "DFE007", 0x01);
  }
  std::string out;
  // The message starts with its TLV length in two bytes, high byte first, so 0x0412 is sent as 04
  // 12. A longer body would not fit the prefix and gives an empty result.
  if (ok && K_buf_len(b) <= 0xFFFF) {
    out.push_back(static_cast<char>(K_buf_len(b) >> 8));
    out.push_back(static_cast<char>(K_buf_len(b) & 0xFF));
    out.append(reinterpret_cast<const char*>(K_buf_data(b)), K_buf_len(b));
  }
  K_buf_destroy(b);
  return out;
}

// Each byte of the id becomes two hex digits, so "12" is sent as "MLOADID=3132".
std::string loadid_data(std::string_view loadid) {
  return "MLOADID=" +
         k::hex_encode(std::span(reinterpret_cast<const uint8_t*>(loadid.data()), loadid.size()));
}

}  // namespace kd::xpi
