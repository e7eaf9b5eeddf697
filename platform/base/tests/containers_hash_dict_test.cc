/*
 * Checks the string dictionary through its C interface: key matching, order, multiple values,
 * copying, merging and refusal of null arguments. Most tests build a small dictionary, change it
 * and compare its whole content as a list of pairs, read by callback and in some tests also by
 * cursor, so a wrong order fails as surely as a wrong value. The last test applies random
 * operations to the dictionary and to a simple model side by side and compares the two as it goes.
 * Handles own the dictionaries, so a test that stops early still frees them.
 */
#include "kbase/hash_dict.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kbase/handles.hpp"

namespace {

using Dict = k::DictPtr;

// The size hint is 0, so these dictionaries have to grow from their smallest form.
Dict make(unsigned flags) { return Dict(K_hash_dict_create(0, flags)); }

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Gives one pair per value, so a key with three values appears three times in a row. The callback
// returns true to keep the enumeration going to the end.
Pairs walk(const K_hash_dict_t* d) {
  Pairs out;
  K_hash_dict_enumerate(
      d,
      [](const char* k, const char* v, void* arg) {
        static_cast<Pairs*>(arg)->emplace_back(k, v);
        return true;
      },
      &out);
  return out;
}

// Reads the same content through the cursor, which starts at position 0 and is moved on by each
// call. Tests compare it with walk() to hold both ways of reading to one order.
Pairs walk_cursor(const K_hash_dict_t* d) {
  Pairs out;
  size_t pos = 0;
  const char* k = nullptr;
  const char* v = nullptr;
  while (K_hash_dict_next(d, &pos, &k, &v)) out.emplace_back(k, v);
  return out;
}

// Turns a null result into a visible marker, so that a missing key differs from one with an empty
// value and a failed comparison prints something readable.
std::string get(const K_hash_dict_t* d, const char* key) {
  const char* v = K_hash_dict_get(d, key);
  return v ? v : "<absent>";
}

TEST(HashDict, RequestKeysInOtherCaseAreOneKeyLaterValueWinsFirstSpellingStays) {
  Dict d(K_hash_dict_create_request());
  ASSERT_TRUE(d);
  EXPECT_EQ(K_hash_dict_flags(d.get()) & K_HASH_DICT_NOCASE, unsigned{K_HASH_DICT_NOCASE});
  ASSERT_TRUE(K_hash_dict_insert(d.get(), "TransactionAmount", "1.00"));
  ASSERT_TRUE(K_hash_dict_insert(d.get(), "action", "sale"));
  ASSERT_TRUE(K_hash_dict_insert(d.get(), "TRANSACTIONAMOUNT", "2.00"));
  ASSERT_TRUE(K_hash_dict_insert(d.get(), "transactionamount", "3.00"));

  // Four inserts but two keys: the three spellings of the amount share one entry.
  EXPECT_EQ(K_hash_dict_count(d.get()), 2u);
  EXPECT_EQ(get(d.get(), "tRaNsAcTiOnAmOuNt"), "3.00");
  EXPECT_TRUE(K_hash_dict_exists(d.get(), "ACTION"));
  EXPECT_EQ(walk(d.get()), (Pairs{{"TransactionAmount", "3.00"}, {"action", "sale"}}));

  EXPECT_TRUE(K_hash_dict_remove(d.get(), "TRANSACTIONamount"));
  EXPECT_FALSE(K_hash_dict_exists(d.get(), "transactionamount"));
}

TEST(HashDict, CaseSensitiveKeysInOtherCaseAreDistinct) {
  Dict d = make(0);
  ASSERT_TRUE(K_hash_dict_insert(d.get(), "Key", "1"));
  ASSERT_TRUE(K_hash_dict_insert(d.get(), "KEY", "2"));
  EXPECT_EQ(K_hash_dict_count(d.get()), 2u);
  EXPECT_EQ(get(d.get(), "Key"), "1");
  // The lower-case spelling was never inserted, so it must match neither of the two stored keys.
  EXPECT_EQ(get(d.get(), "key"), "<absent>");
}

// Flipping bit 5 of a byte changes the case of an ASCII letter and of nothing else ('@' and '`',
// '[' and '{', 0xc1 and 0xe1, ...). Every byte value at every position of keys long enough to
// reach both the eight-byte and the tail path.
TEST(HashDict, NocaseFoldsAsciiLettersOnly) {
  Dict d = make(K_HASH_DICT_NOCASE);
  for (int c = 1; c < 256; ++c) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    // Stopping at 18 keeps at + 1 no greater than 19, so the shortened lookup below is a strict
    // prefix of the 20-byte key in each round.
    for (size_t at = 0; at < 19; ++at) {
      std::string key(20, 'q');
      key[at] = static_cast<char>(c);
      std::string other = key;
      // For c = 0x20 the flipped byte is 0, so keys here go in with explicit lengths; a terminated
      // string would end at that byte.
      other[at] = static_cast<char>(c ^ 0x20);
      SCOPED_TRACE(testing::Message() << "byte " << c << " at " << at);
      // Leaves only this round's key in the dictionary, so a hit cannot come from an earlier
      // round.
      K_hash_dict_clear(d.get());
      ASSERT_TRUE(K_hash_dict_insert_len(d.get(), key.data(), key.size(), "v", 1));
      EXPECT_EQ(K_hash_dict_get_len(d.get(), other.data(), other.size(), nullptr) != nullptr,
                letter);
      // A shorter key that matches the prefix is another key.
      EXPECT_EQ(K_hash_dict_get_len(d.get(), other.data(), at + 1, nullptr), nullptr);
    }
  }
}

TEST(HashDict, MultiValuedKeyKeepsValuesInOrderAndInsertReplacesThemAll) {
  Dict d = make(K_HASH_DICT_MULTI);
  ASSERT_TRUE(K_hash_dict_add(d.get(), "tag", "a"));
  ASSERT_TRUE(K_hash_dict_add(d.get(), "other", "x"));
  ASSERT_TRUE(K_hash_dict_add(d.get(), "tag", "b"));
  ASSERT_TRUE(K_hash_dict_add(d.get(), "tag", "c"));

  EXPECT_EQ(K_hash_dict_count(d.get()), 2u);
  EXPECT_EQ(K_hash_dict_get_count(d.get(), "tag"), 3u);
  EXPECT_EQ(get(d.get(), "tag"), "a");
  EXPECT_STREQ(K_hash_dict_get_nth(d.get(), "tag", 2), "c");
  EXPECT_EQ(K_hash_dict_get_nth(d.get(), "tag", 3), nullptr);
  EXPECT_EQ(K_hash_dict_get_nth(d.get(), "none", 0), nullptr);
  // "b" and "c" were added after "other" yet come before it: a key's values stay together at the
  // place where the key was first added.
  const Pairs all{{"tag", "a"}, {"tag", "b"}, {"tag", "c"}, {"other", "x"}};
  EXPECT_EQ(walk(d.get()), all);
  EXPECT_EQ(walk_cursor(d.get()), all);

  ASSERT_TRUE(K_hash_dict_insert(d.get(), "tag", "z"));
  EXPECT_EQ(K_hash_dict_get_count(d.get(), "tag"), 1u);
  // Replacing three values by one does not move the key; "tag" is still ahead of "other".
  EXPECT_EQ(walk(d.get()), (Pairs{{"tag", "z"}, {"other", "x"}}));
}

TEST(HashDict, AddOnSingleValuedDictionaryReplaces) {
  Dict d = make(0);
  // Without the multi flag an add behaves like an insert, so the second value takes the place of
  // the first.
  ASSERT_TRUE(K_hash_dict_add(d.get(), "k", "1"));
  ASSERT_TRUE(K_hash_dict_add(d.get(), "k", "2"));
  EXPECT_EQ(K_hash_dict_get_count(d.get(), "k"), 1u);
  EXPECT_EQ(get(d.get(), "k"), "2");
}

TEST(HashDict, InsertionOrderSurvivesRemovesReplacesAndCompaction) {
  Dict d = make(0);
  std::vector<std::string> expect;
  for (int i = 0; i < 100; ++i) {
    std::string k = "key" + std::to_string(i);
    ASSERT_TRUE(K_hash_dict_insert(d.get(), k.c_str(), k.c_str()));
  }
  // Removing three keys in four leaves far more dead entries than live ones.
  for (int i = 0; i < 100; ++i) {
    std::string k = "key" + std::to_string(i);
    if (i % 4 != 0) {
      ASSERT_TRUE(K_hash_dict_remove(d.get(), k.c_str()));
      // A second remove of the same key must report that nothing was there, even while its dead
      // entry may still take up room.
      EXPECT_FALSE(K_hash_dict_remove(d.get(), k.c_str()));
    }
  }
  ASSERT_TRUE(K_hash_dict_insert(d.get(), "key8", "new"));  // replaced: keeps its place
  ASSERT_TRUE(K_hash_dict_insert(d.get(), "key1", "back"));  // removed, then new: at the end
  Pairs want;
  // The keys kept are 0, 4, ... 96, which makes 25; with "key1" at the end the dictionary holds
  // 26.
  for (int i = 0; i < 100; i += 4) {
    std::string k = "key" + std::to_string(i);
    want.emplace_back(k, i == 8 ? "new" : k);
  }
  want.emplace_back("key1", "back");
  EXPECT_EQ(walk(d.get()), want);
  EXPECT_EQ(walk_cursor(d.get()), want);
  EXPECT_EQ(K_hash_dict_count(d.get()), want.size());
  for (int i = 0; i < 100; ++i) {
    std::string k = "key" + std::to_string(i);
    SCOPED_TRACE(k);
    // "key1" is the one key outside the multiples of four that must be found, because it was put
    // back after its removal.
    EXPECT_EQ(K_hash_dict_exists(d.get(), k.c_str()), i % 4 == 0 || i == 1);
  }
}

TEST(HashDict, RemovingTheNewestKeyAndAddingItAgainKeepsOneEntry) {
  Dict d = make(0);
  ASSERT_TRUE(K_hash_dict_insert(d.get(), "a", "1"));
  // Removes the last entry again and again, with "a" ahead of it. A remnant of any round would
  // show up in the walk between "a" and "c".
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(K_hash_dict_insert(d.get(), "b", "2"));
    ASSERT_TRUE(K_hash_dict_remove(d.get(), "b"));
  }
  ASSERT_TRUE(K_hash_dict_insert(d.get(), "c", "3"));
  EXPECT_EQ(walk(d.get()), (Pairs{{"a", "1"}, {"c", "3"}}));
}

TEST(HashDict, DuplicateIsDeepWithTheSameFlagsAndOrder) {
  Dict d = make(K_HASH_DICT_NOCASE | K_HASH_DICT_MULTI);
  ASSERT_TRUE(K_hash_dict_add(d.get(), "Zeta", "1"));
  ASSERT_TRUE(K_hash_dict_add(d.get(), "alpha", "2"));
  ASSERT_TRUE(K_hash_dict_add(d.get(), "ZETA", "3"));
  // Leaves a removed entry in the source, which the copy must not bring back.
  ASSERT_TRUE(K_hash_dict_insert(d.get(), "gone", "x"));
  ASSERT_TRUE(K_hash_dict_remove(d.get(), "gone"));

  Dict c(K_hash_dict_duplicate(d.get()));
  ASSERT_TRUE(c);
  EXPECT_EQ(K_hash_dict_flags(c.get()), K_hash_dict_flags(d.get()));
  // Changing and then emptying the source shows that the copy has its own strings; shared ones
  // would now be altered or gone.
  K_hash_dict_insert(d.get(), "alpha", "changed");
  K_hash_dict_clear(d.get());

  EXPECT_EQ(walk(c.get()), (Pairs{{"Zeta", "1"}, {"Zeta", "3"}, {"alpha", "2"}}));
  EXPECT_EQ(get(c.get(), "ALPHA"), "2");
  // The copy must also behave by the copied flags: "zeta" joins the key spelled "Zeta" and becomes
  // its third value.
  ASSERT_TRUE(K_hash_dict_add(c.get(), "zeta", "4"));
  EXPECT_EQ(K_hash_dict_get_count(c.get(), "Zeta"), 3u);
  EXPECT_EQ(K_hash_dict_duplicate(nullptr), nullptr);
}

// One pairing of target and source flags, with the target's whole content expected after the
// merge.
struct MergeCase {
  const char* name;
  unsigned dst_flags;
  unsigned src_flags;
  Pairs want;
};

TEST(HashDict, MergeReplacesOrAppendsAndNewKeysGoLast) {
  const MergeCase cases[] = {
      {"single into single", 0, 0, {{"a", "src-a"}, {"b", "dst-b"}, {"c", "src-c1"}}},
      {"multi into single: the first value", 0, K_HASH_DICT_MULTI,
       {{"a", "src-a"}, {"b", "dst-b"}, {"c", "src-c1"}}},
      {"into multi: appended",
       K_HASH_DICT_MULTI,
       K_HASH_DICT_MULTI,
       {{"a", "dst-a"}, {"a", "src-a"}, {"b", "dst-b"}, {"c", "src-c1"}, {"c", "src-c2"}}},
      {"into nocase: one key", K_HASH_DICT_NOCASE, 0,
       {{"a", "src-a"}, {"b", "dst-b"}, {"c", "src-c1"}}},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Dict dst = make(c.dst_flags);
    Dict src = make(c.src_flags);
    K_hash_dict_insert(dst.get(), "a", "dst-a");
    K_hash_dict_insert(dst.get(), "b", "dst-b");
    // With a target that ignores case the source spells the key "A", so the merge must find the
    // target's "a", change its value and keep its spelling.
    K_hash_dict_insert(src.get(), (c.dst_flags & K_HASH_DICT_NOCASE) ? "A" : "a", "src-a");
    K_hash_dict_add(src.get(), "c", "src-c1");
    K_hash_dict_add(src.get(), "c", "src-c2");
    // In a single-valued source the second add has replaced src-c1 by src-c2. Putting src-c1 back
    // gives such sources the value that the expected lists name.
    if (!(c.src_flags & K_HASH_DICT_MULTI)) K_hash_dict_insert(src.get(), "c", "src-c1");
    K_hash_dict_merge(dst.get(), src.get());
    EXPECT_EQ(walk(dst.get()), c.want);
  }
}

TEST(HashDict, MergeWithNullOrItself) {
  Dict d = make(0);
  K_hash_dict_insert(d.get(), "a", "1");
  K_hash_dict_merge(d.get(), nullptr);
  K_hash_dict_merge(nullptr, d.get());
  // For a single-valued dictionary merging with itself replaces each value by the same value, so
  // nothing changes.
  K_hash_dict_merge(d.get(), d.get());
  EXPECT_EQ(walk(d.get()), (Pairs{{"a", "1"}}));

  Dict m = make(K_HASH_DICT_MULTI);
  K_hash_dict_add(m.get(), "a", "1");
  K_hash_dict_add(m.get(), "a", "2");
  // Here the merge appends to the list it is reading from. It must stop after the two values
  // present at the start: 1, 2 becomes 1, 2, 1, 2 and does not go on growing.
  K_hash_dict_merge(m.get(), m.get());
  EXPECT_EQ(walk(m.get()), (Pairs{{"a", "1"}, {"a", "2"}, {"a", "1"}, {"a", "2"}}));
}

TEST(HashDict, EnumerateStopsWhenTheCallbackSaysSo) {
  Dict d = make(K_HASH_DICT_MULTI);
  K_hash_dict_add(d.get(), "a", "1");
  K_hash_dict_add(d.get(), "b", "2");
  K_hash_dict_add(d.get(), "b", "3");
  K_hash_dict_add(d.get(), "c", "4");
  // The order is a=1, b=2, b=3, c=4, so stopping after 2 ends between the two values of one key,
  // and stopping after 4 says stop on the very last call.
  for (size_t stop_after = 1; stop_after <= 4; ++stop_after) {
    SCOPED_TRACE(stop_after);
    struct Walk {
      size_t calls = 0;
      size_t stop_after;
    } w{0, stop_after};
    K_hash_dict_enumerate(
        d.get(),
        [](const char*, const char*, void* arg) {
          auto* w = static_cast<Walk*>(arg);
          // Counts first, then compares: with stop_after 2 the first call gives 1 < 2 and goes on,
          // the second gives 2 < 2 and stops.
          return ++w->calls < w->stop_after;
        },
        &w);
    EXPECT_EQ(w.calls, stop_after);
  }
}

TEST(HashDict, ValuesMayHoldNulsAndAreAlwaysTerminated) {
  Dict d = make(0);
  const char value[] = {'a', '\0', 'b'};
  // Three bytes with a NUL in the middle. The key "k" inserted below is its prefix up to that NUL
  // and must remain a separate entry.
  const char key[] = {'k', '\0', 'x'};
  ASSERT_TRUE(K_hash_dict_insert_len(d.get(), key, sizeof key, value, sizeof value));
  ASSERT_TRUE(K_hash_dict_insert(d.get(), "k", "plain"));
  EXPECT_EQ(K_hash_dict_count(d.get()), 2u);

  // A start value that no lookup here returns, so a length left unwritten would be noticed.
  size_t len = 99;
  const char* v = K_hash_dict_get_len(d.get(), key, sizeof key, &len);
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(len, sizeof value);
  EXPECT_EQ(std::memcmp(v, value, sizeof value), 0);
  // The terminator lies just past the reported length and is not counted in it.
  EXPECT_EQ(v[len], '\0');
  EXPECT_EQ(get(d.get(), "k"), "plain");

  len = 99;
  EXPECT_EQ(K_hash_dict_get_len(d.get(), "absent", 6, &len), nullptr);
  // A miss sets the length to 0 as well as returning null.
  EXPECT_EQ(len, 0u);

  // An empty key is a valid key, and its empty value comes back as a string, not as null.
  ASSERT_TRUE(K_hash_dict_insert(d.get(), "", ""));
  EXPECT_EQ(get(d.get(), ""), "");
}

TEST(HashDict, ValueTakenFromTheSameDictionary) {
  Dict d = make(K_HASH_DICT_MULTI);
  const std::string long_value(100, 'v');
  ASSERT_TRUE(K_hash_dict_insert(d.get(), "a", long_value.c_str()));
  // The new value points into the entry being replaced, so the dictionary must not release or
  // overwrite the old text before it has taken the new.
  ASSERT_TRUE(K_hash_dict_insert(d.get(), "a", K_hash_dict_get(d.get(), "a")));
  EXPECT_EQ(get(d.get(), "a"), long_value);
  // Each add may move the values that the next one reads from.
  for (size_t i = 0; i < 40; ++i)
    ASSERT_TRUE(K_hash_dict_add(d.get(), "a", K_hash_dict_get_nth(d.get(), "a", i)));
  // One value from the insert plus 40 adds, where add i reads value i, the newest one at that
  // time.
  EXPECT_EQ(K_hash_dict_get_count(d.get(), "a"), 41u);
  EXPECT_EQ(std::string(K_hash_dict_get_nth(d.get(), "a", 40)), long_value);
  // A new key read from a short value inside the entries, while the entries grow.
  Dict chain = make(0);
  // Each stored value becomes the next key: s0 holds "s1", then "s1" is inserted with "s2", and so
  // on until s39 holds "s40". That makes 40 keys, s0 to s39.
  ASSERT_TRUE(K_hash_dict_insert(chain.get(), "s0", "s1"));
  for (int i = 1; i < 40; ++i) {
    std::string key = "s" + std::to_string(i - 1);
    std::string next = "s" + std::to_string(i + 1);
    // The key argument points into the dictionary's own storage, which this insert may move in
    // order to make room.
    ASSERT_TRUE(K_hash_dict_insert(chain.get(), K_hash_dict_get(chain.get(), key.c_str()),
                                   next.c_str()));
  }
  EXPECT_EQ(K_hash_dict_count(chain.get()), 40u);
  EXPECT_EQ(get(chain.get(), "s39"), "s40");
}

TEST(HashDict, NullArgumentsAreRefused) {
  Dict d = make(0);
  K_hash_dict_insert(d.get(), "k", "v");
  EXPECT_FALSE(K_hash_dict_insert(nullptr, "k", "v"));
  EXPECT_FALSE(K_hash_dict_insert(d.get(), nullptr, "v"));
  EXPECT_FALSE(K_hash_dict_insert(d.get(), "k", nullptr));
  EXPECT_FALSE(K_hash_dict_insert_len(d.get(), nullptr, 0, "v", 1));
  EXPECT_FALSE(K_hash_dict_add(d.get(), "k", nullptr));
  EXPECT_FALSE(K_hash_dict_add_len(nullptr, "k", 1, "v", 1));
  // None of the refused calls above may have touched the existing entry.
  EXPECT_EQ(get(d.get(), "k"), "v");

  EXPECT_EQ(K_hash_dict_get(nullptr, "k"), nullptr);
  EXPECT_EQ(K_hash_dict_get(d.get(), nullptr), nullptr);
  EXPECT_EQ(K_hash_dict_get_len(d.get(), nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(K_hash_dict_get_nth(nullptr, "k", 0), nullptr);
  EXPECT_EQ(K_hash_dict_get_count(d.get(), nullptr), 0u);
  EXPECT_FALSE(K_hash_dict_exists(nullptr, "k"));
  EXPECT_FALSE(K_hash_dict_remove(d.get(), nullptr));
  EXPECT_EQ(K_hash_dict_count(nullptr), 0u);
  EXPECT_EQ(K_hash_dict_flags(nullptr), 0u);
  K_hash_dict_clear(nullptr);
  K_hash_dict_enumerate(nullptr, [](const char*, const char*, void*) { return true; }, nullptr);
  // An enumeration without a callback must return quietly, although this dictionary has an entry
  // to report.
  K_hash_dict_enumerate(d.get(), nullptr, nullptr);
  size_t pos = 0;
  EXPECT_FALSE(K_hash_dict_next(nullptr, &pos, nullptr, nullptr));
  EXPECT_FALSE(K_hash_dict_next(d.get(), nullptr, nullptr, nullptr));
  K_hash_dict_destroy(nullptr);
}

TEST(HashDict, WildSizeHintStillGivesAWorkingDictionary) {
  // The hint is only a hint: a size computed from it must neither wrap round to something too
  // small nor make creation fail.
  Dict d(K_hash_dict_create(SIZE_MAX, 0));
  ASSERT_TRUE(d);
  ASSERT_TRUE(K_hash_dict_insert(d.get(), "k", "v"));
  EXPECT_EQ(get(d.get(), "k"), "v");
}

// The same operations on the dictionary and on a model built on std::map; after every few the
// whole content and order must agree.
class Model {
 public:
  explicit Model(unsigned flags) : flags_(flags) {}

  // try_emplace stores the spelling and sequence number only when the normalized key is new, so an
  // existing key keeps its first spelling and its place. seq_ also advances for existing keys; the
  // gaps do no harm, since only the order of the numbers counts.
  void put(const std::string& key, const std::string& value, bool add) {
    auto [it, fresh] = keys_.try_emplace(norm(key), Item{key, {}, seq_++});
    // An insert, or an add on a single-valued model, drops the old values first; only an add with
    // the multi flag appends.
    if (!add || !(flags_ & K_HASH_DICT_MULTI)) it->second.values.clear();
    it->second.values.push_back(value);
  }
  // Erasing the whole item forgets its sequence number, so a key put back later goes to the end,
  // as in the dictionary.
  bool remove(const std::string& key) { return keys_.erase(norm(key)) > 0; }
  void clear() { keys_.clear(); }
  // The pointer leads into the map and is good only until that key is removed or the model
  // cleared.
  const std::vector<std::string>* find(const std::string& key) const {
    auto it = keys_.find(norm(key));
    return it == keys_.end() ? nullptr : &it->second.values;
  }
  size_t count() const { return keys_.size(); }
  // The map is sorted by normalized key, so the items are first arranged by sequence number to get
  // insertion order, then written out with one pair per value.
  Pairs pairs() const {
    std::map<size_t, const Item*> by_seq;
    for (const auto& [k, item] : keys_) by_seq[item.seq] = &item;
    Pairs out;
    for (const auto& [s, item] : by_seq)
      for (const std::string& v : item->values) out.emplace_back(item->spelling, v);
    return out;
  }

 private:
  struct Item {
    std::string spelling;
    std::vector<std::string> values;
    size_t seq;
  };
  // Folds only A to Z, the same rule that the dictionary is tested for above, and leaves keys
  // alone without the nocase flag.
  std::string norm(std::string k) const {
    if (flags_ & K_HASH_DICT_NOCASE)
      for (char& c : k)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return k;
  }
  unsigned flags_;
  size_t seq_ = 0;
  std::map<std::string, Item> keys_;
};

TEST(HashDict, RandomOperationsAgreeWithAModel) {
  unsigned seed = std::random_device{}();
  // Setting the variable to a printed seed repeats the failing run, as all random choices below
  // derive from it.
  if (const char* s = std::getenv("HASH_DICT_SEED")) seed = static_cast<unsigned>(std::atoll(s));
  std::printf("HashDict random seed %u (set HASH_DICT_SEED to repeat)\n", seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);

  const unsigned all_flags[] = {0, K_HASH_DICT_NOCASE, K_HASH_DICT_MULTI,
                                K_HASH_DICT_NOCASE | K_HASH_DICT_MULTI};
  // A pool large enough for the table to grow, small enough for keys to meet again; and one
  // that keeps a dictionary about the size at which it takes a table, started afresh or copied
  // every few operations.
  std::vector<std::pair<size_t, unsigned>> runs;
  // Two pool sizes with four flag sets give eight runs.
  for (size_t pool_size : {600, 10})
    for (unsigned flags : all_flags) runs.emplace_back(pool_size, flags);
  for (const auto& [pool_size, flags] : runs) {
    SCOPED_TRACE(testing::Message() << "flags " << flags << " pool " << pool_size);
    const bool small = pool_size < 100;
    std::mt19937 rng(seed ^ flags ^ static_cast<unsigned>(pool_size));
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    std::vector<std::string> pool;
    for (size_t i = 0; i < pool_size; ++i) {
      std::string k = "Key" + std::to_string(i);
      // Every seventh key gets up to 39 extra characters, so that short and long keys meet in one
      // dictionary.
      if (i % 7 == 0) k += std::string(pick(40), 'x');
      pool.push_back(k);
    }
    // Flips the case of each letter with a chance of one in three. With nocase the result is still
    // the same key; without it, it may be another one, which adds to the number of distinct keys.
    auto spell = [&](std::string k) {
      for (char& c : k)
        if (pick(3) == 0 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) c ^= 0x20;
      return k;
    };

    Dict d = make(flags);
    Model m(flags);
    for (int op = 0; op < 30000; ++op) {
      const std::string key = spell(pool[pick(pool.size())]);
      const std::string value = "v" + std::to_string(op);
      // Out of ten draws three insert, two add, three remove and two only look up.
      switch (pick(10)) {
        case 0:
        case 1:
        case 2:
          ASSERT_TRUE(K_hash_dict_insert(d.get(), key.c_str(), value.c_str()));
          m.put(key, value, false);
          break;
        case 3:
        case 4:
          ASSERT_TRUE(K_hash_dict_add(d.get(), key.c_str(), value.c_str()));
          m.put(key, value, true);
          break;
        case 5:
        case 6:
        case 7:
          // The results must agree too: a remove succeeds exactly when the model had the key.
          ASSERT_EQ(K_hash_dict_remove(d.get(), key.c_str()), m.remove(key)) << key;
          break;
        default: {
          const std::vector<std::string>* want = m.find(key);
          // A key that the model lacks must count 0 values; one that it has is checked below at
          // its first and last value.
          ASSERT_EQ(K_hash_dict_get_count(d.get(), key.c_str()), want ? want->size() : 0) << key;
          if (want) {
            ASSERT_STREQ(K_hash_dict_get(d.get(), key.c_str()), want->front().c_str());
            ASSERT_STREQ(K_hash_dict_get_nth(d.get(), key.c_str(), want->size() - 1),
                         want->back().c_str());
          } else {
            ASSERT_EQ(K_hash_dict_get(d.get(), key.c_str()), nullptr) << key;
          }
        }
      }
      // Happens after operations 9972, 19945 and 29918, so clearing is tried on a dictionary with
      // a long past, which then has to fill up again.
      if (op % 9973 == 9972) {
        K_hash_dict_clear(d.get());
        m.clear();
      }
      // The copy is made before reset() destroys the old dictionary, and the run goes on with the
      // copy, so later operations test it as fully as an original.
      if (small && op % 97 == 96) d.reset(K_hash_dict_duplicate(d.get()));
      // The model is cleared along with the fresh start, since both sides must be empty at the
      // same moment.
      if (small && op % 389 == 388) {
        d = make(flags);
        m.clear();
      }
      // A full comparison is costly next to one operation, so it is made once in 500; the cheap
      // checks above run in between.
      if (op % 500 == 0) {
        ASSERT_EQ(K_hash_dict_count(d.get()), m.count()) << "after op " << op;
        ASSERT_EQ(walk(d.get()), m.pairs()) << "after op " << op;
      }
    }
    ASSERT_EQ(walk(d.get()), m.pairs());
    ASSERT_EQ(walk_cursor(d.get()), m.pairs());
    Dict copy(K_hash_dict_duplicate(d.get()));
    ASSERT_EQ(walk(copy.get()), m.pairs());
  }
}

}  // namespace
