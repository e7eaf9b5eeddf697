// The load's records: the LOA check against the CVM capabilities, CA public keys, contact AIDs,
// the final Mastercard group and the reader's AID list.

#include "drivers/idtech_neo/load_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The second byte of the terminal capabilities holds the CVM bits: 0x40 is online PIN and 0x20 is
// signature. For 1C both are needed, so B0 (no 0x40) fails on PIN and D0 (no 0x20) fails on
// signature. 2C refuses B8 for its PIN bits, and 3C refuses F0 because 0x20 is set.
TEST(NeoLoaCheck, CvmByteAgainstTheConfiguration) {
  struct LoaCase {
    const char* loa;
    const char* termcaps;
    unsigned number;  // 0: refused with `error`
    const char* error;
  };
  // The last rows fail before any CVM comparison: an LOA that is not known, one that is missing,
  // five hex digits, and a character that is not hex.
  const LoaCase cases[] = {
      {"1C", "E0F0C8", 1, nullptr},
      {"1C", "E0B0C8", 0,
       "Device requires PIN CVM. Please enable Online/Offline PIN in merchant EMV settings"},
      {"1C", "E0D0C8", 0,
       "Device requires signature CVM. Please enable Signature in merchant EMV settings"},
      {"2C", "6028C8", 2, nullptr},
      {"2C", "E0B8C8", 0,
       "Device cannot support PIN CVM. Please disable Online/Offline PIN in merchant EMV settings"},
      {"3C", "60D0C8", 3, nullptr},
      {"3C", "60F0C8", 0,
       "Device cannot support signature CVM. Please disable Signature in merchant EMV settings"},
      {"4C", "6008C8", 4, nullptr},
      {"5C", "6008C8", 0, "Invalid terminal config (5C)"},
      {"", "6008C8", 0, "Missing LOA ID - Cannot not load config"},
      {"4C", "6008C", 0, "Failed to validate term caps (formatting error)"},
      {"4C", "60G8C8", 0, "Failed to validate term caps (formatting error)"},
  };
  for (const LoaCase& c : cases) {
    SCOPED_TRACE(std::string(c.loa) + " " + c.termcaps);
    unsigned n = 0;
    std::string error;
    EXPECT_EQ(kd::neo::check_loa(c.loa, c.termcaps, &n, &error), c.number != 0);
    // The number is compared only on success; a refused check makes no promise about it.
    if (c.number != 0) EXPECT_EQ(n, c.number);
    if (c.error != nullptr) EXPECT_EQ(error, c.error);
  }
}

// The first flag picks the byte order of the modulus length: high byte first when true, low byte
// first when false. The second flag puts an extra 03 in front of the record.
TEST(NeoCapkRecord, LayoutByInterfaceAndReader) {
  // The checksum is 20 bytes as 40 hex characters. The modulus is 512 characters, so 256 bytes, or
  // 0x0100; its two length bytes differ, which makes a swapped order visible.
  kd::neo::Capk k{"A000000003", "92", std::string(40, 'C'), "03", std::string(512, 'A')};
  std::string out, what, detail;
  ASSERT_TRUE(kd::neo::capk_record(k, true, false, &out, &what, &detail));
  // The exponent is given as 03 and must come out padded with zeros to eight characters.
  EXPECT_EQ(out,
            "A00000000392"
            "0101" +
                std::string(40, 'C') +
                "00000003"
                "0100" +
                std::string(512, 'A'));
  ASSERT_TRUE(kd::neo::capk_record(k, false, false, &out, &what, &detail));
  EXPECT_EQ(out.substr(0, 64),
            "A00000000392"
            "0101" +
                std::string(40, 'C') + "00000003");
  // The length starts at character 64: RID 10, index 2, the fixed 0101, checksum 40 and exponent
  // 8.
  EXPECT_EQ(out.substr(64, 4), "0001");
  ASSERT_TRUE(kd::neo::capk_record(k, true, true, &out, &what, &detail));
  EXPECT_EQ(out.rfind("03A000000003", 0), 0u);

  struct BadCase {
    kd::neo::Capk k;
    const char* what;
    const char* detail;
  };
  // Each row breaks one field and keeps the others valid, so the reported field can only be the
  // broken one. An exponent may be shorter than eight characters, as 03 is above, but not longer.
  // 131072 modulus characters are 65536 bytes, which a two-byte length cannot hold.
  const BadCase bad[] = {
      {{"A0000003", "92", k.checksum, "03", "AA"},
       "RID",
       "Invalid RID length. Expected 10 hex characters, received 8"},
      {{"A000000003", "920", k.checksum, "03", "AA"},
       "index",
       "Invalid index length. Expected 2 hex characters, received 3"},
      {{"A000000003", "92", "CC", "03", "AA"},
       "hash",
       "Invalid hash length. Expected 40 hex characters, received 2"},
      {{"A000000003", "92", k.checksum, "000000003", "AA"},
       "exponent",
       "Invalid exponent length. Expected 8 hex characters, received 9"},
      {{"A000000003", "92", k.checksum, "03", std::string(131072, 'A')},
       "modulus",
       "Invalid modulus length (131072). Cannot exceed 65535 characters"},
  };
  for (const BadCase& b : bad) {
    SCOPED_TRACE(b.what);
    EXPECT_FALSE(kd::neo::capk_record(b.k, false, false, &out, &what, &detail));
    EXPECT_EQ(what, b.what);
    EXPECT_EQ(detail, b.detail);
  }
}

TEST(NeoLoadRecords, ContactAidFinalGroupAndAidList) {
  // The AID length 7 and the number 2 are both written as two bytes, low byte first: 0700 and
  // 0200. The 2 agrees with the two tags in the bytes that follow, 9F09 and DF15.
  EXPECT_EQ(kd::neo::contact_aid_record("A0000000031010", 2,
                                        {0x9F, 0x09, 0x01, 0x8C, 0xDF, 0x15, 0x01, 0x01}),
            "0700A00000000310100200"
            "9F09018CDF150101");
  // Only the five value bytes of DF8121 are replaced; DF8122 right behind it must keep its own.
  // The length stays the same, so nothing around the value needs rewriting.
  std::string group = "DFEE2D01E2DF812105FFFFFFFFFFDF812205AAAAAAAAAA";
  EXPECT_TRUE(kd::neo::deny_final_group(&group));
  EXPECT_EQ(group, "DFEE2D01E2DF8121050000008000DF812205AAAAAAAAAA");
  std::string none = "DFEE2D01E2";
  // Without DF8121 the call returns false and leaves the text as it was.
  EXPECT_FALSE(kd::neo::deny_final_group(&none));
  EXPECT_EQ(none, "DFEE2D01E2");

  // Between the two 9F06 entries stands a DFEE2D group tag, which has to be stepped over without
  // ending the list.
  const std::vector<uint8_t> list = {0x9F, 0x06, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x03, 0x10,
                                     0x10, 0xDF, 0xEE, 0x2D, 0x01, 0xE0, 0x9F, 0x06, 0x07,
                                     0xA0, 0x00, 0x00, 0x00, 0x04, 0x10, 0x10};
  std::vector<std::string> aids;
  std::string error;
  ASSERT_TRUE(kd::neo::read_aid_list(list, &aids, &error)) << error;
  EXPECT_EQ(aids, (std::vector<std::string>{"A0000000031010", "A0000000041010"}));
  // The length byte promises 7 bytes but only 2 follow.
  const std::vector<uint8_t> cut = {0x9F, 0x06, 0x07, 0xA0, 0x00};
  EXPECT_FALSE(kd::neo::read_aid_list(cut, &aids, &error));
  EXPECT_EQ(error, "Error reading tag value");
}

}  // namespace
