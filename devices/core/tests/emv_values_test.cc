// Record predicates, small kernel values and the chip data of the running operation.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dev/device.h"
#include "emv_testing.h"
#include "kbase/hash_dict.h"

namespace kd_test {
namespace {

constexpr const char* kMcAid = "A0000000041010";
constexpr const char* kVisaAid = "A0000000031010";

using EmvValues = EmvTest;

// The decision rests on the second byte being 08: 28 has signature too and fails. Four characters
// are enough to hold that byte, three are not. The contact and global rows show that a missing
// contactless value is looked up there before giving up.
TEST_F(EmvValues, NoCvmOnlyReadsTheContactlessCapabilitiesWithFallback) {
  struct Case {
    const char* name;
    std::vector<Field> fields;
    bool expected;
  };
  const Case cases[] = {
      {"no cvm only", {{kMcAid, KD_LOAD_FIELD_TERMCAPS, "E00808", kCless}}, true},
      {"signature too", {{kMcAid, KD_LOAD_FIELD_TERMCAPS, "E02808", kCless}}, false},
      {"four characters", {{kMcAid, KD_LOAD_FIELD_TERMCAPS, "E008", kCless}}, true},
      {"too short", {{kMcAid, KD_LOAD_FIELD_TERMCAPS, "E00", kCless}}, false},
      {"contact value", {{kMcAid, KD_LOAD_FIELD_TERMCAPS, "E00808", kContact}}, true},
      {"global value", {{"", KD_LOAD_FIELD_TERMCAPS, "E00808", kContact}}, true},
      {"none", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KD_dev_t* dev = device(c.fields);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(KD_icc_is_nocvm_only(dev->load, kMcAid), c.expected);
  }
}

// The text is compared as a number, so the leading zero of 0978 does no harm, but the whole text
// has to be digits: 97 8 and 978x are refused. No currency, or no record at all, counts as not
// Europe.
TEST_F(EmvValues, EuropeIsPoundOrEuroAsANumber) {
  struct Case {
    const char* currency;
    bool europe;
  };
  const Case cases[] = {{"978", true},   {"826", true},   {"0978", true},  {"840", false},
                        {"97 8", false}, {"978x", false}, {nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.currency != nullptr ? c.currency : "(none)");
    std::vector<Field> fields;
    if (c.currency != nullptr)
      fields.push_back({"", KD_LOAD_FIELD_CURRENCYCODE, c.currency, kContact});
    KD_dev_t* dev = device(fields);
    EXPECT_EQ(KD_icc_is_europe(dev->load), c.europe);
  }
  EXPECT_FALSE(KD_icc_is_europe(nullptr));
}

// The call returns 7 with default 50.00 when three things hold together: a Mastercard AID, no CVM
// as the only method, and an attended terminal type. If one of them fails it returns 6 with
// 9999.99. The low bits of the cvm byte are ignored, so 0C still counts as 08.
TEST_F(EmvValues, NoCvmContactlessLimitFieldByBrandCvmAndTerminalType) {
  struct Case {
    const char* name;
    const char* aid;
    const char* termcaps;
    const char* termtype;
    uint32_t field;
    const char* dflt;
  };
  const Case cases[] = {
      {"mastercard, no cvm, attended", kMcAid, "E00808", "22", 7, "50.00"},
      {"mastercard, no cvm, unattended", kMcAid, "E00808", "25", 6, "9999.99"},
      {"mastercard, no cvm, unattended 24", kMcAid, "E00808", "24", 6, "9999.99"},
      {"low bits do not count", kMcAid, "E00C08", "22", 7, "50.00"},
      {"mastercard with signature", kMcAid, "E02808", "22", 6, "9999.99"},
      {"mastercard without capabilities", kMcAid, nullptr, "22", 6, "9999.99"},
      {"visa", kVisaAid, "E00808", "22", 6, "9999.99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Field> fields{{"", KD_LOAD_FIELD_TERMTYPE, c.termtype, kContact}};
    if (c.termcaps != nullptr)
      fields.push_back({c.aid, KD_LOAD_FIELD_TERMCAPS, c.termcaps, kCless});
    KD_dev_t* dev = device(fields);
    const char* dflt = nullptr;
    EXPECT_EQ(KD_icc_get_nodcvm_cless_limit(dev, c.aid, &dflt), c.field);
    EXPECT_STREQ(dflt, c.dflt);
    EXPECT_EQ(KD_icc_get_nodcvm_cless_limit(dev, c.aid, nullptr), c.field);
  }
}

// Only the exact texts H and F are kept; another letter, a longer text such as HF, or none falls
// back to R. The buffer gets the letter's ASCII code in hex, so H gives 48.
TEST_F(EmvValues, TransactionCategoryCodeFromTheIndustry) {
  struct Case {
    const char* industry;
    char letter;
    const char* hex;
  };
  const Case cases[] = {{"H", 'H', "48"}, {"F", 'F', "46"},  {"R", 'R', "52"},
                        {"X", 'R', "52"}, {"HF", 'R', "52"}, {nullptr, 'R', "52"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.industry != nullptr ? c.industry : "(none)");
    std::vector<Field> fields;
    if (c.industry != nullptr) fields.push_back({"", KD_LOAD_FIELD_INDUSTRY, c.industry, kContact});
    KD_dev_t* dev = device(fields);
    char out[8] = "zz";
    EXPECT_EQ(KD_icc_gen_9F53(dev, out, sizeof out), c.letter);
    EXPECT_STREQ(out, c.hex);
    char tiny[2] = "z";
    // The letter is returned even when the buffer cannot take two digits and a zero.
    EXPECT_EQ(KD_icc_gen_9F53(dev, tiny, 1), c.letter);
    EXPECT_STREQ(tiny, "z");  // no room for the code: left alone
  }
  EXPECT_EQ(KD_icc_gen_9F53(nullptr, nullptr, 0), 'R');
}

// The configured text becomes cents, 1.50 to 150 and 2 to 200. Zero counts as not configured, so
// 0.00, unreadable text and a missing value alike give 123. A null device gives 0 instead.
TEST_F(EmvValues, QuickChipPlaceholderOutsideAnyOperation) {
  struct Case {
    const char* placeholder;
    uint64_t cents;
  };
  const Case cases[] = {{"1.50", 150}, {"2", 200}, {nullptr, 123}, {"0.00", 123}, {"abc", 123}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.placeholder != nullptr ? c.placeholder : "(none)");
    EXPECT_EQ(KD_icc_gen_qc_placeholder_amount(device({}, c.placeholder)), c.cents);
  }
  EXPECT_EQ(KD_icc_gen_qc_placeholder_amount(nullptr), 0u);
}

// The tags are tried in the order 4F, 84, 9F06, not in the order of the data: with 84 first and 4F
// behind it, 4F still wins. An empty value passes the search on to the next tag. The size must
// cover the digits and a zero: seven bytes of AID need 15, and 14 fails.
TEST(EmvGetAid, TakesTheFirstNonEmptyOf4F84And9F06) {
  struct Case {
    const char* name;
    const char* tlv;
    size_t size;
    bool ok;
    const char* aid;
  };
  const Case cases[] = {
      {"4F", "4F07A0000000041010", 32, true, "A0000000041010"},
      {"84", "9F02060000000010008407A0000000031010", 32, true, "A0000000031010"},
      {"9F06", "9F0607A0000000651010", 32, true, "A0000000651010"},
      {"4F before 84", "8407A00000000310104F07A0000000041010", 32, true, "A0000000041010"},
      {"empty 4F", "4F008407A0000000031010", 32, true, "A0000000031010"},
      {"fits with its zero", "4F07A0000000041010", 15, true, "A0000000041010"},
      {"does not fit", "4F07A0000000041010", 14, false, ""},
      {"buffer below 11", "4F05A000000003", 10, false, ""},
      {"no AID", "9F0206000000001000", 32, false, ""},
      {"truncated TLV", "4F07A000", 32, false, ""},
      {"not hex", "4F07ZZ", 32, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char out[32] = "";
    EXPECT_EQ(KD_icc_get_aid(c.tlv, out, c.size), c.ok);
    if (c.ok) {
      EXPECT_STREQ(out, c.aid);
    }
  }
  char out[32];
  EXPECT_FALSE(KD_icc_get_aid(nullptr, out, sizeof out));
  EXPECT_FALSE(KD_icc_get_aid("4F07A0000000041010", nullptr, 32));
}

// Without merge the text replaces the old value, and an empty text removes the key. With merge the
// two are joined tag by tag: 9F03 takes the new value, 9F02 stays and 9A is added at the end. The
// word yes is no chip data, so it gives way to real tags on either side. If either text cannot be
// parsed, the call fails and the old value stays.
TEST_F(EmvValues, IccResultKeyIsSetRemovedAndMerged) {
  struct Case {
    const char* name;
    const char* existing;  // nullptr: no "icc" yet
    const char* text;
    bool merge;
    bool ok;
    const char* after;  // nullptr: no "icc" after
  };
  const Case cases[] = {
      {"replace", "9A03240101", "9F0206000000001000", false, true, "9F0206000000001000"},
      {"empty removes", "9A03240101", "", false, true, nullptr},
      {"merge into nothing", nullptr, "9A03240101", true, true, "9A03240101"},
      {"merge empty", "9A03240101", "", true, true, "9A03240101"},
      {"merge replaces yes", "yes", "9A03240101", true, true, "9A03240101"},
      {"yes keeps chip data", "9A03240101", "yes", true, true, "9A03240101"},
      {"merge tags, new wins", "9F02060000000010009F0306000000000000",
       "9F03060000000005009A03240101", true, true,
       "9F02060000000010009F03060000000005009A03240101"},
      {"bad existing", "ZZ", "9A03240101", true, false, "ZZ"},
      {"bad new", "9A03240101", "9F02", true, false, "9A03240101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KD_dev_t* dev = device({});
    // The row plants its old value in the result dictionary, so one has to exist even if the new
    // device came without it.
    if (dev->result == nullptr) dev->result = K_hash_dict_create(8, 0);
    if (c.existing != nullptr) K_hash_dict_insert(dev->result, "icc", c.existing);
    EXPECT_EQ(KD_icc_set(dev, c.text, c.merge), c.ok);
    const char* now = K_hash_dict_get(dev->result, "icc");
    if (c.after == nullptr) {
      EXPECT_EQ(now, nullptr);
    } else {
      ASSERT_NE(now, nullptr);
      EXPECT_STREQ(now, c.after);
    }
  }
  EXPECT_FALSE(KD_icc_set(nullptr, "9A03240101", false));
}

}  // namespace
}  // namespace kd_test
