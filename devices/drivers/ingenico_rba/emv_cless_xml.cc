// EMVCLESS.XML and EMVCLPR.XML: the contactless AIDs by the profile's rows and generators, the
// test-mode blocks, the CA public keys, the terminal data and the kernel entries. The leaf
// helpers and the generators both applications share live here too.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "drivers/ingenico_rba/driver.h"
#include "drivers/ingenico_rba/emv_xml.h"
#include "drivers/ingenico_rba/messages.h"
#include "kbase/ascii.hpp"
#include "kbase/buf.h"
#include "kbase/codec.h"
#include "kbase/hash_dict.h"
#include "kbase/list.h"
#include "kbase/money.h"
#include "kdevices/kd_emv.h"

namespace kd::rba {

// Looks the field up in the device's load. The final true is what sets these leaves apart from the
// contact file's, which pass false in the same place.
void add_cless_field(KD_dev_t* dev, K_xml_node_t* n, const char* tag, KD_load_field_t f,
                     const char* aid, const char* fallback, size_t width, bool money) {
  add_xml_node_field(dev->load, n, f, aid, fallback, width, tag, money, true);
}

// Limits go through here so that they all share kClessMoneyWidth and the money flag. Fallbacks are
// therefore written as decimal amounts such as "50.00", not as the finished digit strings that the
// test-mode blocks use.
void add_cless_money(KD_dev_t* dev, K_xml_node_t* n, const char* tag, KD_load_field_t f,
                     const char* aid, const char* fallback) {
  add_cless_field(dev, n, tag, f, aid, fallback, kClessMoneyWidth, true);
}

// For an amount the caller already has: the same width and money form as add_cless_money, but no
// field is looked up in the load.
void add_money(K_xml_node_t* n, const char* tag, const char* amount) {
  add_xml_node(n, amount, nullptr, kClessMoneyWidth, tag, true);
}

// Copies the generator's output by length rather than as a C string, so zero bytes inside a value
// are kept. The copy is made before the buffer is destroyed.
std::string kernel_bytes(KD_dev_t* dev, const char* aid,
                         bool (*gen)(KD_dev_t*, const char*, K_buf_t*)) {
  K_buf_t* b = K_buf_create(16);
  gen(dev, aid, b);
  std::string bytes(reinterpret_cast<const char*>(K_buf_data(b)), K_buf_len(b));
  K_buf_destroy(b);
  return bytes;
}

// The encoder's result belongs to this function and is released with free. A null result still
// produces the leaf, with empty text.
void add_hex_leaf(K_xml_node_t* n, const char* tag, const std::string& bytes) {
  char* hex = K_hex_encode(bytes.data(), bytes.size(), true);
  add_node(n, tag, hex != nullptr ? hex : "");
  std::free(hex);
}

void add_bytes_leaf(K_xml_node_t* n, const char* tag, KD_dev_t* dev, const char* aid,
                    bool (*gen)(KD_dev_t*, const char*, K_buf_t*)) {
  add_hex_leaf(n, tag, kernel_bytes(dev, aid, gen));
}

// For generators that write finished text instead of raw bytes. They get room for 15 characters
// and the terminator, and the buffer starts empty, so one that writes nothing yields an empty
// leaf.
void add_text_leaf(K_xml_node_t* n, const char* tag, KD_dev_t* dev, const char* aid,
                   void (*gen)(KD_dev_t*, const char*, char*, size_t)) {
  char text[16] = "";
  gen(dev, aid, text, sizeof text);
  add_node(n, tag, text);
}

namespace {

const KD_load_t* load_of(KD_dev_t* dev) { return dev->load; }
// Dereferences the record and the profile without a check, so the generators may run only once
// both are set on the device.
const Profile& profile_of(KD_dev_t* dev) { return *data(dev)->profile; }

// Byte `i` of hex text; 0 when the text does not hold it.
unsigned hex_byte(const char* text, size_t i) {
  // Byte i occupies digits 2i and 2i+1, hence the minimum length of 2i+2. In "E0B8C8" byte 2 is
  // "C8", or 200, while byte 3 is past the end and gives 0.
  if (text == nullptr || std::strlen(text) < 2 * i + 2) return 0;
  char pair[3] = {text[2 * i], text[2 * i + 1], '\0'};
  char* end = nullptr;
  const unsigned long v = std::strtoul(pair, &end, 16);
  // Both characters must have been consumed: for "4G" strtoul stops after the first one, and the
  // result is 0 rather than 4.
  return end == pair + 2 ? static_cast<unsigned>(v) : 0;
}

std::string hex2(unsigned v) {
  char text[4];
  // The mask keeps the value to two digits, which always fit the four-character buffer.
  std::snprintf(text, sizeof text, "%02X", v & 0xFF);
  return text;
}

// Asks with an empty AID, so the setting is not tied to one application. An absent value counts as
// off, because truthy returns false for null.
bool testmode(KD_dev_t* dev) {
  return truthy(KD_load_get_emvfield(load_of(dev), "", KD_LOAD_FIELD_EMV_TESTMODE, true));
}

// Mastercard's kernel configuration; with the profile's Canada rule an AID of country 0124 gets
// "B0" where the record would give "90".
std::string mc_kernel_config(KD_dev_t* dev, const char* aid) {
  char text[16] = "";
  KD_icc_gen_mc_kernel_config(dev, aid, text, sizeof text);
  // The Canada rule replaces only the exact text "90"; other configurations pass through whatever
  // the country is.
  if (!profile_of(dev).mc_canada_config || std::strcmp(text, "90") != 0) return text;
  const char* country = KD_load_get_emvfield(load_of(dev), aid, KD_LOAD_FIELD_COUNTRYCODE, true);
  // Without a country the AID is treated as 0840, so the "B0" value needs an explicit 0124 in the
  // load.
  if (country == nullptr || country[0] == '\0') country = "0840";
  return justify(country, 4, '0', false) == "0124" ? "B0" : text;
}

// Sets the device information's "expresspay4", which the Amex reader capabilities read, when the
// kernel version reaches the profile's: a text of exactly four characters counts hundreds.
void note_expresspay4(KD_dev_t* dev) {
  const uint32_t from = profile_of(dev).expresspay4_kernel;
  const char* kernel =
      dev->info != nullptr ? K_hash_dict_get(dev->info, "device_kernver") : nullptr;
  // A profile value of 0 switches the check off. Nothing here removes the flag again, so once set
  // it stays in the device information as far as this function goes.
  if (from == 0 || kernel == nullptr) return;
  uint64_t version = std::strtoull(kernel, nullptr, 10);
  // Brings both forms to one scale before comparing: the four-character "4103" becomes 410300,
  // while the six-character "410300" is used as it is.
  if (std::strlen(kernel) == 4) version *= 100;
  if (version >= from) K_hash_dict_insert(dev->info, "expresspay4", "YES");
}

// One cent above the contactless floor limit: the kernel's limit is exclusive.
std::string amex_floor_limit(const char* value) {
  int64_t cents = 0;
  // A missing, empty or unreadable limit gives the same result as a limit of 9999.99, the fallback
  // the other schemes use, raised by one cent.
  if (value == nullptr || value[0] == '\0' || !K_money_to_cents(value, &cents)) return "10000.00";
  // The step is taken in whole cents so that it carries correctly: "100.00" is 10000, becomes
  // 10001 and prints as "100.01"; "9999.99" becomes 1000000 and prints as "10000.00".
  cents += 1;
  char text[48];
  std::snprintf(text, sizeof text, "%lld.%02lld", static_cast<long long>(cents / 100),
                static_cast<long long>(cents % 100));
  return text;
}

}  // namespace

// Mixes three kinds of leaf: fixed texts, load fields with a fallback, and values computed by the
// KD_icc generators. The 0x9F33 leaf is of the last kind, whereas the contact file writes the
// TERMCAPS field there.
void gen_aid_data_visa(KD_dev_t* dev, K_xml_node_t* n, const char* aid) {
  add_node(n, "0x9F06", aid);
  add_node(n, "0x9F928101", "0003");
  add_node(n, "0x9F928100", "05010000");
  add_cless_money(dev, n, "0x9F92810D", KD_LOAD_FIELD_CTLS_FLOOR_LIMIT, aid, "9999.99");
  add_cless_money(dev, n, "0x9F92810F", KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, aid, "0.00");
  add_cless_money(dev, n, "0x9F92810E", KD_LOAD_FIELD_NOCVM_LIMIT, aid, "50.00");
  add_bytes_leaf(n, "0x9F66", dev, aid, KD_icc_gen_9F66);
  add_cless_field(dev, n, "0x9F918709", KD_LOAD_FIELD_TAC_DEFAULT, aid, "FC500C8800");
  add_cless_field(dev, n, "0x9F91870A", KD_LOAD_FIELD_TAC_DENY, aid, "0000000000");
  add_cless_field(dev, n, "0x9F91870B", KD_LOAD_FIELD_TAC_ONLINE, aid, "FC500C8800");
  add_node(n, "0x9F91841D", "656E66726573");
  add_node(n, "0x9FA15D", "56495341");
  add_node(n, "0x9F91831E", "01");
  add_text_leaf(n, "0x9F33", dev, aid, KD_icc_gen_cless_9F33);
}

void gen_aid_data_mc(KD_dev_t* dev, K_xml_node_t* n, const char* aid) {
  const KD_load_t* load = load_of(dev);
  // This flag is put in the state store by gen_cless_xml before it walks the AID rows. Calling the
  // generator by another route would use whatever value was stored last.
  const bool pan = get_bool(dev, kClessPanRetrieval);
  const bool has_cless = KD_load_has_cless(load, aid);
  char above[8] = "";
  char below[8] = "";
  // The two texts are written whole as 0x9F918504 and 0x9F918505, and the second byte of each is
  // used again below for 0x9F918525 and 0x9F918526.
  KD_icc_gen_mc_termcaps_above_below(dev, aid, above, sizeof above, below, sizeof below);
  const char* termcaps = KD_load_get_emvfield(load, aid, KD_LOAD_FIELD_TERMCAPS, true);
  // With terminal capabilities "E0B8C8", t1 is E0 and t3 is C8; the middle byte is not taken from
  // here but from the above and below texts. Missing capabilities turn into "00".
  const unsigned t1 = hex_byte(termcaps, 0);
  const unsigned t3 = hex_byte(termcaps, 2);
  const unsigned a2 = hex_byte(above, 1);
  const unsigned b2 = hex_byte(below, 1);

  add_node(n, "0x9F06", aid);
  add_node(n, "0x9F928101", "0002");
  add_node(n, "0x9F928100", "05010000");
  add_cless_money(dev, n, "0x9F92810F", KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, aid, "0.00");
  add_cless_money(dev, n, "0x9F92810E", KD_LOAD_FIELD_NOCVM_LIMIT, aid, "0.00");
  add_cless_field(dev, n, "0x9F918502", KD_LOAD_FIELD_CTLS_DEFAULT_UDOL, aid, "9F6A04");
  add_cless_field(dev, n, "0x9F918709", KD_LOAD_FIELD_TAC_DEFAULT, aid, "FC500C8800");
  add_cless_field(dev, n, "0x9F91870A", KD_LOAD_FIELD_TAC_DENY, aid, "0000000000");
  add_cless_field(dev, n, "0x9F91870B", KD_LOAD_FIELD_TAC_ONLINE, aid, "FC500C8800");
  add_cless_field(dev, n, "0x9F918706", KD_LOAD_FIELD_DEFAULT_TDOL, aid, "9F0802");
  add_node(n, "0x9F91841D", "656E66726573");
  add_node(n, "0x9FA15D", "4D43");
  add_node(n, "0x9F918504", above);
  add_node(n, "0x9F918505", below);
  add_cless_money(dev, n, "0x9F92810D", KD_LOAD_FIELD_CTLS_FLOOR_LIMIT, aid, "9999.99");
  add_node(n, "0x9F918503", "01");
  add_cless_field(dev, n, "0x9F91850D", KD_LOAD_FIELD_CTLS_MSR_AID_VERSION, aid, "010602010206");
  add_node(n, "0x9F918511", "010502000205");
  add_node(n, "0x9F91851B", has_cless ? "00" : "01");
  add_node(n, "0x9F918523", hex2(t1).c_str());
  // The PAN-retrieval file asks for no CVM whatever the capabilities.
  add_node(n, "0x9F918524", pan ? "08" : hex2(t3).c_str());
  // The string returned by hex2 is a temporary that lives until the end of the full expression, so
  // its c_str stays valid during the add_node call. Moving the pointer into a variable first would
  // leave it dangling.
  add_node(n, "0x9F918525", pan ? "D8" : hex2(a2).c_str());
  add_node(n, "0x9F918526", pan ? "08" : hex2(b2).c_str());
  add_node(n, "0x9F918527", "10");
  add_node(n, "0x9F918528", "00");
  // European loads give AIDs under this prefix, Maestro's, a fixed limit without consulting the
  // load. The others take both the field and its fallback from the helper, so that call has to
  // come before the leaf is added.
  if (KD_icc_is_europe(load) && k::istarts_with(aid, "A0000000043060")) {
    add_money(n, "0x9F91851C", "9999.99");
  } else {
    const char* dflt = nullptr;
    const uint32_t f = KD_icc_get_nodcvm_cless_limit(dev, aid, &dflt);
    add_cless_field(dev, n, "0x9F91851C", f, aid, dflt, kClessMoneyWidth, true);
  }
  add_money(n, "0x9F91851D", "9999.99");
  add_node(n, "0x9F918522", mc_kernel_config(dev, aid).c_str());
  add_node(n, "0x9F6D", "0001");
  add_cless_field(dev, n, "0x9F09", KD_LOAD_FIELD_AID_VERSION, aid, "0002");
  add_node(n, "0x9F918565", "012C");
  add_node(n, "0x9F918561", "00");
  add_node(n, "0x9F91852B", "000013");
  add_node(n, "0x9F918568", "0D");
  add_node(n, "0x9F91854C", "2EE0");
  add_text_leaf(n, "0x9F1D", dev, aid, KD_icc_gen_mc_9F1D);
  char tcc[8] = "";
  // This generator takes no AID, so unlike most leaves above the value is not chosen per
  // application.
  KD_icc_gen_9F53(dev, tcc, sizeof tcc);
  add_node(n, "0x9F53", tcc);
}

void gen_aid_data_disc_dpas(KD_dev_t* dev, K_xml_node_t* n, const char* aid) {
  add_node(n, "0x9F06", aid);
  add_node(n, "0x9F928101", "0006");
  add_node(n, "0x9F928100", "05010000");
  add_cless_money(dev, n, "0x9F92810D", KD_LOAD_FIELD_CTLS_FLOOR_LIMIT, aid, "9999.99");
  add_cless_money(dev, n, "0x9F92810F", KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, aid, "0.00");
  // An AID that allows no cardholder verification gets the highest limit, 999999 cents or 9999.99.
  // The text already has its twelve digits, so it is added directly instead of through the money
  // helper.
  if (KD_icc_is_nocvm_only(load_of(dev), aid)) {
    add_node(n, "0x9F92810E", "000000999999");
  } else {
    add_cless_money(dev, n, "0x9F92810E", KD_LOAD_FIELD_NOCVM_LIMIT, aid, "50.00");
  }
  add_bytes_leaf(n, "0x9F66", dev, aid, KD_icc_gen_9F66);
  add_cless_field(dev, n, "0x9F09", KD_LOAD_FIELD_AID_VERSION, aid, "0001");
  add_text_leaf(n, "0x9F33", dev, aid, KD_icc_gen_cless_9F33);
}

// Shares the "0006" value with the D-PAS generator but differs in 0x9F928100, adds the country and
// 0x9FA15D, and takes its no-CVM limit from the load without the no-CVM-only case.
void gen_aid_data_disc(KD_dev_t* dev, K_xml_node_t* n, const char* aid) {
  add_node(n, "0x9F06", aid);
  add_node(n, "0x9F928101", "0006");
  add_node(n, "0x9F928100", "05030000");
  add_cless_money(dev, n, "0x9F92810D", KD_LOAD_FIELD_CTLS_FLOOR_LIMIT, aid, "9999.99");
  add_cless_money(dev, n, "0x9F92810F", KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, aid, "0.00");
  add_cless_money(dev, n, "0x9F92810E", KD_LOAD_FIELD_NOCVM_LIMIT, aid, "50.00");
  add_node(n, "0x9FA15D", "444953");
  add_cless_field(dev, n, "0x9F1A", KD_LOAD_FIELD_COUNTRYCODE, aid, "0840", 4);
  add_bytes_leaf(n, "0x9F66", dev, aid, KD_icc_gen_9F66);
  add_text_leaf(n, "0x9F33", dev, aid, KD_icc_gen_cless_9F33);
  add_cless_field(dev, n, "0x9F09", KD_LOAD_FIELD_AID_VERSION, aid, "0001");
}

void gen_aid_data_amex(KD_dev_t* dev, K_xml_node_t* n, const char* aid) {
  const KD_load_t* load = load_of(dev);
  add_node(n, "0x9F06", aid);
  add_node(n, "0x9F928101", "0004");
  add_node(n, "0x9F928100", "05030000");
  // The limit must be raised by a cent before formatting, so the field is read here and passed to
  // add_money rather than going through add_cless_money.
  add_money(n, "0x9F92810D",
            amex_floor_limit(KD_load_get_emvfield(load, aid, KD_LOAD_FIELD_CTLS_FLOOR_LIMIT, true))
                .c_str());
  add_cless_money(dev, n, "0x9F92810F", KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, aid, "0.00");
  add_cless_money(dev, n, "0x9F92810E", KD_LOAD_FIELD_NOCVM_LIMIT, aid, "50.00");
  // The offline floor limit appears twice: as a money amount in 0x9F92810F and here as eight hex
  // digits of cents, so "25.00" is 2500 and gives "000009C4".
  add_node(
      n, "0x9F1B",
      format_rs_threshold(KD_load_get_emvfield(load, aid, KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, true))
          .c_str());
  add_node(n, "0x9F918200", "003C");
  add_node(n, "0x9F91820A", "0001");
  add_cless_field(dev, n, "0x9F918709", KD_LOAD_FIELD_TAC_DEFAULT, aid, "DC50840000");
  add_cless_field(dev, n, "0x9F91870A", KD_LOAD_FIELD_TAC_DENY, aid, "0000000000");
  add_cless_field(dev, n, "0x9F91870B", KD_LOAD_FIELD_TAC_ONLINE, aid, "C400000000");
  add_cless_field(dev, n, "0x9F918706", KD_LOAD_FIELD_DEFAULT_TDOL, aid, "9F0802");
  add_node(n, "0x9F91841D", "656E66726573");
  add_text_leaf(n, "0x9F33", dev, aid, KD_icc_gen_cless_9F33);
  add_bytes_leaf(n, "0x9F6D", dev, aid, KD_icc_gen_amex_9F6D);
  add_node(n, "0x9F91820F", "00002710");
  // Has to run before the 0x9F6E generator on the next line, since the reader capabilities depend
  // on the "expresspay4" entry it may add.
  note_expresspay4(dev);
  std::string readercaps = kernel_bytes(dev, aid, KD_icc_gen_amex_9F6E);
  // Outside test mode bit 0x40 of the first byte is forced on, so 98 would become D8; in test mode
  // the generated byte is kept. The empty check protects the access to index 0.
  if (!readercaps.empty() && !testmode(dev))
    readercaps[0] = static_cast<char>(readercaps[0] | 0x40);
  add_hex_leaf(n, "0x9F6E", readercaps);
  add_cless_field(dev, n, "0x9F09", KD_LOAD_FIELD_AID_VERSION, aid, "0001");
}

namespace {

// The text column has two meanings: the literal content when field is 0, otherwise the fallback
// for a load lookup, where it may be null. Width matters only to the lookup rows.
struct IscRow {
  const char* tag;
  KD_load_field_t field;  // 0: the text is fixed
  const char* text;
  size_t width;
};
// clang-format off
constexpr IscRow kClessDataIsc[] = {
  {"0x9F928210", 0, "03000000", 0},
  {"0x9F928212", 0, "00001770", 0},
  {"0x9F928214", 0, "01", 0},
  {"0x9F918804", 0, "03A980", 0},
  {"0x9F1A", KD_LOAD_FIELD_COUNTRYCODE,  "0840", 4},
  {"0x5F2A", KD_LOAD_FIELD_CURRENCYCODE, "0840", 4},
  {"0x5F36", KD_LOAD_FIELD_CURRENCYEXP,  "02", 2},
  {"0x9F40", KD_LOAD_FIELD_ADDLTERMCAPS, nullptr, 0},
  {"0x9F35", KD_LOAD_FIELD_TERMTYPE,     "22", 0},
  {"0x9F01", 0, "012345678901", 0},
  {"0x9F15", 0, "0000", 0},
  {"0x9F16", 0, "313132323333343435353636373738", 0},
  {"0x9F1C", 0, "3132333435363738", 0},
};
// clang-format on

constexpr const char* kVisaTestPrograms[] = {"3102682612000003", "3102682612", "3102682600"};

// The Amex and Visa parts are independent, and each is written only if the load has its
// application for contactless; the Visa part also needs a European load.
void add_test_mode(KD_dev_t* dev, K_xml_node_t* top) {
  const KD_load_t* load = load_of(dev);
  if (KD_load_has_raid(load, "A00000002501", KD_LOAD_IFACE_CONTACTLESS)) {
    K_xml_node_t* block = add_node(top, "0xBF918203");
    struct Limits {
      const char* id;
      const char* floor;
      const char* nocvm;
      const char* offline;
    };
    // Amounts are finished twelve-digit texts in cents, so "000000000700" is 7.00 and no money
    // formatting is applied.
    constexpr Limits kAmex[] = {{"06", "000000000700", "000000000200", "000000000400"},
                                {"0B", "000000000300", "000000000200", "000000000100"}};
    for (const Limits& l : kAmex) {
      K_xml_node_t* n = add_node(block, "0xBF918202");
      add_node(n, "0x9F918217", l.id);
      add_node(n, "0x9F92810D", l.floor);
      add_node(n, "0x9F92810E", l.nocvm);
      add_node(n, "0x9F92810F", l.offline);
    }
  }
  if (KD_load_has_raid(load, "A0000000031010", KD_LOAD_IFACE_CONTACTLESS) &&
      KD_icc_is_europe(load)) {
    // Each program gets its own entry with identical limits: a floor of 50.00, an offline floor of
    // zero and a no-CVM limit of 50.01, one cent above the floor.
    for (const char* program : kVisaTestPrograms) {
      K_xml_node_t* n = add_node(top, "0x1000");
      add_node(n, "0x9F06", "A0000000031010");
      add_node(n, "0x9F5A", program);
      add_node(n, "0x9F66", "B2004000");
      add_node(n, "0x9F92810D", "000000005000");
      add_node(n, "0x9F92810F", "000000000000");
      add_node(n, "0x9F92810E", "000000005001");
    }
  }
}

// A RID is the leading part of an AID, so a prefix test is enough: "A000000003" is found through a
// row for "A0000000031010".
bool rid_in_table(const Profile& p, const char* rid) {
  for (const ClessAidRow& row : p.cless_aids) {
    if (k::istarts_with(row.aid, rid)) return true;
  }
  return false;
}

void add_capks(const Profile& p, const KD_load_t* load, K_xml_node_t* parent) {
  K_str_list_t* rids = KD_load_capks_rids(load);
  for (size_t i = 0; i < K_str_list_count(rids); ++i) {
    const char* rid = K_str_list_get_nth(rids, i);
    // Keys are filtered by the profile's table, not by the AIDs enabled in the load, so a RID with
    // a row gets its keys even when its AIDs were left out. Skipping happens before the index list
    // is created, so nothing needs releasing.
    if (!rid_in_table(p, rid)) continue;
    K_str_list_t* indexes = KD_loaddata_capk_key_indexes(load, rid);
    for (size_t j = 0; j < K_str_list_count(indexes); ++j) {
      const char* index = K_str_list_get_nth(indexes, j);
      K_xml_node_t* n = add_node(parent, "0x1000");
      add_node(n, "0x9F06", rid);
      add_node(n, "0x9F22", index);
      add_node(n, "0x9F918704", KD_load_capk_modulus(load, rid, index));
      add_node(n, "0x9F918703", KD_load_capk_exponent(load, rid, index));
      add_node(n, "0x9F918702", KD_load_capk_checksum(load, rid, index));
    }
    // Each index list belongs to this loop and is released per RID; the RID list must outlive it,
    // because rid is obtained from that list.
    K_str_list_destroy(indexes);
  }
  K_str_list_destroy(rids);
}

void add_kernels(KD_dev_t* dev, K_xml_node_t* parent) {
  // The inner add_node returns the new 0x1000 entry and the outer one puts the single leaf into
  // it. Entry "0003" is built separately below because it carries more leaves.
  for (const char* id : {"0001", "0002"}) add_node(add_node(parent, "0x1000"), "0x9F928101", id);
  K_xml_node_t* n = add_node(parent, "0x1000");
  add_node(n, "0x9F928101", "0003");
  add_node(n, "0x9F918307", "0001");
  add_text_leaf(n, "0x9F33", dev, "", KD_icc_gen_cless_9F33);
  for (const char* id : {"0004", "0101", "0006"}) {
    add_node(add_node(parent, "0x1000"), "0x9F928101", id);
  }
  for (const char* currency :
       {"\"EUR9782,.1\"", "\"MYR4582,.1\"", "\"CAD1242,.1\"", "\"USD8402,.1\""}) {
    // The quotation marks are part of the text. The format attribute marks these leaves as plain
    // characters, unlike the hex texts elsewhere in the tree.
    K_xml_node_t* leaf = add_node(parent, "0x9F918802", currency);
    K_xml_node_set_attr(leaf, "format", "ascii");
  }
}

}  // namespace

std::string gen_cless_xml(KD_dev_t* dev, bool pan_retrieval) {
  // Must precede the AID loop, because gen_aid_data_mc reads the flag from the store. It remains
  // there afterwards: its key has level kNone, so neither clear function removes it, and the next
  // call overwrites it.
  set_bool(dev, kClessPanRetrieval, pan_retrieval);
  const KD_load_t* load = load_of(dev);
  K_xml_node_t* top = nullptr;
  K_xml_doc_t* doc = new_tlvtree(&top);
  add_node(top, "0x9F918801", "44656661756C7420506172616D6574657273");  // Default Parameters
  K_xml_node_t* aids = add_node(top, "0xBF918800");
  const Profile& p = profile_of(dev);
  for (const ClessAidRow& row : p.cless_aids) {
    if (!KD_load_has_raid(load, row.aid, KD_LOAD_IFACE_CONTACTLESS)) continue;
    K_xml_node_t* n = add_node(aids, "0x1000");
    row.gen(dev, n, row.aid);
    // A generator may decline by adding nothing; its empty entry is then taken out so that the
    // file holds no AID node without content.
    if (K_xml_node_first_child(n) == nullptr) K_xml_node_remove(n);
  }
  // Both the device's version and the load's setting must allow the test blocks. They are placed
  // directly under the top node, not among the AID entries.
  if (data(dev)->version >= p.cless_testmode_version && testmode(dev)) add_test_mode(dev, top);
  add_capks(p, load, add_node(top, "0xBF918801"));
  add_node(top, "0xBF918802");
  K_xml_node_t* isc = add_node(add_node(top, "0xBF918803"), "0x1000");
  for (const IscRow& r : kClessDataIsc) {
    // Fixed rows are written as they stand; the others are looked up with an empty AID, as
    // terminal-wide values, with the row's text as fallback.
    if (r.field == 0) {
      add_node(isc, r.tag, r.text);
    } else {
      add_cless_field(dev, isc, r.tag, r.field, "", r.text, r.width);
    }
  }
  add_kernels(dev, add_node(top, "0xBF918804"));
  // The tree is turned into an independent string before the document is destroyed. This file is
  // indented, while the contact file is written without indentation.
  std::string text = write_tlvtree(doc, true);
  K_xml_doc_destroy(doc);
  return text;
}

}  // namespace kd::rba
