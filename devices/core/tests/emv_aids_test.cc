// Card brands and the AID lists.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kbase/list.h"
#include "kdevices/kd_emv.h"

namespace {

// Checks how card applications are sorted by their AID: the brand, membership of the debit and
// Maestro lists, and the list of contactless magnetic stripe AIDs. The first two tests walk tables
// with one row per AID and its expected answers, including lower case, cut-off and null input. The
// last one reads a list object that it must destroy itself.
struct BrandCase {
  const char* aid;
  KD_icc_brand_t brand;
};
// The brand depends on the first ten hex digits, the five-byte RID: exactly ten digits are enough
// for a match and nine are not. Several RIDs can share a brand, as the three for Discover do.
constexpr BrandCase kBrands[] = {
    {"A0000000031010", KD_ICC_BRAND_VISA},
    {"A0000000980840", KD_ICC_BRAND_VISA},
    {"a0000000041010", KD_ICC_BRAND_MASTERCARD},
    {"A0000000051010", KD_ICC_BRAND_A000000005},
    {"A00000002501", KD_ICC_BRAND_AMEX},
    {"A0000001523010", KD_ICC_BRAND_DISCOVER},
    {"A0000001524010", KD_ICC_BRAND_DISCOVER},
    {"A0000003241010", KD_ICC_BRAND_DISCOVER},
    {"A000000333010101", KD_ICC_BRAND_UNIONPAY},
    {"A0000000651010", KD_ICC_BRAND_JCB},
    {"A0000002771010", KD_ICC_BRAND_INTERAC},
    {"A0000006200620", KD_ICC_BRAND_A000000620},
    {"A000000004", KD_ICC_BRAND_MASTERCARD},  // the RID alone
    {"A00000000", KD_ICC_BRAND_NONE},         // shorter than any RID
    {"A0000009991010", KD_ICC_BRAND_NONE},
    {"", KD_ICC_BRAND_NONE},
    {nullptr, KD_ICC_BRAND_NONE},
};

TEST(EmvBrand, ComesFromTheRidWhateverTheCase) {
  for (const BrandCase& c : kBrands) {
    // Null gets a label of its own, because it is a valid input here but not a printable string.
    SCOPED_TRACE(c.aid != nullptr ? c.aid : "(null)");
    EXPECT_EQ(KD_icc_brand(c.aid), c.brand);
  }
}

// One AID with its expected answers; the international Maestro answer has no column because it
// follows from two others.
struct ListCase {
  const char* aid;
  bool debit, us_common_debit, us_maestro, maestro, dpas;
};
// A0000000042203 is on the debit, common debit and both Maestro lists. With 01 appended it stays
// on the two debit lists, which match by prefix, but is no longer Maestro, which needs the whole
// AID.
constexpr ListCase kLists[] = {
    {"A0000000033010", true, false, false, false, false},
    {"A0000000031010", false, false, false, false, false},
    {"a0000000980840", true, true, false, false, false},
    {"A0000000042203", true, true, true, true, false},
    {"A000000004220301", true, true, false, false, false},  // prefix lists, whole-AID names
    {"A0000000043060", true, false, false, true, false},
    {"A0000001524010", true, true, false, false, false},
    {"A0000001523010", false, false, false, false, true},
    {"A000000152301001", false, false, false, false, false},
    {"A000000333010101", true, false, false, false, false},
    {"A000000333010108", true, true, false, false, false},
    {"A000000333010102", false, false, false, false, false},
    {"A0000006200620", true, true, false, false, false},
    {"A00000000330", false, false, false, false, false},  // only the start of a debit AID
    {nullptr, false, false, false, false, false},
};

TEST(EmvAidLists, DebitAndMaestroMembership) {
  for (const ListCase& c : kLists) {
    SCOPED_TRACE(c.aid != nullptr ? c.aid : "(null)");
    EXPECT_EQ(KD_icc_is_debit_aid(c.aid), c.debit);
    EXPECT_EQ(KD_icc_is_us_common_debit_aid(c.aid), c.us_common_debit);
    EXPECT_EQ(KD_icc_mc_is_usmaestro(c.aid), c.us_maestro);
    EXPECT_EQ(KD_icc_mc_is_maestro(c.aid), c.maestro);
    // International means Maestro but not US Maestro: A0000000043060 qualifies, A0000000042203
    // does not.
    EXPECT_EQ(KD_icc_mc_is_intlmaestro(c.aid), c.maestro && !c.us_maestro);
    EXPECT_EQ(KD_icc_disc_is_dpas(c.aid), c.dpas);
  }
}

TEST(EmvAidLists, ContactlessMagneticStripeAidsAreListedButNeverOffered) {
  K_str_list_t* list = KD_icc_all_msd_cless_aids();
  ASSERT_NE(list, nullptr);
  std::vector<std::string> aids;
  // The strings are copied out before the list that holds them is destroyed.
  for (size_t i = 0; i < K_str_list_count(list); ++i) aids.push_back(K_str_list_get_nth(list, i));
  K_str_list_destroy(list);
  // Comparing vectors checks the order as well as the contents.
  EXPECT_EQ(aids, (std::vector<std::string>{"A0000000031010", "A0000000032010", "A0000000041010",
                                            "A0000003241010", "A0000001523010", "A00000002501"}));
  // The AID is the first in the list above, yet the answer is false when the first argument is
  // null.
  EXPECT_FALSE(KD_icc_has_msd_cless(nullptr, "A0000000031010"));
}

}  // namespace
