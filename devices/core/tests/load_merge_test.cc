// Merging and copying EMV configuration records.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kdevices/kd_load.h"
#include "load_testing.h"

namespace {

using kd_test::LoadPtr;
using kd_test::make_load;
using kd_test::take;
using kd_test::text;

// Checks that duplicating a record gives an equal, independent one and that merging overlays one
// record on another value by value. The tests build records with full_record(tag), run
// KD_load_duplicate or KD_load_merge on them, and read the result back through expect_full_record
// with the tag that should have won. Because the tag is part of nearly every stored text, a value
// that came from the wrong record or the wrong table shows up as a different string.
constexpr uint32_t kTermcaps = KD_LOAD_FIELD_TERMCAPS;
constexpr uint32_t kTermtype = KD_LOAD_FIELD_TERMTYPE;
constexpr uint32_t kFloor = KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT;

// A record with data in every kind of table, every value telling where it sits.
LoadPtr full_record(const std::string& tag) {
  auto load = make_load();
  KD_load_t* l = load.get();
  KD_load_set_emvfield(l, "", kTermtype, (tag + "-global").c_str(), false);
  // The same field goes on the RID for both interfaces with different texts, so mixing up the
  // contact and contactless tables cannot go unnoticed.
  KD_load_set_emvfield(l, "A000000003", kTermcaps, (tag + "-rid3-contact").c_str(), false);
  KD_load_set_emvfield(l, "A000000003", kTermcaps, (tag + "-rid3-cless").c_str(), true);
  KD_load_set_emvfield(l, "A0000000031010", kFloor, (tag + "-aid-contact").c_str(), false);
  KD_load_set_emvfield(l, "A0000000031010", kFloor, (tag + "-aid-cless").c_str(), true);
  KD_load_set_emvfield(l, "A0000000032010", kFloor, (tag + "-aid2-cless").c_str(), true);
  KD_load_set_emvfield(l, "A0000000041010", kTermcaps, (tag + "-aid4-contact").c_str(), false);
  KD_load_add_capk(l, "A000000003", "92", (tag + "-mod").c_str(), "03", (tag + "-sum").c_str());
  // This key carries no tag, so it is identical in every record built here and cannot tell which
  // side of a merge it came from.
  KD_load_add_capk(l, "A000000004", "F1", "EF", "01", "AA");
  KD_load_set_configfield(l, KD_LOAD_CONFIG_TIP_OPTIONS, (tag + "-tips").c_str());
  // An empty configuration value is stored rather than removed, so a copy has to carry it over as
  // well.
  KD_load_set_configfield(l, KD_LOAD_CONFIG_CASHBACK_MAX, "");
  return load;
}

// Every value of full_record(tag), as lookups read it back.
void expect_full_record(const KD_load_t* l, const std::string& tag) {
  EXPECT_EQ(text(KD_load_get_emvfield(l, "", kTermtype, false)), tag + "-global");
  // The exact lookup is used here because the plain one falls back from contactless to contact,
  // which could hide a missing contactless value behind its contact twin.
  EXPECT_EQ(text(KD_load_get_emvfield_exact_iface(l, "A000000003", kTermcaps, false)),
            tag + "-rid3-contact");
  EXPECT_EQ(text(KD_load_get_emvfield_exact_iface(l, "A000000003", kTermcaps, true)),
            tag + "-rid3-cless");
  EXPECT_EQ(text(KD_load_get_emvfield_exact_iface(l, "A0000000031010", kFloor, false)),
            tag + "-aid-contact");
  EXPECT_EQ(text(KD_load_get_emvfield_exact_iface(l, "A0000000031010", kFloor, true)),
            tag + "-aid-cless");
  EXPECT_EQ(text(KD_load_get_emvfield_exact_iface(l, "A0000000032010", kFloor, true)),
            tag + "-aid2-cless");
  EXPECT_EQ(text(KD_load_get_emvfield_exact_iface(l, "A0000000041010", kTermcaps, false)),
            tag + "-aid4-contact");
  // The whole list is compared, so a RID that was lost, doubled or reordered by a copy or merge
  // fails here too.
  EXPECT_EQ(take(KD_load_get_rids(l)).items,
            (std::vector<std::string>{"A000000003", "A000000004"}));
  EXPECT_EQ(take(KD_load_get_aids(l, "A000000003", KD_LOAD_IFACE_CONTACTLESS)).items,
            (std::vector<std::string>{"A0000000031010", "A0000000032010"}));
  EXPECT_EQ(text(KD_load_capk_modulus(l, "A000000003", "92")), tag + "-mod");
  EXPECT_EQ(text(KD_load_capk_checksum(l, "A000000003", "92")), tag + "-sum");
  EXPECT_EQ(text(KD_load_capk_modulus(l, "A000000004", "F1")), "EF");
  EXPECT_EQ(text(KD_load_get_configfield(l, KD_LOAD_CONFIG_TIP_OPTIONS)), tag + "-tips");
  // A missing value would read as "(null)" through text(), so this tells a stored empty string
  // from an absent one.
  EXPECT_EQ(text(KD_load_get_configfield(l, KD_LOAD_CONFIG_CASHBACK_MAX)), "");
}

TEST(LoadDuplicate, CopiesEveryTableAndBothInterfaces) {
  auto original = full_record("orig");
  // The duplicate is a record of its own that the caller must release, hence the KD_load_destroy
  // deleter.
  LoadPtr copy(KD_load_duplicate(original.get()), &KD_load_destroy);
  ASSERT_NE(copy, nullptr);
  expect_full_record(copy.get(), "orig");
}

TEST(LoadDuplicate, CopyIsIndependentOfTheOriginal) {
  auto original = full_record("orig");
  LoadPtr copy(KD_load_duplicate(original.get()), &KD_load_destroy);
  // Changes to the copy stay in the copy ...
  KD_load_set_emvfield(copy.get(), "A0000000031010", kFloor, "changed", true);
  // An empty value removes the field from the copy; the original must still return "orig-global".
  KD_load_set_emvfield(copy.get(), "", kTermtype, "", false);
  KD_load_add_capk(copy.get(), "A000000003", "92", "changed", "03", "changed");
  KD_load_set_configfield(copy.get(), KD_LOAD_CONFIG_TIP_OPTIONS, "changed");
  // This adds RID A000000025 to the copy. If the two shared their tables, the original's RID list
  // would grow to three entries and the check below would fail.
  KD_load_set_emvfield(copy.get(), "A0000000251010", kFloor, "new", false);
  expect_full_record(original.get(), "orig");
  // ... and the copy outlives the original.
  original.reset();
  // Both values read here were left untouched by the changes above, so they can come only from the
  // duplication. Had the copy kept pointers into the original, they would now refer to released
  // memory.
  EXPECT_EQ(text(KD_load_get_emvfield(copy.get(), "A0000000032010", kFloor, true)),
            "orig-aid2-cless");
  EXPECT_EQ(text(KD_load_capk_modulus(copy.get(), "A000000004", "F1")), "EF");
}

TEST(LoadDuplicate, KeepsAidsAndRidsThatHoldNoFieldYet) {
  auto original = make_load();
  // Setting an empty value on a new AID creates its table without storing a field. A copy that
  // walked over fields alone would drop the AID and its RID.
  KD_load_set_emvfield(original.get(), "A0000000651010", kFloor, "", true);
  LoadPtr copy(KD_load_duplicate(original.get()), &KD_load_destroy);
  EXPECT_TRUE(KD_load_has_raid(copy.get(), "A0000000651010", KD_LOAD_IFACE_CONTACTLESS));
  EXPECT_EQ(take(KD_load_get_rids(copy.get())).items, (std::vector<std::string>{"A000000065"}));
}

TEST(LoadMerge, TheNewRecordsValuesWin) {
  // Both records hold the same identifiers, fields and key indexes, so every tagged value collides
  // and must change from "old" to "new".
  auto dst = full_record("old");
  auto src = full_record("new");
  KD_load_t* d = dst.get();
  KD_load_merge(&d, src.get());
  // The destination is passed by address, yet the merge fills the existing record: the pointer
  // must stay the same, since dst still owns it.
  EXPECT_EQ(d, dst.get());
  expect_full_record(d, "new");
  expect_full_record(src.get(), "new");  // the source is not changed
}

TEST(LoadMerge, ValuesOnlyTheDestinationHoldsStay) {
  auto dst = make_load();
  KD_load_set_emvfield(dst.get(), "", KD_LOAD_FIELD_LOADID, "dst-loadid", false);
  KD_load_set_emvfield(dst.get(), "A0000000251010", kFloor, "dst-amex", false);
  // The source has this AID's contactless table too, but with the floor limit instead. The merge
  // must therefore join tables field by field, not replace them whole.
  KD_load_set_emvfield(dst.get(), "A0000000031010", kTermcaps, "dst-visa-caps", true);
  KD_load_add_capk(dst.get(), "A000000003", "99", "dst-mod", "03", "dst-sum");
  KD_load_set_configfield(dst.get(), KD_LOAD_CONFIG_QC_PLACEHOLDER_AMOUNT, "1.23");
  auto src = full_record("new");

  KD_load_t* d = dst.get();
  KD_load_merge(&d, src.get());
  EXPECT_EQ(text(KD_load_get_emvfield(d, "", KD_LOAD_FIELD_LOADID, false)), "dst-loadid");
  EXPECT_EQ(text(KD_load_get_emvfield(d, "A0000000251010", kFloor, false)), "dst-amex");
  // If the destination's value were lost, this lookup would fall back to the RID and return
  // "new-rid3-cless" instead.
  EXPECT_EQ(text(KD_load_get_emvfield_exact_iface(d, "A0000000031010", kTermcaps, true)),
            "dst-visa-caps");
  EXPECT_EQ(text(KD_load_get_emvfield_exact_iface(d, "A0000000031010", kFloor, true)),
            "new-aid-cless");
  EXPECT_EQ(text(KD_load_capk_modulus(d, "A000000003", "99")), "dst-mod");
  EXPECT_EQ(text(KD_load_capk_modulus(d, "A000000003", "92")), "new-mod");
  EXPECT_EQ(text(KD_load_get_configfield(d, KD_LOAD_CONFIG_QC_PLACEHOLDER_AMOUNT)), "1.23");
  EXPECT_EQ(text(KD_load_get_configfield(d, KD_LOAD_CONFIG_TIP_OPTIONS)), "new-tips");
  // The destination's RIDs and key indexes come first, the source's new ones after them.
  EXPECT_EQ(take(KD_load_get_rids(d)).items,
            (std::vector<std::string>{"A000000025", "A000000003", "A000000004"}));
  EXPECT_EQ(take(KD_loaddata_capk_key_indexes(d, "A000000003")).items,
            (std::vector<std::string>{"99", "92"}));
}

TEST(LoadMerge, NothingToMergeChangesNothing) {
  auto dst = full_record("old");
  KD_load_t* d = dst.get();
  KD_load_merge(&d, nullptr);
  expect_full_record(d, "old");
  // With source and destination being one record, the merge reads the tables it would write to, so
  // it must leave both values and list order as they were.
  KD_load_merge(&d, d);  // into itself
  expect_full_record(d, "old");
  auto empty = make_load();
  KD_load_merge(&d, empty.get());
  expect_full_record(d, "old");
  // The pointer's address is valid but it holds no record. The merge must not create one or copy
  // the source into it.
  KD_load_t* none = nullptr;
  KD_load_merge(&none, d);  // the destination must exist
  EXPECT_EQ(none, nullptr);
}

}  // namespace
