// CAPK and AID slot records.

#include <gtest/gtest.h>

#include <string>

#include "drivers/cros/slot_lists.h"

namespace cros_slot_lists_test {

// These tests pin down how CAPK keys are built and split, how slot numbers are parsed, and how the
// CAPK and AID lists are searched. A key is a ten-character RID followed by the index, left-padded
// with zeros to eight characters. A failed build or split is expected to clear its outputs.
TEST(CrosCapkKeys, KeyStringsNeedATenCharacterRidAndAShortIndex) {
  std::string key = "x";
  EXPECT_TRUE(kd::cros::capk_key_str("A000000003", "92", &key));
  EXPECT_EQ(key, "A00000000300000092");
  for (auto [rid, index] : {std::pair{"A00000000", "92"}, std::pair{"A000000003", ""},
                            std::pair{"A000000003", "123456789"}}) {
    // Refilling with "x" proves that the failed call did the clearing. The cases are a
    // nine-character RID, an empty index and a nine-character index.
    key = "x";
    EXPECT_FALSE(kd::cros::capk_key_str(rid, index, &key)) << rid << " " << index;
    EXPECT_EQ(key, "");
  }
  std::string rid, index;
  EXPECT_TRUE(kd::cros::capk_split_key("A00000000300000092", &rid, &index));
  EXPECT_EQ(rid, "A000000003");
  EXPECT_EQ(index, "00000092");
  EXPECT_FALSE(kd::cros::capk_split_key("A000000003", &rid, &index));
  EXPECT_EQ(rid, "");
}

TEST(CrosCapkKeys, SlotHexUpToFF) {
  // Hex 100 is 256, one above the highest slot FF, and G is no hex digit.
  EXPECT_FALSE(kd::cros::capk_create("A000000003", "92", "100"));
  EXPECT_FALSE(kd::cros::capk_create("A000000003", "92", "G1"));
  const auto c = kd::cros::capk_create("A000000003", "92", "FF");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->slot, 255);
}

TEST(CrosCapkList, SortedBySlotAndFoundByKeyIgnoringCase) {
  kd::cros::CapkList l(true);
  for (const char* s : {"03", "00", "02"}) l.insert(*kd::cros::capk_create("a000000003", s, s));
  ASSERT_EQ(l.items().size(), 3u);
  EXPECT_EQ(l.items()[0].slot, 0);
  EXPECT_EQ(l.items()[2].slot, 3);
  ASSERT_NE(l.find("A000000003", "02"), nullptr);
  EXPECT_EQ(l.find("A000000003", "02")->slot, 2);
  // An empty key and the unused slot 1 both give null.
  EXPECT_EQ(l.find_key(""), nullptr);
  EXPECT_EQ(l.find_slot(1), nullptr);
}

TEST(CrosAidList, EmptiesAreTwentyFsInEitherCase) {
  kd::cros::AidList l = {kd::cros::aid_create("A0000000031010", 0),
                         kd::cros::aid_create("ffffffffffffffffffff0000", 1),
                         kd::cros::aid_create("A0000000041010", 2)};
  EXPECT_TRUE(l[1].empty());
  EXPECT_EQ(kd::cros::aid_find(l, "a0000000041010")->slot, 2u);
  EXPECT_EQ(kd::cros::aid_find_not_empty(l, 1)->slot, 2u);
  const auto empties = kd::cros::aid_take_all_empties(l);
  ASSERT_TRUE(empties);
  EXPECT_EQ(empties->size(), 1u);
  EXPECT_EQ(l.size(), 2u);
  EXPECT_FALSE(kd::cros::aid_take_all_empties(l));
  EXPECT_EQ(l.size(), 2u);
}

}  // namespace cros_slot_lists_test
