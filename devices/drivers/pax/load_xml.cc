// The EMV configuration files of the load.

#include "drivers/pax/load_xml.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "drivers/pax/messages.h"
#include "drivers/pax/profile.h"
#include "kbase/buf.h"
#include "kbase/codec.h"
#include "kbase/list.h"
#include "kbase/money.h"
#include "kbase/xml.h"
#include "kdevices/kd_emv.h"
#include "kdevices/kd_load.h"

namespace kd::pax {
namespace {

// Turns a device's load record into three EMV configuration texts: CA public keys, contact AIDs
// with the terminal settings, and contactless settings per card brand. Each builder creates an XML
// document, adds elements top down through `fixed` for ready text and `Writer::field` for load
// values, then hands the document to `write`, which turns it into a string and destroys it.
// Elements come out in the order of the calls, so moving a call changes the file. The builders
// keep no state between calls.
constexpr unsigned kWriteFlags = K_XML_WRITE_INDENT | K_XML_WRITE_DECLARATION;

// How a load value is turned into element text: kText copies it, kFlag gives "1" or "0", and
// kCents turns a money text into whole hundredths.
enum class Kind { kText, kFlag, kCents };

// Adds the element even when `text` is null or empty, which leaves an empty element in the file.
// This is the difference from `Writer::field`, which leaves the whole element out.
void fixed(K_xml_node_t* parent, const char* name, const char* text) {
  K_xml_node_t* n = K_xml_node_add_element(parent, name);
  if (n != nullptr && text != nullptr && text[0] != '\0') K_xml_node_add_text(n, text);
}


// Reads load values for one AID on one interface. It only borrows `dev` and `aid`, so both must
// outlive it; the builders create it inside the loop that holds the AID list.
struct Writer {
  KD_dev_t* dev;
  const char* aid;  // "" for the global values
  bool cless;

  const char* value(KD_load_field_t f) const {
    return KD_load_get_emvfield(dev->load, aid, f, cless);
  }
  // The load value, else the default; left out when both are empty.
  void field(K_xml_node_t* parent, const char* name, KD_load_field_t f, Kind kind,
             const char* fallback = nullptr) const {
    const char* v = value(f);
    // The fallback goes through the same conversion below as a load value, so it must be written
    // in the load's form: for kCents that is a money text such as "50.00", which comes out as
    // "5000".
    if (v == nullptr || v[0] == '\0') v = fallback;
    if (v == nullptr || v[0] == '\0') return;
    std::string text = v;
    if (kind == Kind::kFlag) text = truthy(v) ? "1" : "0";
    // A money text that does not read gives "", so the element is then written empty: the check
    // for leaving it out has already passed.
    if (kind == Kind::kCents) text = cents_text(v);
    fixed(parent, name, text.c_str());
  }
};

// Takes over the document: after this call `doc` and its nodes are gone, so it must be a builder's
// last step. A failed write gives an empty string.
std::string write(K_xml_doc_t* doc) {
  size_t len = 0;
  char* text = K_xml_write(K_xml_doc_node(doc), kWriteFlags, &len);
  std::string out = text != nullptr ? std::string(text, len) : std::string();
  // The text is a separate allocation from the document and is released only after it has been
  // copied into `out`.
  free(text);
  K_xml_doc_destroy(doc);
  return out;
}

// Owns a string list for the length of a scope. A copy would destroy the same list twice, so the
// builders construct it in place and never pass it on.
struct StrList {
  K_str_list_t* l;
  ~StrList() { K_str_list_destroy(l); }
  size_t size() const { return K_str_list_count(l); }
  const char* operator[](size_t i) const { return K_str_list_get_nth(l, i); }
};

// The common debit test comes first, so an AID that passes both tests is "B" and not "C". Whatever
// passes neither is "A".
const char* aid_type(const char* aid) {
  if (KD_icc_is_us_common_debit_aid(aid)) return "B";
  return KD_icc_is_debit_aid(aid) ? "C" : "A";
}

// Byte `n` (1-based) of a hex text as "%02X"; "" when the text is too short.
std::string hex_byte(const char* hex, size_t n) {
  // Byte n needs n * 2 characters: byte 3 of "E0F8C8" needs all six and gives "C8", while byte 3
  // of "E0F8" gives "".
  if (hex == nullptr || std::string_view(hex).size() < n * 2) return {};
  char out[3] = {hex[n * 2 - 2], hex[n * 2 - 1], 0};
  char buf[3];
  // Reading the pair as a number and printing it again puts the digits in upper case, so "e0"
  // becomes "E0".
  std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(std::strtoul(out, nullptr, 16)));
  return buf;
}

// The hex of a generator's bytes.
template <class Gen>
std::string gen_hex(Gen gen) {
  // `gen` fills the buffer and returns true on success. The result stays empty when the buffer,
  // the generator or the encoding fails, and `fixed` then writes an empty element.
  K_buf_t* b = K_buf_create(8);
  std::string out;
  if (b != nullptr && gen(b)) {
    if (char* hex = K_hex_encode(K_buf_data(b), K_buf_len(b), true)) {
      out = hex;
      free(hex);
    }
  }
  K_buf_destroy(b);
  return out;
}

}  // namespace

std::string cents_text(std::string_view money) {
  int64_t cents = 0;
  // The copy gives the C function a terminated string, which a string_view does not promise.
  const std::string text(money);
  if (!K_money_to_cents(text.c_str(), &cents)) return {};
  return std::to_string(cents);
}

// Walks the RIDs of the load and, under each, its key indexes, and writes one CAPK element per
// pair.
std::string capk_xml(KD_dev_t* dev) {
  K_xml_doc_t* doc = K_xml_doc_create();
  K_xml_node_t* root = K_xml_node_add_element(K_xml_doc_node(doc), "EMVPARAM");
  K_xml_node_t* list = K_xml_node_add_element(root, "CAPKLIST");
  const StrList rids{KD_load_capks_rids(dev->load)};
  for (size_t i = 0; i < rids.size(); ++i) {
    const StrList keys{KD_loaddata_capk_key_indexes(dev->load, rids[i])};
    for (size_t k = 0; k < keys.size(); ++k) {
      const char* mod = KD_load_capk_modulus(dev->load, rids[i], keys[k]);
      const char* exp = KD_load_capk_exponent(dev->load, rids[i], keys[k]);
      const char* sum = KD_load_capk_checksum(dev->load, rids[i], keys[k]);
      // Null values become empty strings so that the lengths below can be taken; such a key is
      // still written, with length "0".
      const std::string m = mod != nullptr ? mod : "", e = exp != nullptr ? exp : "";
      K_xml_node_t* c = K_xml_node_add_element(list, "CAPK");
      fixed(c, "RID", rids[i]);
      fixed(c, "KeyID", keys[k]);
      fixed(c, "HashArithmeticIndex", "1");
      fixed(c, "RSAArithmeticIndex", "1");
      // The length counts bytes and the text is hex, two characters a byte: 256 characters give
      // "128". The exponent below works alike, so "010001" gives "3".
      fixed(c, "ModuleLength", std::to_string(m.size() / 2).c_str());
      fixed(c, "Module", m.c_str());
      fixed(c, "ExponentLength", std::to_string(e.size() / 2).c_str());
      fixed(c, "Exponent", e.c_str());
      fixed(c, "CheckSum", sum);
    }
  }
  return write(doc);
}

// Writes one AID element for each contact AID under each RID, then one TERMINALCONFIGURATION from
// the global values. Every `Writer` here has `cless` false, so the contactless values of the same
// AID are not read.
std::string contact_xml(KD_dev_t* dev) {
  K_xml_doc_t* doc = K_xml_doc_create();
  K_xml_node_t* root = K_xml_node_add_element(K_xml_doc_node(doc), "EMVPARAM");
  K_xml_node_t* list = K_xml_node_add_element(root, "AIDLIST");
  const StrList rids{KD_load_get_rids(dev->load)};
  for (size_t i = 0; i < rids.size(); ++i) {
    const StrList aids{KD_load_get_aids(dev->load, rids[i], KD_LOAD_IFACE_CONTACT)};
    for (size_t a = 0; a < aids.size(); ++a) {
      const Writer w{dev, aids[a], false};
      K_xml_node_t* n = K_xml_node_add_element(list, "AID");
      fixed(n, "ApplicationID", aids[a]);
      fixed(n, "IfUseLocalAIDName", "0");
      // The null text keeps this element and the next one in the file, but empty.
      fixed(n, "LocalAIDName", nullptr);
      fixed(n, "TerminalRiskManagementData", nullptr);
      w.field(n, "PartialAIDSelection", KD_LOAD_FIELD_PARTIAL_MATCHING, Kind::kFlag, "1");
      // There is no fallback here, so an AID without this value gets no such element. The same
      // holds for the other fields below that name no fallback.
      w.field(n, "TerminalAIDVersion", KD_LOAD_FIELD_AID_VERSION, Kind::kText);
      w.field(n, "TACDenial", KD_LOAD_FIELD_TAC_DENY, Kind::kText);
      w.field(n, "TACOnline", KD_LOAD_FIELD_TAC_ONLINE, Kind::kText);
      w.field(n, "TACDefault", KD_LOAD_FIELD_TAC_DEFAULT, Kind::kText);
      w.field(n, "FloorLimit", KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, Kind::kCents, "0");
      w.field(n, "Threshold", KD_LOAD_FIELD_THRESHOLD_VALUE_BIASED, Kind::kText, "0");
      w.field(n, "TargetPercentage", KD_LOAD_FIELD_TARGET_PERCENT_RANDOM, Kind::kText);
      w.field(n, "MaxTargetPercentage", KD_LOAD_FIELD_MAX_PERCENT_BIASED, Kind::kText);
      w.field(n, "TerminalDefaultTDOL", KD_LOAD_FIELD_DEFAULT_TDOL, Kind::kText);
      w.field(n, "TerminalDefaultDDOL", KD_LOAD_FIELD_DEFAULT_DDOL, Kind::kText);
      fixed(n, "AIDType", aid_type(aids[a]));
    }
  }
  // The empty AID selects the global values of the load rather than those of one application.
  const Writer g{dev, "", false};
  K_xml_node_t* t = K_xml_node_add_element(root, "TERMINALCONFIGURATION");
  g.field(t, "TerminalCountryCode", KD_LOAD_FIELD_COUNTRYCODE, Kind::kText, "840");
  g.field(t, "TerminalCurrencyCode", KD_LOAD_FIELD_CURRENCYCODE, Kind::kText, "840");
  // Read from the same field as TerminalCurrencyCode, so the two codes cannot differ. The two
  // exponents below share a field in the same way.
  g.field(t, "ReferenceCurrencyCode", KD_LOAD_FIELD_CURRENCYCODE, Kind::kText, "840");
  g.field(t, "TerminalCurrencyExponent", KD_LOAD_FIELD_CURRENCYEXP, Kind::kText, "2");
  g.field(t, "ReferenceCurrencyExponent", KD_LOAD_FIELD_CURRENCYEXP, Kind::kText, "2");
  // Type and capabilities are not written themselves here; they only choose the kernel
  // configuration. Null is replaced by "" before the call.
  const char* type = g.value(KD_LOAD_FIELD_TERMTYPE);
  const char* caps = g.value(KD_LOAD_FIELD_TERMCAPS);
  fixed(t, "DefaultEMVKernelConfiguration",
        default_kernel_config(type != nullptr ? type : "", caps != nullptr ? caps : ""));
  fixed(t, "AIDSelectionType", "M");
  fixed(t, "CreditAIDFilterRule", "B.AC");
  fixed(t, "DebitAIDFilterRule", "B.AC");
  return write(doc);
}

namespace {

enum class Brand { kPaypass, kPaywave, kExpresspay, kDpas, kJcb, kUnionpay };

// Ties a brand to its element name and the AIDs looked up for it. The order of rows in `kBrands`
// is the order of the brand elements in the file. `aids` does not own its array, which lives as
// long as the row only because the row is brace-initialised in place.
struct BrandRow {
  Brand brand;
  const char* element;
  std::initializer_list<const char*> aids;
};

// clang-format off
const BrandRow kBrands[] = {
  {Brand::kPaypass, "PAYPASSPARAM", {"A0000000041010", "A0000000042203", "A0000000043060"}},
  {Brand::kPaywave, "PAYWAVEPARAM",
   {"A0000000031010", "A0000000032010", "A0000000033010", "A0000000980840"}},
  {Brand::kExpresspay, "EXPRESSPAYPARAM", {"A00000002501"}},
  {Brand::kDpas, "DPASPARAM", {"A0000001523010", "A0000001524010", "A0000003241010"}},
  {Brand::kJcb, "JCBPARAM", {"A0000000651010"}},
  {Brand::kUnionpay, "UNIONPAYPARAM",
   {"A000000333010101", "A000000333010102", "A000000333010103", "A000000333010108"}},
};
// clang-format on

void tacs(const Writer& w, K_xml_node_t* n) {
  // The action codes have no fallback: one that the load does not give is left out of the file.
  w.field(n, "TACDenial", KD_LOAD_FIELD_TAC_DENY, Kind::kText);
  w.field(n, "TACOnline", KD_LOAD_FIELD_TAC_ONLINE, Kind::kText);
  w.field(n, "TACDefault", KD_LOAD_FIELD_TAC_DEFAULT, Kind::kText);
}

// Fills one contactless AID element: first the elements that the brands share, then those of the
// brand. `n` must be a fresh element, since nothing here replaces what it already holds.
void brand_aid(KD_dev_t* dev, Brand brand, const char* aid, K_xml_node_t* n) {
  const Writer w{dev, aid, true};
  // Always written, and with no "1" fallback like the one the contact file uses.
  fixed(n, "PartialAIDSelection", truthy(w.value(KD_LOAD_FIELD_PARTIAL_MATCHING)) ? "1" : "0");
  fixed(n, "ApplicationID", aid);
  const char* version = w.value(KD_LOAD_FIELD_AID_VERSION);
  // Goes through `fixed`, so an unset version leaves an empty element here, while the contact file
  // omits it.
  fixed(n, "TerminalAIDVersion", version);
  w.field(n, "ContactlessCVMLimit", KD_LOAD_FIELD_NOCVM_LIMIT, Kind::kCents, "50.00");
  w.field(n, "ContactlessFloorLimit", KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, Kind::kCents, "0.00");
  fixed(n, "AIDType", aid_type(aid));
  const char* caps = w.value(KD_LOAD_FIELD_TERMCAPS);
  // A lambda, so the generator runs only for the brands whose case calls it.
  const auto ttq = [&] {
    return gen_hex([&](K_buf_t* b) { return KD_icc_gen_9F66(dev, aid, b); });
  };
  switch (brand) {
    case Brand::kPaypass: {
      tacs(w, n);
      fixed(n, "CardDataInput", hex_byte(caps, 1).c_str());
      fixed(n, "ContactlessTransactionLimit_OnDevice", "9999999");
      const char* dflt = nullptr;
      // The call chooses both the load field that holds the limit and the fallback for it. If
      // `dflt` stays null and the load has no value, the element is left out.
      const uint32_t f = KD_icc_get_nodcvm_cless_limit(dev, aid, &dflt);
      w.field(n, "ContactlessTransactionLimit_NoOnDevice", f, Kind::kCents, dflt);
      // Starting as empty strings means that output which is never filled in makes `hex_byte`
      // return "" instead of reading stray bytes.
      char above[8] = "", below[8] = "";
      KD_icc_gen_mc_termcaps_above_below(dev, aid, above, sizeof above, below, sizeof below);
      // Only the second byte of each text is used: for "E060C8" that is "60".
      fixed(n, "CVMCapability_CVMRequired", hex_byte(above, 2).c_str());
      fixed(n, "CVMCapability_NoCVMRequired", hex_byte(below, 2).c_str());
      fixed(n, "MagneticCVM", "00");
      fixed(n, "MageticNoCVM", "00");
      fixed(n, "SecurityCapability", hex_byte(caps, 3).c_str());
      char risk[64] = "", kernel[64] = "";
      KD_icc_gen_mc_9F1D(dev, aid, risk, sizeof risk);
      KD_icc_gen_mc_kernel_config(dev, aid, kernel, sizeof kernel);
      fixed(n, "TerminalRisk", risk);
      fixed(n, "KernelConfiguration", kernel);
      break;
    }
    case Brand::kPaywave:
      fixed(n, "ReaderTTQ", ttq().c_str());
      // The fallback becomes "999999999999" after conversion. The other brands fall back to
      // "99999.99", which becomes "9999999".
      w.field(n, "ContactlessTransactionLimit", KD_LOAD_FIELD_CTLS_FLOOR_LIMIT, Kind::kCents,
              "9999999999.99");
      fixed(n, "StatusCheckSupport", "0");
      fixed(n, "ZeroAmountAllowed", "1");
      break;
    case Brand::kExpresspay:
      tacs(w, n);
      w.field(n, "ContactlessTransactionLimit", KD_LOAD_FIELD_CTLS_FLOOR_LIMIT, Kind::kCents,
              "99999.99");
      w.field(n, "TerminalCapability", KD_LOAD_FIELD_TERMCAPS, Kind::kText);
      break;
    // These two brands share one set of elements and, unlike Expresspay and Jcb, write no action
    // codes.
    case Brand::kDpas:
    case Brand::kUnionpay:
      w.field(n, "ContactlessTransactionLimit", KD_LOAD_FIELD_CTLS_FLOOR_LIMIT, Kind::kCents,
              "99999.99");
      w.field(n, "TerminalCapability", KD_LOAD_FIELD_TERMCAPS, Kind::kText);
      fixed(n, "ReaderTTQ", ttq().c_str());
      break;
    case Brand::kJcb:
      tacs(w, n);
      w.field(n, "ContactlessTransactionLimit", KD_LOAD_FIELD_CTLS_FLOOR_LIMIT, Kind::kCents,
              "99999.99");
      w.field(n, "TerminalCapability", KD_LOAD_FIELD_TERMCAPS, Kind::kText);
      // The AID is spelled out here and equals the only one in the kJcb row. A second AID added to
      // that row would still get this one's profile unless `aid` is passed instead.
      fixed(n, "TerminalInterchangeProfile", gen_hex([&](K_buf_t* b) {
                                               return KD_icc_gen_9F53_JCB(dev, "A0000000651010", b);
                                             }).c_str());
      fixed(n, "CombinationOptions", "6700");
      w.field(n, "Threshold", KD_LOAD_FIELD_THRESHOLD_VALUE_BIASED, Kind::kText, "0");
      w.field(n, "TargetPercentage", KD_LOAD_FIELD_TARGET_PERCENT_RANDOM, Kind::kText, "0");
      w.field(n, "MaxTargetPercentage", KD_LOAD_FIELD_MAX_PERCENT_BIASED, Kind::kText, "0");
      break;
  }
}

// One set of limits. The texts go into the file as they stand, without `cents_text`, so "5000" is
// written as "5000" and must already be in the file's unit.
struct DrlRow {
  const char* id;
  const char* cvm;
  const char* trans;
  const char* floor;
};

// The name of the identifying element differs by brand and comes from the caller. The three limits
// are each followed by a flag of "1", and `visa` adds two further elements.
void drl(K_xml_node_t* list, const char* id_name, const DrlRow& r, bool visa) {
  K_xml_node_t* d = K_xml_node_add_element(list, "DRL");
  fixed(d, id_name, r.id);
  fixed(d, "ContactlessCVMLimit", r.cvm);
  fixed(d, "ContactlessCVMLimitFlag", "1");
  fixed(d, "ContactlessTransactionLimit", r.trans);
  fixed(d, "ContactlessTransactionLimitFlag", "1");
  fixed(d, "ContactlessFloorLimit", r.floor);
  fixed(d, "ContactlessFloorLimitFlag", "1");
  if (visa) {
    fixed(d, "StatusCheckSupport", "0");
    fixed(d, "ZeroAmountAllowed", "1");
  }
}

}  // namespace

// Writes every brand in `kBrands`, then one OTHERCONFIGURATION. A brand with no AID in the load
// still gets its element, an empty AIDLIST and a CONFIGURATION.
std::string cless_xml(KD_dev_t* dev) {
  K_xml_doc_t* doc = K_xml_doc_create();
  K_xml_node_t* root = K_xml_node_add_element(K_xml_doc_node(doc), "CLSSPARAM");
  const Writer g{dev, "", true};
  // Read once from the global contactless values; unless it is truthy, neither of the two DRLLIST
  // blocks below is written.
  const bool drl_on = truthy(g.value(KD_LOAD_FIELD_EMV_TESTMODE));
  for (const BrandRow& b : kBrands) {
    K_xml_node_t* e = K_xml_node_add_element(root, b.element);
    K_xml_node_t* list = K_xml_node_add_element(e, "AIDLIST");
    for (const char* aid : b.aids) {
      // The table only proposes AIDs: one that the load does not hold for contactless gets no
      // element.
      if (KD_load_has_cless(dev->load, aid)) {
        brand_aid(dev, b.brand, aid, K_xml_node_add_element(list, "AID"));
      }
    }
    // All the conditions must hold: the switch above, this AID in the load for contactless, and a
    // European load. The brand is tested first, so the load is not asked for the other brands.
    if (b.brand == Brand::kPaywave && drl_on &&
        KD_load_has_raid(dev->load, "A0000000031010", KD_LOAD_IFACE_CONTACTLESS) &&
        KD_icc_is_europe(dev->load)) {
      K_xml_node_t* drls = K_xml_node_add_element(e, "DRLLIST");
      for (const char* id : {"1", "2", "3", "4"}) {
        drl(drls, "ProgramID", {id, "5000", "9999999", "0"}, true);
      }
    }
    // Needs only the switch, with no test of region or of loaded AIDs.
    if (b.brand == Brand::kExpresspay && drl_on) {
      K_xml_node_t* drls = K_xml_node_add_element(e, "DRLLIST");
      drl(drls, "DynamicLimitSetID", {"06", "200", "700", "400"}, false);
      drl(drls, "DynamicLimitSetID", {"0B", "200", "300", "100"}, false);
    }
    K_xml_node_t* c = K_xml_node_add_element(e, "CONFIGURATION");
    // Global, not per AID, and written as an empty element when the load has no value.
    fixed(c, "AdditionalTerminalCapability", g.value(KD_LOAD_FIELD_ADDLTERMCAPS));
    if (b.brand == Brand::kPaywave) fixed(c, "CandidateListMethod", "Y");
    if (b.brand == Brand::kUnionpay) fixed(c, "CandidateListMethod", "N");
    if (b.brand == Brand::kExpresspay) {
      fixed(c, "ContactlessReaderCapabilities", "C0");
      fixed(c, "EnhancedContactlessReaderCapabilities", gen_hex([&](K_buf_t* buf) {
                                                          return KD_icc_gen_amex_9F6E(
                                                              dev, "A00000002501", buf);
                                                        }).c_str());
    }
  }
  // A second global writer with `cless` false: these values come from the contact side, as in
  // `contact_xml`, so both files carry the same country and currency.
  const Writer o{dev, "", false};
  K_xml_node_t* other = K_xml_node_add_element(root, "OTHERCONFIGURATION");
  o.field(other, "CountryCode", KD_LOAD_FIELD_COUNTRYCODE, Kind::kText, "840");
  o.field(other, "CurrencyCode", KD_LOAD_FIELD_CURRENCYCODE, Kind::kText, "840");
  o.field(other, "CurrencyExponent", KD_LOAD_FIELD_CURRENCYEXP, Kind::kText, "2");
  o.field(other, "ReferenceCurrencyExponent", KD_LOAD_FIELD_CURRENCYEXP, Kind::kText, "2");
  fixed(other, "ReferenceCurrenceConverRate", "1000");
  o.field(other, "TerminalType", KD_LOAD_FIELD_TERMTYPE, Kind::kText, "2");
  fixed(other, "CreditAIDFilterRule", "B.AC");
  fixed(other, "DebitAIDFilterRule", "B.AC");
  return write(doc);
}

}  // namespace kd::pax
