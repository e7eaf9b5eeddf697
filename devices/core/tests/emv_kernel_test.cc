// The contactless kernel data objects, each checked against values worked out by hand from the
// bit rules of its tag.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/dev/device.h"
#include "emv_testing.h"
#include "kbase/hash_dict.h"

namespace kd_test {
namespace {

// The AIDs are hex text whose first ten digits are the RID. kMc, kUsMaestro and kMaestro share the
// RID A000000004, so rules that treat the three differently have to look past it.
constexpr const char* kVisa = "A0000000031010";
constexpr const char* kMc = "A0000000041010";
constexpr const char* kUsMaestro = "A0000000042203";
constexpr const char* kMaestro = "A0000000043060";
constexpr const char* kAmex = "A00000002501";
constexpr const char* kDiscover = "A0000001523010";
constexpr const char* kJcb = "A0000000651010";
constexpr const char* kInterac = "A0000002771010";

// The value is hex text of three bytes. The middle one is the cvm byte: 80 plaintext offline PIN,
// 40 online PIN, 20 signature, 10 enciphered offline PIN, 08 no CVM.
constexpr KD_load_field_t kCaps = KD_LOAD_FIELD_TERMCAPS;

// One table row. A null aid asks without an AID, and an empty field list leaves the generator to
// its defaults.
struct Case {
  const char* name;
  std::vector<Field> fields;
  const char* aid;
  const char* expected;
};

using EmvKernel = EmvTest;

// The stored cvm byte is masked by brand. Visa clears 80 and 10, so F8 becomes 68; JCB clears 08
// as well and gets 60; Discover keeps F8. Amex clears 80 and 10 from F0, which has online PIN, but
// turns a bare 08 into 88. A missing value, or one that is not six characters, gives the default
// E028C8 rather than an error.
TEST_F(EmvKernel, ContactlessTerminalCapabilitiesDropPinCvmsByBrand) {
  const Case cases[] = {
      {"amex without online pin or signature gains plaintext pin",
       {{kAmex, kCaps, "E00880", kCless}},
       kAmex,
       "E08880"},
      {"amex with a higher cvm byte stays", {{kAmex, kCaps, "E01880", kCless}}, kAmex, "E01880"},
      {"amex with online pin loses offline pins",
       {{kAmex, kCaps, "E0F0C8", kCless}},
       kAmex,
       "E060C8"},
      {"visa loses offline pins", {{kVisa, kCaps, "E0F8C8", kCless}}, kVisa, "E068C8"},
      {"discover stays as configured", {{kDiscover, kCaps, "E0F8C8", kCless}}, kDiscover, "E0F8C8"},
      {"jcb also loses no cvm", {{kJcb, kCaps, "E0F8C8", kCless}}, kJcb, "E060C8"},
      {"no capabilities", {}, kVisa, "E028C8"},
      {"not six characters", {{kVisa, kCaps, "E0F8", kCless}}, kVisa, "E028C8"},
      {"no AID reads the global value", {{"", kCaps, "E0F8C8", kContact}}, nullptr, "E068C8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KD_dev_t* dev = device(c.fields);
    EXPECT_EQ(appended([&](K_buf_t* b) { KD_icc_gen_cless_9F33_bin(dev, c.aid, b); }), c.expected);
    char out[16] = "junk";
    KD_icc_gen_cless_9F33(dev, c.aid, out, sizeof out);
    EXPECT_STREQ(out, c.expected);
  }
}

// A buffer that is too small gets as many digits as fit and still a terminating zero: five bytes
// take E068 of E068C8, one byte takes the zero alone.
TEST_F(EmvKernel, HexFormsTruncateToTheBuffer) {
  KD_dev_t* dev = device({{kVisa, kCaps, "E0F8C8", kCless}});
  char out[5] = "junk";
  KD_icc_gen_cless_9F33(dev, kVisa, out, sizeof out);
  EXPECT_STREQ(out, "E068");
  char one[1] = {'x'};
  KD_icc_gen_mc_9F1D(dev, kVisa, one, sizeof one);
  EXPECT_EQ(one[0], '\0');
  KD_icc_gen_mc_kernel_config(dev, kVisa, nullptr, 8);  // nothing to write into
  EXPECT_FALSE(KD_icc_gen_cless_9F33_bin(dev, kVisa, nullptr));
}

// The result is one byte, 90 or B0, which differ in bit 20. US Maestro gets 90 although it is
// attended and has F8 as cvm byte. Otherwise an attended terminal gets B0 even with 08 alone,
// while an unattended one needs more than the no-CVM bit: 08 gives 90, B8 gives B0.
TEST_F(EmvKernel, MastercardKernelConfiguration) {
  const Field unattended{"", KD_LOAD_FIELD_TERMTYPE, "25", kContact};
  const Field attended{"", KD_LOAD_FIELD_TERMTYPE, "22", kContact};
  const Case cases[] = {
      {"us maestro", {attended, {kUsMaestro, kCaps, "E0F8C8", kCless}}, kUsMaestro, "90"},
      {"attended", {attended, {kMc, kCaps, "E00808", kCless}}, kMc, "B0"},
      {"unattended without pin or signature",
       {unattended, {kMc, kCaps, "E00808", kCless}},
       kMc,
       "90"},
      {"unattended with pin", {unattended, {kMc, kCaps, "E0B8C8", kCless}}, kMc, "B0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KD_dev_t* dev = device(c.fields);
    EXPECT_EQ(appended([&](K_buf_t* b) { KD_icc_gen_mc_kernel_config_bin(dev, c.aid, b); }),
              c.expected);
    char out[4];
    KD_icc_gen_mc_kernel_config(dev, c.aid, out, sizeof out);
    EXPECT_STREQ(out, c.expected);
  }
}

// The third byte is 80 where the record has contactless parameters for the AID or its RID, and C0
// where it has contact ones only. The first byte is a sum. In the two limit rows the cvm byte 68
// gives 60 and attended gives 04, and the limit decides about 08: the default 50.00 makes 6C, a
// stored 0.00 makes 64.
TEST_F(EmvKernel, MastercardTerminalRiskManagementData) {
  const Field euro{"", KD_LOAD_FIELD_CURRENCYCODE, "978", kContact};
  const Field pound{"", KD_LOAD_FIELD_CURRENCYCODE, "826", kContact};
  const Field dollar{"", KD_LOAD_FIELD_CURRENCYCODE, "840", kContact};
  const Field attended{"", KD_LOAD_FIELD_TERMTYPE, "22", kContact};
  const Field unattended{"", KD_LOAD_FIELD_TERMTYPE, "25", kContact};
  const Case cases[] = {
      {"europe with contactless parameters",
       {euro, {kMc, KD_LOAD_FIELD_CTLS_FLOOR_LIMIT, "100.00", kCless}},
       kMc,
       "0C3A800000000000"},
      // 0x60 of the cvm byte F8, 0x08 for the limit, 0x04 attended; global B8 gives 38|02.
      {"us contactless",
       {dollar,
        attended,
        {"", kCaps, "E0B8C8", kContact},
        {kMc, kCaps, "E0F8C8", kCless},
        {kMc, KD_LOAD_FIELD_NOCVM_LIMIT, "50.00", kCless}},
       kMc,
       "6C3A800000000000"},
      // US common debit keeps only 0x40; the default limit 50.00 gives 0x08; no 0x04 for
      // US Maestro; no contactless parameters gives C0.
      {"us maestro contact only",
       {dollar, attended, {kUsMaestro, kCaps, "E0F8C8", kContact}},
       kUsMaestro,
       "4800C00000000000"},
      // Maestro in Europe: limit 0.00 by default, 0x08 from the cvm byte's no-cvm bit.
      {"maestro in europe",
       {pound, unattended, {kMaestro, kCaps, "E008C8", kContact}},
       kMaestro,
       "0800C00000000000"},
      // The contact limit 0.00 is not read for the contactless limit: the default 50.00 is.
      {"limit never crosses interfaces",
       {dollar,
        attended,
        {kMc, KD_LOAD_FIELD_NOCVM_LIMIT, "0.00", kContact},
        {kMc, kCaps, "E06808", kContact}},
       kMc,
       "6C00C00000000000"},
      // A contactless RID limit of 0.00 is read (same interface): no 0x08.
      {"rid limit of the interface",
       {dollar,
        attended,
        {"A000000004", KD_LOAD_FIELD_NOCVM_LIMIT, "0.00", kCless},
        {kMc, kCaps, "E06808", kCless}},
       kMc,
       "6400800000000000"},
      // Unattended with online PIN still gets 0x04 (signature alone would not).
      {"unattended with online pin",
       {dollar, unattended, {kMc, kCaps, "E04008", kCless}},
       kMc,
       "4C00800000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KD_dev_t* dev = device(c.fields);
    EXPECT_EQ(appended([&](K_buf_t* b) { KD_icc_gen_mc_9F1D_bin(dev, c.aid, b); }), c.expected);
    // Eight bytes are sixteen digits, so with the zero the buffer fits exactly.
    char out[17];
    KD_icc_gen_mc_9F1D(dev, c.aid, out, sizeof out);
    EXPECT_STREQ(out, c.expected);
  }
}

// What counts for an interface is that parameters for it exist, not their value: the contact floor
// limit is 0.00 and still sets the contact bit 80 in 9F6E.
TEST_F(EmvKernel, AmexReaderCapabilities) {
  const Field cless{kAmex, KD_LOAD_FIELD_CTLS_FLOOR_LIMIT, "100.00", kCless};
  const Field contact{kAmex, KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "0.00", kContact};
  EXPECT_EQ(appended([&](K_buf_t* b) { KD_icc_gen_amex_9F6D(device({cless}), kAmex, b); }), "C0");
  EXPECT_EQ(appended([&](K_buf_t* b) { KD_icc_gen_amex_9F6D(device({contact}), kAmex, b); }), "40");

  struct Enhanced {
    const char* name;
    std::vector<Field> fields;
    const char* expresspay4;  // nullptr: not set by the driver
    const char* expected;
  };
  const Enhanced cases[] = {
      // 80 contact | 10 contactless | 08 | 04 (expresspay 4 and E8 has 20); A0 | 40 | 10; F8 has
      // 08: 00; expresspay 4: 03.
      {"expresspay 4 with both interfaces",
       {cless, contact, {kAmex, kCaps, "E8F8C8", kCless}},
       "yes",
       "9CF00003"},
      {"without expresspay 4",
       {cless, contact, {kAmex, kCaps, "E8F8C8", kCless}},
       "no",
       "98F00000"},
      // Defaults 000000 and 002800: 10 | 08; A0; 28 has 08: 00.
      {"contactless only without capabilities", {cless}, nullptr, "18A00000"},
      // Byte 2 is 40 when the second byte lacks 08.
      {"capabilities without no cvm",
       {cless, {kAmex, kCaps, "00F0C8", kCless}},
       nullptr,
       "18F04000"},
  };
  for (const Enhanced& c : cases) {
    SCOPED_TRACE(c.name);
    KD_dev_t* dev = device(c.fields);
    // The key has to be in place before the generator runs. Where it is absent the last byte is
    // 00, as it is for "no"; only "yes" gives 03.
    if (c.expresspay4 != nullptr) K_hash_dict_insert(dev->info, "expresspay4", c.expresspay4);
    EXPECT_EQ(appended([&](K_buf_t* b) { KD_icc_gen_amex_9F6E(dev, kAmex, b); }), c.expected);
  }
}

// The first digit is kept, except that 0 becomes 2, and the second is folded to 1 or 4: 0 to 3
// give 1 (23 to 21, 10 to 11), and 4, 5, 6 and F give 4 (2F to 24, 36 to 34). The default 21
// passes through unchanged.
TEST_F(EmvKernel, InteracContactlessTerminalType) {
  struct TypeCase {
    const char* termtype;  // nullptr: default "21"
    const char* expected;
  };
  const TypeCase cases[] = {{"22", "21"}, {"23", "21"}, {"20", "21"},   {"00", "21"},
                            {"25", "24"}, {"2F", "24"}, {"14", "14"},   {"11", "11"},
                            {"10", "11"}, {"36", "34"}, {nullptr, "21"}};
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.termtype != nullptr ? c.termtype : "(default)");
    std::vector<Field> fields;
    if (c.termtype != nullptr)
      fields.push_back({kInterac, KD_LOAD_FIELD_TERMTYPE, c.termtype, kCless});
    KD_dev_t* dev = device(fields);
    EXPECT_EQ(appended([&](K_buf_t* b) { KD_icc_gen_interac_cless_9F35(dev, kInterac, b, false); }),
              c.expected);
    // With true as last argument the call appends the two digits as text instead of one byte. The
    // comparison uses the buffer's length, so a surplus byte would fail it.
    K_buf_t* text = K_buf_create(4);
    KD_icc_gen_interac_cless_9F35(dev, kInterac, text, true);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(K_buf_data(text)), K_buf_len(text)),
              c.expected);
    K_buf_destroy(text);
  }
}

// The last two bytes are 4000 in each row, and the first two carry the rules. In the first byte,
// 20 appears with contactless capabilities and 10 with contact ones, so a record without
// parameters gives 00.
TEST_F(EmvKernel, VisaTerminalTransactionQualifiers) {
  const Case cases[] = {
      // 20 | 10 | 04 (68 has 40) | 02 (the Visa credit AID); 68 has 08 and Visa: 00.
      {"visa both interfaces",
       {{kVisa, kCaps, "E068C8", kCless}, {kVisa, kCaps, "E0B8C8", kContact}},
       kVisa,
       "36004000"},
      // Discover no-cvm only: byte 1 stays 00.
      {"discover no cvm only", {{kDiscover, kCaps, "E00808", kCless}}, kDiscover, "20004000"},
      // Discover with cvms: 40 in byte 1; 04 and 02 from 68.
      {"discover with cvms", {{kDiscover, kCaps, "E06808", kCless}}, kDiscover, "26404000"},
      // Mastercard: F0 lacks 08 gives 40, contact B8 has 10 gives 20.
      {"mastercard both interfaces",
       {{kMc, kCaps, "E0F0C8", kCless}, {kMc, kCaps, "E0B8C8", kContact}},
       kMc,
       "36604000"},
      // Defaults 001800: 18 has 08, no 40 or 20, and no contact data.
      {"no parameters", {}, kMc, "00004000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KD_dev_t* dev = device(c.fields);
    EXPECT_EQ(appended([&](K_buf_t* b) { KD_icc_gen_9F66(dev, c.aid, b); }), c.expected);
  }
}

// For JCB 9F53 is three bytes, unlike the single letter code of KD_icc_gen_9F53(). Without
// parameters the first byte is 50; with online PIN in the cvm byte and a contact value it gains 20
// and 02 and becomes 72.
TEST_F(EmvKernel, JcbTerminalInterchangeProfile) {
  const Case cases[] = {
      {"cvms and contact",
       {{kJcb, kCaps, "E068C8", kCless}, {kJcb, KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "0", kContact}},
       kJcb,
       "720000"},
      {"defaults", {}, kJcb, "500000"}  // 002800: 20 gives 40,
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KD_dev_t* dev = device(c.fields);
    EXPECT_EQ(appended([&](K_buf_t* b) { KD_icc_gen_9F53_JCB(dev, c.aid, b); }), c.expected);
  }
}

// One stored value is split in two. Above the limit F8 loses the no-CVM bit and becomes F0; below
// it only 08 is left. Maestro in Europe keeps 08 above as well. The short value E0F goes into both
// outputs untouched, and a missing one returns false.
TEST_F(EmvKernel, MastercardCapabilitiesAboveAndBelowTheCvmLimit) {
  struct AboveBelow {
    const char* name;
    std::vector<Field> fields;
    const char* aid;
    bool ok;
    const char* above;
    const char* below;
  };
  const Field euro{"", KD_LOAD_FIELD_CURRENCYCODE, "978", kContact};
  const AboveBelow cases[] = {
      {"mastercard", {{kMc, kCaps, "E0F8C8", kCless}}, kMc, true, "E0F0C8", "E008C8"},
      {"maestro in europe keeps no cvm above",
       {euro, {kMaestro, kCaps, "E0F8C8", kCless}},
       kMaestro,
       true,
       "E0F8C8",
       "E008C8"},
      {"maestro elsewhere",
       {{kMaestro, kCaps, "E0F8C8", kCless}},
       kMaestro,
       true,
       "E0F0C8",
       "E008C8"},
      {"short value copied", {{kMc, kCaps, "E0F", kCless}}, kMc, true, "E0F", "E0F"},
      {"no capabilities", {}, kMc, false, "", ""},
  };
  for (const AboveBelow& c : cases) {
    SCOPED_TRACE(c.name);
    KD_dev_t* dev = device(c.fields);
    // The old content shows that a failure also clears both outputs: the row without capabilities
    // expects empty strings.
    char above[8] = "junk";
    char below[8] = "junk";
    EXPECT_EQ(
        KD_icc_gen_mc_termcaps_above_below(dev, c.aid, above, sizeof above, below, sizeof below),
        c.ok);
    EXPECT_STREQ(above, c.above);
    EXPECT_STREQ(below, c.below);
  }
  KD_dev_t* dev = device({{kMc, kCaps, "E0F8C8", kCless}});
  // Six digits and a zero need seven bytes. One byte less makes the call fail instead of cutting
  // the value, unlike the hex forms above.
  char small[6] = "junk";
  char below[8];
  EXPECT_FALSE(
      KD_icc_gen_mc_termcaps_above_below(dev, kMc, small, sizeof small, below, sizeof below));
  EXPECT_TRUE(KD_icc_gen_mc_termcaps_above_below(dev, kMc, nullptr, 0, below, sizeof below));
  EXPECT_STREQ(below, "E008C8");
}

}  // namespace
}  // namespace kd_test
