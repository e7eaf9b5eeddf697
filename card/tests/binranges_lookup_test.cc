// Lookups in BIN range sets: narrowest match, lengths, six-digit keys, AIDs, parents, levels.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "card_testing.h"
#include "kcard/binranges.h"

namespace {

using kctest::make_set;
using kctest::SetPtr;

// The metadata output is passed as nullptr, so callers of this helper see just the type. With aid
// left at nullptr the account alone decides. six = true is for masked accounts, where the digits
// in front of the mask are the key.
KC_cardtype_t type_of(const KC_binranges_t* set, const char* account, bool six = false,
                      const char* aid = nullptr) {
  return KC_binranges_cardtype(set, account, six, aid, nullptr);
}

// A type of 0 means that no range may match the account.
struct Lookup {
  const char* account;
  KC_cardtype_t type;
};

// Runs plain lookups, with full account numbers and no AID, so range width and length alone
// decide. EXPECT_EQ lets the remaining accounts run after a mismatch, and the trace names the
// account that failed.
void expect_types(const KC_binranges_t* set, std::initializer_list<Lookup> cases) {
  for (const Lookup& c : cases) {
    SCOPED_TRACE(c.account);
    EXPECT_EQ(type_of(set, c.account), c.type);
  }
}

// 41 and 45 each lie inside 40-49 and cover a tenth of it. The type found must follow from that
// width and not from the position of an entry, so each order is loaded into a fresh set and meets
// the same expectations.
TEST(RangeLookup, NestedRangesGiveTheNarrowest) {
  // The same ranges in every order of adding, in one text or several.
  const char* orders[][3] = {
      {"40-49:12-20:VISA", "41:12-20:MC", "45:12-20:AMEX"},
      {"45:12-20:AMEX", "41:12-20:MC", "40-49:12-20:VISA"},
      {"41:12-20:MC", "40-49:12-20:VISA", "45:12-20:AMEX"},
  };
  for (const auto& order : orders) {
    SCOPED_TRACE(order[0]);
    SetPtr set = make_set(nullptr);
    // Each text goes in by its own call, so the set also has to answer correctly after ranges are
    // added to one that is already filled. Default type 0 works because each entry names its type.
    for (const char* text : order) ASSERT_TRUE(KC_binranges_add_range(set.get(), text, 0, nullptr, 0));
    // 4711 lies in 40-49 alone and gives VISA, while 4111 lies in 40-49 and in 41, and the
    // narrower 41 gives MC. 4011 and 4999 sit near the ends of the wide range; 3999 and 5000 lie
    // just outside it and give 0.
    expect_types(set.get(), {{"4711111111111111", KC_CARDTYPE_VISA},
                             {"4111111111111111", KC_CARDTYPE_MC},
                             {"4511111111111111", KC_CARDTYPE_AMEX},
                             {"4011111111111111", KC_CARDTYPE_VISA},
                             {"4999999999999999", KC_CARDTYPE_VISA},
                             {"3999999999999999", 0},
                             {"5000000000000000", 0}});
  }
}

// A lookup that just took the range with the nearest lower bound would fail here. 4211 lies above
// the lower bounds of 411, 4111 and 41111111 but inside none of them, so the search has to go back
// out to 41-42.
TEST(RangeLookup, DeepNestingAndOverlapsGiveTheNarrowestThatHolds) {
  SetPtr set = make_set(
      "4:12-20:VISA\n"
      "41-42:12-20:MC\n"
      "411:12-20:AMEX\n"
      "4111:12-20:DISC\n"
      "41111111:12-20:JCB\n"
      "60-65:16:DINERS\n"
      "63-69:16:CUP\n");
  ASSERT_TRUE(set);
  // Going down the rows, the inner ranges drop out one by one: 41112 misses 41111111 and gets DISC
  // from 4111, 4112 gets AMEX from 411, 4121 gets MC from 41-42, and 4311 is left with VISA from
  // 4. In the overlap, 60-65 spans six two-digit prefixes and 63-69 spans seven, so 64 goes to
  // DINERS, while 66 lies in 63-69 alone.
  expect_types(set.get(), {{"4111111111111111", KC_CARDTYPE_JCB},
                           {"4111211111111111", KC_CARDTYPE_DISC},
                           {"4112111111111111", KC_CARDTYPE_AMEX},
                           {"4121111111111111", KC_CARDTYPE_MC},
                           {"4211111111111111", KC_CARDTYPE_MC},
                           {"4311111111111111", KC_CARDTYPE_VISA},
                           // Partial overlap: 60-65 is narrower than 63-69 where they meet.
                           {"6211111111111111", KC_CARDTYPE_DINERS},
                           {"6411111111111111", KC_CARDTYPE_DINERS},
                           {"6611111111111111", KC_CARDTYPE_CUP}});
}

// Length is part of the match, not a check made on the narrowest range afterwards. If it were, a
// 16-digit 4111 account would stop at 4111:19 and give 0 instead of MC.
TEST(RangeLookup, ANarrowRangeThatRefusesTheLengthGivesWayToAWiderOne) {
  SetPtr set = make_set("4:13-19:VISA\n41:16:MC\n4111:19:AMEX");
  ASSERT_TRUE(set);
  // With 16 digits 4111:19 refuses and 41:16 answers; with 19 digits 4111:19 takes the account;
  // with 15 both inner ranges refuse and 4:13-19 answers. 4121 with 19 digits is refused by 41:16
  // and goes to VISA as well. Twenty digits exceed the maximum of each range.
  expect_types(set.get(), {{"4111111111111111", KC_CARDTYPE_MC},
                           {"4111111111111111111", KC_CARDTYPE_AMEX},
                           {"411111111111111", KC_CARDTYPE_VISA},
                           {"4121111111111111111", KC_CARDTYPE_VISA},
                           {"41111111111111111111", 0}});
}

TEST(RangeLookup, AccountLengthMustLieInTheRange) {
  struct Case {
    const char* ranges;
    const char* account;
    KC_cardtype_t type;
  };
  // The last row works out like this: 4111111 covers 4111111000 to 4111111999, and the eight-digit
  // account 41111110 is compared as 4111111000, which just fits. The empty account has length 0,
  // below the minimum of 13, so it finds nothing.
  const Case cases[] = {
      {"4:13-19:VISA", "4111111111111111", KC_CARDTYPE_VISA},
      {"4:13:VISA", "4111111111111111", 0},
      {"4:13:VISA", "4111111111111", KC_CARDTYPE_VISA},
      {"4:13-19:VISA", "", 0},
      {"4:6:VISA", "41111", 0},
      {"4:6:VISA", "411111", KC_CARDTYPE_VISA},
      // Prefixes shorter than 10 digits are padded with zeros.
      {"4111111:8:VISA", "41111110", KC_CARDTYPE_VISA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ranges) + " / " + c.account);
    SetPtr set(KC_binranges_create_child(nullptr));
    // GIFT is the type for entries that name none. The entries in the table name VISA, so a GIFT
    // result would mean that the default had replaced a stated type.
    ASSERT_TRUE(KC_binranges_add_range(set.get(), c.ranges, KC_CARDTYPE_GIFT, nullptr, 0));
    EXPECT_EQ(type_of(set.get(), c.account), c.type);
  }
  // The entry 4 alone, with the default type, covers lengths 12 to 20.
  SetPtr set(KC_binranges_create_child(nullptr));
  ASSERT_TRUE(KC_binranges_add_range(set.get(), "4", KC_CARDTYPE_GIFT, nullptr, 0));
  // The accounts have 12, 20, 11 and 21 digits: both limits belong to the range, and one digit
  // less or more gives 0.
  expect_types(set.get(), {{"411111111111", KC_CARDTYPE_GIFT},
                           {"41111111111111111111", KC_CARDTYPE_GIFT},
                           {"41111111111", 0},
                           {"411111111111111111111", 0}});
}

// A masked account counts at its full length, mask characters included, although just the digits
// in front serve as the key. 411111******1111 is 6 + 6 + 4 = 16 characters and fits length 16;
// with three digits at the end it is refused.
TEST(RangeLookup, SixDigitKeysReadMaskedAccounts) {
  SetPtr set = make_set("411111:16:VISA\n5:16:MC");
  ASSERT_TRUE(set);
  EXPECT_EQ(type_of(set.get(), "411111******1111", true), KC_CARDTYPE_VISA);
  EXPECT_EQ(type_of(set.get(), "411112******1111", true), 0u);
  // The mask may begin before the sixth place: a single visible digit is enough to find the
  // one-digit range 5.
  EXPECT_EQ(type_of(set.get(), "5xxxxxxxxxxx1111", true), KC_CARDTYPE_MC);
  EXPECT_EQ(type_of(set.get(), "411111******111", true), 0u);  // length 15
}

// The same prefix and length stand in both lists with different types, so the result tells which
// list answered: VISA from the global CSV, MC from the set's own text.
TEST(RangeLookup, GlobalRangesComeFirstExceptForSixDigitKeys) {
  SetPtr set = make_set("4:16:MC");
  char* csv = strdup("binrange,network\n4:16:VISA,visa-net\n");
  ASSERT_TRUE(KC_binranges_add_global(set.get(), csv, strlen(csv), 0, nullptr, 0));
  const K_hash_dict_t* meta = nullptr;
  // An empty AID counts as none, so the account decides. A match in the global ranges also fills
  // meta, where the CSV's network column is found under the key card_network.
  EXPECT_EQ(KC_binranges_cardtype(set.get(), "4111111111111111", false, "", &meta),
            KC_CARDTYPE_VISA);
  EXPECT_EQ(kctest::value(meta, "card_network"), "visa-net");
  // meta still points at the dictionary from the call before. The lookup has to write nullptr
  // itself when a plain range matches, or a caller would read metadata that belongs to another
  // result.
  EXPECT_EQ(KC_binranges_cardtype(set.get(), "411111******1111", true, "", &meta),
            KC_CARDTYPE_MC);
  EXPECT_EQ(meta, nullptr);
}

// 6011999 gives GIFT from the merchant's own range; 6011000 misses that range and gets DISC from
// the parent; 5111 is in neither set and gives 0.
TEST(RangeLookup, ParentIsConsultedAfterTheSet) {
  SetPtr global = make_set("4:16:VISA\n6011:16:DISC");
  SetPtr merchant(KC_binranges_create_child(global.get()));
  // The entry has no type field and takes GIFT from the default. With default type 0 it would be
  // refused.
  ASSERT_TRUE(KC_binranges_add_range(merchant.get(), "6011999:16", KC_CARDTYPE_GIFT, nullptr, 0));
  expect_types(merchant.get(), {{"4111111111111111", KC_CARDTYPE_VISA},
                                {"6011999911111111", KC_CARDTYPE_GIFT},
                                {"6011000011111111", KC_CARDTYPE_DISC},
                                {"5111111111111111", 0}});
  // The count takes in the parent: one own range plus two inherited.
  EXPECT_EQ(KC_binranges_num_ranges(merchant.get()), 3u);
  // Attaching nullptr detaches the parent. VISA came from there, so 4111 finds nothing afterwards.
  KC_binranges_attach_parent(merchant.get(), nullptr);
  EXPECT_EQ(type_of(merchant.get(), "4111111111111111"), 0u);
}

// A row with ten hex digits describes a RID, a longer one an AID under it. Empty cells leave a
// property unset: the second A0000000031010 row adds a name for contactless use but no type. The
// tests of debit rules and of display names share this table, so a changed row can affect both.
constexpr const char* kRaids =
    "id,cardtype,display_name,is_contactless,fallback_allowed,commondebit_always_debit\n"
    "A000000003,VISA,Visa RID,,,\n"
    "A0000000031010,VISA,Visa Credit,,yes,\n"
    "A0000000031010,,Visa Tap,yes,,\n"
    "A0000000039999,DEBIT,,,,\n"
    "A000000004,MC,,,,\n"
    "A0000000041010,MC,Mastercard,,no,\n"
    "A0000000042203,DEBIT,US Maestro,,,yes\n"
    "A0000001524010,DEBIT,US Common,,,\n";

// A non-empty AID comes before the account: its row gives the type, and the account matters when
// that row is a debit one. The ranges cover the leading digits 4, 5 and 6, so 7 stands for an
// account without a type.
TEST(RangeLookup, AidTypesAndDebitRules) {
  SetPtr set = make_set("4:16:VISA\n5:16:MC\n6:16:DISC", nullptr, kRaids);
  ASSERT_TRUE(set);
  struct Case {
    const char* account;
    const char* aid;
    KC_cardtype_t type;
  };
  // A0000000039999 is listed as DEBIT under the VISA RID, so even a DISC or MC account gives
  // VISADEBIT, but with no account it stays OTHERDEBIT. A0000001524010 gives DISC for the 6
  // account and OTHERDEBIT for the 7 account, which has no type to keep. An empty AID is treated
  // as absent, and the range answers.
  const Case cases[] = {
      {"4111111111111111", "A0000000031010", KC_CARDTYPE_VISA},
      {"", "A0000000031010", KC_CARDTYPE_VISA},
      {"4111111111111111", "a0000000031010", KC_CARDTYPE_VISA},
      // An AID that no set knows types nothing, whatever the account.
      {"4111111111111111", "A0000009999999", 0},
      {"4111111111111111", "A00000000Z1010", 0},
      // OTHERDEBIT AIDs take VISA or MC from their RID or their account.
      {"6111111111111111", "A0000000039999", KC_CARDTYPE_VISADEBIT},
      {"5111111111111111", "A0000000039999", KC_CARDTYPE_VISADEBIT},
      {"", "A0000000039999", KC_CARDTYPE_OTHERDEBIT},
      // US common debit AIDs keep the account's type.
      {"5111111111111111", "A0000000042203", KC_CARDTYPE_MC},
      {"6111111111111111", "A0000001524010", KC_CARDTYPE_DISC},
      {"7111111111111111", "A0000001524010", KC_CARDTYPE_OTHERDEBIT},
      {"", "", 0},
      {"6111111111111111", "", KC_CARDTYPE_DISC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.account) + " / " + c.aid);
    EXPECT_EQ(type_of(set.get(), c.account, false, c.aid), c.type);
  }
  // A null set is accepted and gives 0, the same answer as no match.
  EXPECT_EQ(type_of(nullptr, "4111111111111111"), 0u);
}

// Neither set lists a full AID. Both AIDs asked for are answered by their RID: A00000002501 by
// A000000025 in the parent, A0000000031010 by A000000003 in the merchant.
TEST(RangeLookup, AidIsLookedUpThroughTheAncestors) {
  SetPtr global = make_set("4:16:VISA", nullptr, "id,cardtype\nA000000025,AMEX\n");
  SetPtr merchant(KC_binranges_create_child(global.get()));
  ASSERT_TRUE(KC_binranges_add_raid(merchant.get(), "id,cardtype\nA000000003,VISA\n", nullptr, 0));
  EXPECT_EQ(type_of(merchant.get(), "", false, "A00000002501"), KC_CARDTYPE_AMEX);
  EXPECT_EQ(type_of(merchant.get(), "", false, "A0000000031010"), KC_CARDTYPE_VISA);
  // As with ranges, the count includes the parent: one own row and one inherited.
  EXPECT_EQ(KC_binranges_num_raids(merchant.get()), 2u);
}

// The set has no ranges, so the answers come from the table alone. A text longer than a listed AID
// still matches it by its beginning: a0000000031010ff finds A0000000031010, whatever the letter
// case.
TEST(RangeLookup, TypeFromTheRidAidTable) {
  SetPtr set = make_set(nullptr, nullptr,
                        "id,cardtype\nA000000003,VISA\nA0000000031010,VISADEBIT\n"
                        "A0000000032010,VISADS\nA000000004,MC\n");
  ASSERT_TRUE(set);
  struct Case {
    const char* text;
    bool accumulate;
    KC_cardtype_t type;
  };
  // With accumulate, a RID gives the type of its own row joined by OR with the types of the AIDs
  // below it; without it, the RID's row answers alone. An unlisted RID and an empty text both give
  // 0.
  const Case cases[] = {
      {"A0000000031010", false, KC_CARDTYPE_VISADEBIT},
      {"a0000000031010ff", false, KC_CARDTYPE_VISADEBIT},
      {"A0000000033010", false, KC_CARDTYPE_VISA},  // no AID record: its RID's type
      {"A000000003", false, KC_CARDTYPE_VISA},
      {"A000000003", true,
       KC_CARDTYPE_VISA | KC_CARDTYPE_VISADEBIT | KC_CARDTYPE_VISADS},
      {"A0000000041010", false, KC_CARDTYPE_MC},
      {"A000000005", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(KC_binranges_cardtype_from_raid(set.get(), c.text, c.accumulate), c.type);
  }
}

TEST(RangeLookup, DisplayNamesFallbackAndAlwaysDebit) {
  SetPtr set = make_set(nullptr, nullptr, kRaids);
  ASSERT_TRUE(set);
  EXPECT_EQ(kctest::str(KC_binranges_raid_display_name(set.get(), "A0000000031010", false)),
            "Visa Credit");
  // This AID has two named rows, and the last argument picks between them: false finds the plain
  // row, true the one marked is_contactless.
  EXPECT_EQ(kctest::str(KC_binranges_raid_display_name(set.get(), "A0000000031010", true)),
            "Visa Tap");
  // No AID record with a name: the RID's name.
  EXPECT_EQ(kctest::str(KC_binranges_raid_display_name(set.get(), "A0000000039999", false)),
            "Visa RID");
  // A contactless request does not borrow the name of the plain row. Mastercard stands in a row
  // without is_contactless, and the RID row A000000004 has no name, so nothing is left to return.
  EXPECT_EQ(KC_binranges_raid_display_name(set.get(), "A0000000041010", true), nullptr);
  EXPECT_EQ(KC_binranges_raid_display_name(set.get(), "A0000000099999", false), nullptr);

  // The answer belongs to a card type but is read from the AID rows of that type: the yes of
  // A0000000031010 counts for VISA, the no of A0000000041010 for MC.
  EXPECT_TRUE(KC_binranges_cardtype_fallback_allowed(set.get(), KC_CARDTYPE_VISA));
  EXPECT_FALSE(KC_binranges_cardtype_fallback_allowed(set.get(), KC_CARDTYPE_MC));
  EXPECT_FALSE(KC_binranges_cardtype_fallback_allowed(set.get(), 0));

  // This lookup wants the AID in upper case, unlike the type lookup, which also takes
  // a0000000031010. An empty cell, as for A0000001524010, counts as no.
  EXPECT_TRUE(KC_binranges_commondebit_always_debit(set.get(), "A0000000042203"));
  EXPECT_FALSE(KC_binranges_commondebit_always_debit(set.get(), "a0000000042203"));
  EXPECT_FALSE(KC_binranges_commondebit_always_debit(set.get(), "A0000001524010"));
  // Not a US common debit AID, whatever the table says.
  EXPECT_FALSE(KC_binranges_commondebit_always_debit(set.get(), "A0000000031010"));
}

// VISADEBIT has no row here. It gets false until the debit flag is set and then takes the yes of
// the DEBIT row, so the checks before and after the flag must stay in this order.
TEST(RangeLookup, FallbackOfOtherTypesFollowsDebitWhenDebitIsSupported) {
  SetPtr set = make_set(nullptr, nullptr,
                        "id,cardtype,fallback_allowed\nA0000000980840,DEBIT,yes\n"
                        "A0000000041010,MC,no\n");
  ASSERT_TRUE(set);
  EXPECT_TRUE(KC_binranges_cardtype_fallback_allowed(set.get(), KC_CARDTYPE_OTHERDEBIT));
  EXPECT_FALSE(KC_binranges_cardtype_fallback_allowed(set.get(), KC_CARDTYPE_VISADEBIT));
  KC_binranges_set_supports_debit(set.get(), true);
  EXPECT_TRUE(KC_binranges_cardtype_fallback_allowed(set.get(), KC_CARDTYPE_VISADEBIT));
  // A type with its own answer keeps it.
  EXPECT_FALSE(KC_binranges_cardtype_fallback_allowed(set.get(), KC_CARDTYPE_MC));
}

TEST(RangeLookup, PurchaseCardLevels) {
  // The first text gives types, the second levels, and the two lists are separate. In the level
  // list 411111 has no fourth field and so carries level 0, which hides the 1 of the wider range
  // 4.
  SetPtr global = make_set("4:16:VISA", "4:16:VISA:1\n5:16:MC:2\n411111:16:VISA");
  char* csv = strdup("binrange\n6:16:DISC:2\n");
  ASSERT_TRUE(KC_binranges_add_global(global.get(), csv, strlen(csv), 0, nullptr, 0));
  SetPtr merchant(KC_binranges_create_child(global.get()));
  ASSERT_TRUE(KC_binranges_add_pclevel(merchant.get(), "55:16:MC:1", 0, nullptr, 0));
  struct Case {
    const char* account;
    bool six;
    int level;
  };
  // 5511 lies in the parent's range 5 with level 2 and in the merchant's 55 with level 1. 6011
  // gets its 2 from the CSV added to the parent, reached through the child. Level 0 stands both
  // for an entry without a level and for no match.
  const Case cases[] = {
      {"4222222222222222", false, 1},
      {"4111111111111111", false, 0},  // the narrower level range says 0
      {"5111111111111111", false, 2},
      {"5511111111111111", false, 1},  // the merchant's own list first
      {"6011111111111111", false, 2},  // global ranges carry levels too
      {"6011111111111111", true, 0},   // but not for masked accounts
      {"422222******2222", true, 1},
      {"7111111111111111", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account);
    EXPECT_EQ(KC_binranges_pclevel(merchant.get(), c.account, c.six), c.level);
  }
}

TEST(RangeLookup, SupportedTypesAndClearing) {
  SetPtr global = make_set("4:16:VISA");
  SetPtr merchant(KC_binranges_create_child(global.get()));
  EXPECT_FALSE(KC_binranges_supports_debit(merchant.get()));
  // Debit is set on the parent, Interac on the child. The child reports both, but the parent does
  // not report the child's flag: support passes from parent to child and not back.
  KC_binranges_set_supports_debit(global.get(), true);
  KC_binranges_set_supports_interac(merchant.get(), true);
  KC_binranges_set_supports_ebt(merchant.get(), true);
  EXPECT_TRUE(KC_binranges_supports_debit(merchant.get()));
  EXPECT_TRUE(KC_binranges_supports_interac(merchant.get()));
  EXPECT_FALSE(KC_binranges_supports_interac(global.get()));
  KC_binranges_set_supports_ebt(merchant.get(), false);
  EXPECT_FALSE(KC_binranges_supports_ebt(merchant.get()));

  // Clearing the ranges also resets this set's debit flag. The child loses the inherited range at
  // once, so it must read the parent at lookup time and not from a copy. Its own Interac flag is
  // untouched.
  KC_binranges_clear_range(global.get());
  EXPECT_FALSE(KC_binranges_supports_debit(global.get()));
  EXPECT_EQ(KC_binranges_num_ranges(merchant.get()), 0u);
  EXPECT_EQ(type_of(merchant.get(), "4111111111111111"), 0u);
  EXPECT_TRUE(KC_binranges_supports_interac(merchant.get()));
  // Called on the child, this resets the Interac flag that the child itself holds, even though no
  // global ranges were added in this test.
  KC_binranges_clear_global(merchant.get());
  EXPECT_FALSE(KC_binranges_supports_interac(merchant.get()));
}

}  // namespace
