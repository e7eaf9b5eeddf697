// The MAC key store and the password store.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <set>
#include <string>

#include "../../../tests/support/wall_clock.h"
#include "core/keys/mac_keystore.h"
#include "core/keys/pwd_keystore.h"

namespace h::testing {
namespace {

// Checks a store of key pairs filed by device serial and a store of passwords filed by numeric id.
// Small helpers call the C interface, copy what it returns into C++ values and free it, writing
// "<null>" for a null pointer so that a test can tell it from an empty string. Each fixture opens
// its store before a test and closes it afterwards, so no entry carries over. The closed-store
// tests close it early, which means closing twice has to work.
struct Keys {
  std::string tpk, tak;
};

// Both pointers start as null, so one the store leaves alone reads as "<null>" and its free does
// nothing. Strings that are returned belong to the caller.
Keys get(const char* serial) {
  char *tpk = nullptr, *tak = nullptr;
  ms_keystore_get_keys(serial, &tpk, &tak);
  Keys k{tpk ? tpk : "<null>", tak ? tak : "<null>"};
  free(tpk);
  free(tak);
  return k;
}

// Unlike get, this changes the store: it puts the previous keys back in force and returns the pair
// that then applies.
Keys revert(const char* serial) {
  char *tpk = nullptr, *tak = nullptr;
  ms_keystore_revert_keys(serial, &tpk, &tak);
  Keys k{tpk ? tpk : "<null>", tak ? tak : "<null>"};
  free(tpk);
  free(tak);
  return k;
}

// Returned as a set, so tests don't depend on the list's order. Each string is copied before the
// list that holds it is destroyed.
std::set<std::string> serials() {
  std::set<std::string> s;
  K_str_list_t* l = ms_keystore_list();
  for (size_t i = 0; i < K_str_list_count(l); ++i) s.insert(K_str_list_get_nth(l, i));
  K_str_list_destroy(l);
  return s;
}

class MacKeys : public ::testing::Test {
 protected:
  void SetUp() override { ms_keystore_init(); }
  void TearDown() override { ms_keystore_deinit(); }

  // Key age moves only when a test advances this clock.
  support::TestWallClock clock_{1700000000};
};

TEST_F(MacKeys, SettingOneKeyKeepsTheOtherAndItsPrevious) {
  ms_keystore_set("S1", "tpk1", "tak1");
  ms_keystore_set("S1", "tpk2", "tak2");
  // An empty key means "leave this one alone". The TPK stays tpk2 with tpk1 behind it, while the
  // TAK becomes tak3 with tak2 behind it.
  ms_keystore_set("S1", "", "tak3");
  EXPECT_EQ(get("S1").tpk, "tpk2");
  EXPECT_EQ(get("S1").tak, "tak3");
  // The TPK was not replaced by the last set, so its previous value is still tpk1.
  Keys back = revert("S1");
  EXPECT_EQ(back.tpk, "tpk1");
  EXPECT_EQ(back.tak, "tak2");
}

TEST_F(MacKeys, RevertRestoresThePreviousKeysOnce) {
  ms_keystore_set("S1", "tpk1", "tak1");
  ms_keystore_set("S1", "tpk2", "tak2");
  Keys first = revert("S1");
  EXPECT_EQ(first.tpk, "tpk1");
  EXPECT_EQ(first.tak, "tak1");
  // Only one step of history is kept, so a second revert neither goes further back nor swaps the
  // tpk2 pair in again.
  Keys second = revert("S1");
  EXPECT_EQ(second.tpk, "tpk1");
  EXPECT_EQ(second.tak, "tak1");
  // Nothing to go back to for a device whose keys were set once.
  ms_keystore_set("S2", "only", "");
  EXPECT_EQ(revert("S2").tpk, "only");
}

TEST_F(MacKeys, KeysAreDueAfterADayAndWhenNeverSet) {
  // Asked before any record exists: an unknown device is due.
  EXPECT_TRUE(ms_keystore_need_update("S1"));
  EXPECT_EQ(get("S1").tpk, "");  // an unknown device gets an empty record
  // The get above was enough to create and list the record, yet its empty keys still count as due
  // below.
  EXPECT_EQ(serials(), (std::set<std::string>{"S1"}));
  EXPECT_TRUE(ms_keystore_need_update("S1"));
  ms_keystore_set("S1", "tpk", "tak");
  EXPECT_FALSE(ms_keystore_need_update("S1"));
  // The limit is exclusive: at exactly 86400 seconds the keys still hold, and at 86401 they are
  // due.
  clock_.advance(86400);
  EXPECT_FALSE(ms_keystore_need_update("S1"));
  clock_.advance(1);
  EXPECT_TRUE(ms_keystore_need_update("S1"));
  // Replacing one key of the pair restarts the age for the whole record.
  ms_keystore_set("S1", "", "tak2");
  EXPECT_FALSE(ms_keystore_need_update("S1"));
}

TEST_F(MacKeys, EmptyIdOrNoKeyChangesNothing) {
  // None of these four calls may create a record: the first two have no serial, the last two have
  // no key to store.
  ms_keystore_set("", "tpk", "tak");
  ms_keystore_set(nullptr, "tpk", "tak");
  ms_keystore_set("S1", "", "");
  ms_keystore_set("S1", nullptr, nullptr);
  EXPECT_TRUE(serials().empty());
  ms_keystore_set("S1", "tpk", "tak");
  ms_keystore_set("S2", "tpk", "tak");
  ms_keystore_remove("S1");
  // Removing an unknown serial is a no-op, and S2 stays.
  ms_keystore_remove("unknown");
  EXPECT_EQ(serials(), (std::set<std::string>{"S2"}));
  EXPECT_TRUE(ms_keystore_need_update("S1"));
}

TEST_F(MacKeys, ClosedStoreAnswersEmpty) {
  ms_keystore_deinit();
  ms_keystore_set("S1", "tpk", "tak");
  // An empty string and not "<null>": even a closed store hands back strings.
  EXPECT_EQ(get("S1").tpk, "");
  EXPECT_TRUE(ms_keystore_need_update("S1"));
  EXPECT_TRUE(serials().empty());
}

// Opens an empty password store for each test. Its helpers are static because they use no fixture
// state.
class Passwords : public ::testing::Test {
 protected:
  void SetUp() override { pwd_keystore_init(); }
  void TearDown() override { pwd_keystore_deinit(); }

  static std::string pwd(uint32_t id) {
    char* p = pwd_keystore_get_pwd(id);
    std::string s = p ? p : "<null>";
    free(p);
    return s;
  }
  static std::set<uint64_t> ids() {
    std::set<uint64_t> s;
    K_u64_list_t* l = pwd_keystore_list();
    for (size_t i = 0; i < K_u64_list_count(l); ++i) {
      // Starts at 0, an id the store refuses to hold, so a failed read would show up as a stray 0
      // in the set.
      uint64_t v = 0;
      K_u64_list_get_nth(l, i, &v);
      s.insert(v);
    }
    K_u64_list_destroy(l);
    return s;
  }
};

TEST_F(Passwords, StoresTheLastPasswordPerUser) {
  pwd_keystore_set(7, "first");
  // Replaces the first password instead of adding an entry, so three sets leave two stored.
  pwd_keystore_set(7, "second");
  pwd_keystore_set(8, "other");
  EXPECT_EQ(pwd(7), "second");
  EXPECT_TRUE(pwd_keystore_has_pwd(8));
  EXPECT_EQ(pwd_keystore_num_stored(), 2u);
  pwd_keystore_remove(7);
  EXPECT_EQ(pwd(7), "<null>");
  EXPECT_FALSE(pwd_keystore_has_pwd(7));
  EXPECT_EQ(pwd_keystore_num_stored(), 1u);
}

TEST_F(Passwords, IdZeroAndEmptyPasswordsAreIgnored) {
  pwd_keystore_set(0, "pw");
  pwd_keystore_set(5, "");
  pwd_keystore_set(6, nullptr);
  EXPECT_FALSE(pwd_keystore_has_pwd(0));
  EXPECT_EQ(pwd(0), "<null>");
  EXPECT_EQ(pwd_keystore_num_stored(), 0u);
}

// Ids at or above 2^31 are kept under their signed text and listed as the unsigned id.
TEST_F(Passwords, ListGivesEveryIdBackWhateverItsSize) {
  // The values sit on both sides of the sign change: 2147483648 is kept as -2147483648 and
  // 4294967295 as -1. Widening -1 straight to 64 bits would list 18446744073709551615, which the
  // set comparison would catch.
  const uint32_t kIds[] = {1, 2147483647u, 2147483648u, 4294967295u};
  for (uint32_t id : kIds) pwd_keystore_set(id, "pw");
  EXPECT_EQ(ids(), (std::set<uint64_t>{1, 2147483647u, 2147483648u, 4294967295u}));
  for (uint32_t id : kIds) {
    SCOPED_TRACE(id);
    EXPECT_EQ(pwd(id), "pw");
  }
}

TEST_F(Passwords, ClosedStoreAnswersEmpty) {
  pwd_keystore_set(3, "pw");
  pwd_keystore_deinit();
  // Closing drops what was stored, and the set further down is ignored because the store is no
  // longer open.
  EXPECT_FALSE(pwd_keystore_has_pwd(3));
  EXPECT_EQ(pwd(3), "<null>");
  EXPECT_TRUE(ids().empty());
  pwd_keystore_set(3, "pw");
  EXPECT_EQ(pwd_keystore_num_stored(), 0u);
}

}  // namespace
}  // namespace h::testing
