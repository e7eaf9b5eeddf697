/*
 * Exercises the keyed store through its C interface: a typed setter puts a value under a 64-bit
 * key, and the getter of the same kind reads it back. Ownership is watched through objects whose
 * destructor callback appends an id to a vector, so the vector shows which objects were freed and
 * when. Further cases let a destructor call back into the store that is freeing it, and pass null
 * stores and values.
 */
#include "kbase/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kbase/handles.hpp"

namespace {

using Store = k::StorePtr;

enum Kind { kBool, kUint, kInt, kStr, kPtr };

// Objects whose destructor records that it ran.
struct Tracked {
  std::vector<int>* freed;
  int id;
};
void free_tracked(void* p) {
  auto* t = static_cast<Tracked*>(p);
  t->freed->push_back(t->id);
  delete t;
}

int g_object = 0;

// The numbers are the ends of their ranges, so a store that narrowed them or mixed up signedness
// would return something else.
void set_kind(K_store_t* s, uint64_t key, Kind kind) {
  switch (kind) {
    case kBool: ASSERT_TRUE(K_store_set_bool(s, key, true)); break;
    case kUint: ASSERT_TRUE(K_store_set_uint(s, key, UINT64_MAX)); break;
    case kInt: ASSERT_TRUE(K_store_set_int(s, key, INT64_MIN)); break;
    case kStr: ASSERT_TRUE(K_store_set_str(s, key, "text")); break;
    // There is no destructor because g_object has static storage and must not be deleted.
    case kPtr: ASSERT_TRUE(K_store_set_ptr(s, key, &g_object, nullptr)); break;
  }
}

TEST(Store, GetFindsOnlyItsOwnKindAndLeavesTheDefaultOtherwise) {
  const Kind kinds[] = {kBool, kUint, kInt, kStr, kPtr};
  for (Kind stored : kinds) {
    SCOPED_TRACE(testing::Message() << "stored kind " << stored);
    Store s(K_store_create());
    set_kind(s.get(), UINT64_MAX, stored);

    // Every default differs from the value set_kind stores, so a getter that writes its output on
    // a kind mismatch is caught below.
    bool b = false;
    uint64_t u = 7;
    int64_t i = 7;
    const char* str = "default";
    void* p = nullptr;
    EXPECT_EQ(K_store_get_bool(s.get(), UINT64_MAX, &b), stored == kBool);
    EXPECT_EQ(K_store_get_uint(s.get(), UINT64_MAX, &u), stored == kUint);
    EXPECT_EQ(K_store_get_int(s.get(), UINT64_MAX, &i), stored == kInt);
    EXPECT_EQ(K_store_get_str(s.get(), UINT64_MAX, &str), stored == kStr);
    EXPECT_EQ(K_store_get_ptr(s.get(), UINT64_MAX, &p), stored == kPtr);
    EXPECT_EQ(b, stored == kBool);
    EXPECT_EQ(u, stored == kUint ? UINT64_MAX : 7u);
    EXPECT_EQ(i, stored == kInt ? INT64_MIN : 7);
    EXPECT_STREQ(str, stored == kStr ? "text" : "default");
    EXPECT_EQ(p, stored == kPtr ? &g_object : nullptr);
    // Taking empties the key only when it holds a pointer. In the other four rounds the take fails
    // and the value must still be there on the next line.
    EXPECT_EQ(K_store_take_ptr(s.get(), UINT64_MAX), stored == kPtr ? &g_object : nullptr);
    EXPECT_EQ(K_store_exists(s.get(), UINT64_MAX), stored != kPtr);

    EXPECT_FALSE(K_store_exists(s.get(), 0));
    EXPECT_FALSE(K_store_get_uint(s.get(), 0, &u));
  }
}

TEST(Store, AKeyHoldsOneValueWhateverItsKind) {
  Store s(K_store_create());
  ASSERT_TRUE(K_store_set_uint(s.get(), 1, 5));
  ASSERT_TRUE(K_store_set_str(s.get(), 1, "now a string"));
  ASSERT_TRUE(K_store_set_bool(s.get(), 2, false));
  // Three sets leave two entries, because the string replaced the number under key 1.
  EXPECT_EQ(K_store_count(s.get()), 2u);
  // With a null output the getter only tells whether the key holds that kind.
  EXPECT_FALSE(K_store_get_uint(s.get(), 1, nullptr));
  EXPECT_TRUE(K_store_get_str(s.get(), 1, nullptr));
  bool b = true;
  // The stored value is false, so "found" and the value itself have to be reported separately.
  EXPECT_TRUE(K_store_get_bool(s.get(), 2, &b));
  EXPECT_FALSE(b);
  EXPECT_TRUE(K_store_remove(s.get(), 1));
  EXPECT_FALSE(K_store_remove(s.get(), 1));
  EXPECT_EQ(K_store_count(s.get()), 1u);
}

TEST(Store, StringsAreCopiedIn) {
  Store s(K_store_create());
  char buf[] = "4111";
  ASSERT_TRUE(K_store_set_str(s.get(), 9, buf));
  // Only the four characters change, not the terminator. A store that kept the caller's pointer
  // would now return "xxxx".
  std::memset(buf, 'x', 4);
  const char* got = nullptr;
  ASSERT_TRUE(K_store_get_str(s.get(), 9, &got));
  EXPECT_STREQ(got, "4111");
}

class StoreObjects : public testing::Test {
 protected:
  Tracked* object(int id) { return new Tracked{&freed_, id}; }
  bool put(uint64_t key, Tracked* t) { return K_store_set_ptr(s_.get(), key, t, free_tracked); }

  std::vector<int> freed_;
  // Declared after freed_ and therefore destroyed before it: destructors that run while the store
  // goes away still append to a live vector.
  Store s_{K_store_create()};
};

TEST_F(StoreObjects, ReplacingOrRemovingFreesTheOldObject) {
  ASSERT_TRUE(put(1, object(1)));
  ASSERT_TRUE(put(1, object(2)));
  EXPECT_EQ(freed_, (std::vector<int>{1}));
  // Replacing with another kind of value frees the held object as well.
  ASSERT_TRUE(K_store_set_bool(s_.get(), 1, true));
  EXPECT_EQ(freed_, (std::vector<int>{1, 2}));
  ASSERT_TRUE(put(2, object(3)));
  ASSERT_TRUE(K_store_remove(s_.get(), 2));
  EXPECT_EQ(freed_, (std::vector<int>{1, 2, 3}));
}

TEST_F(StoreObjects, SettingTheHeldObjectAgainDoesNotFreeIt) {
  Tracked* t = object(1);
  ASSERT_TRUE(put(1, t));
  // Treating this as an ordinary replacement would free t and leave the store with a dangling
  // pointer.
  ASSERT_TRUE(put(1, t));
  EXPECT_TRUE(freed_.empty());
  void* got = nullptr;
  ASSERT_TRUE(K_store_get_ptr(s_.get(), 1, &got));
  EXPECT_EQ(got, t);
}

TEST_F(StoreObjects, TakenObjectIsTheCallersAndDestroyFreesTheRest) {
  Tracked* kept = object(1);
  ASSERT_TRUE(put(1, kept));
  ASSERT_TRUE(put(2, object(2)));
  ASSERT_TRUE(put(3, object(3)));
  EXPECT_EQ(K_store_take_ptr(s_.get(), 1), kept);
  EXPECT_FALSE(K_store_exists(s_.get(), 1));
  s_.reset();
  // Sorted because the order in which destroy frees objects is not part of what is tested.
  std::sort(freed_.begin(), freed_.end());
  EXPECT_EQ(freed_, (std::vector<int>{2, 3}));
  // The store gave this object up, so the test has to delete it.
  free_tracked(kept);
}

TEST_F(StoreObjects, FailedSetStillFreesTheObject) {
  // The object is freed even though there is no store to hold it, so a caller must not free it
  // again after a failed set.
  EXPECT_FALSE(K_store_set_ptr(nullptr, 1, object(1), free_tracked));
  EXPECT_EQ(freed_, (std::vector<int>{1}));
  EXPECT_FALSE(K_store_set_ptr(s_.get(), 1, nullptr, free_tracked));
  EXPECT_FALSE(K_store_exists(s_.get(), 1));
}

// A destructor that reaches into the store that is freeing it (a parked object that clears
// related state) must find the store whole.
struct Reentrant {
  K_store_t* store;
  uint64_t touch;
};
// Inserts one key, removes its neighbour and looks up key 1, so the map is both changed and read
// while an entry is being freed.
void free_reentrant(void* p) {
  auto* r = static_cast<Reentrant*>(p);
  K_store_set_uint(r->store, r->touch, 1);
  K_store_remove(r->store, r->touch + 1);
  K_store_get_ptr(r->store, 1, nullptr);
  delete r;
}

TEST(Store, DestructorMayUseTheStore) {
  Store s(K_store_create());
  for (uint64_t k = 100; k < 164; ++k) ASSERT_TRUE(K_store_set_int(s.get(), k, -1));
  // Replacing grows the map from inside the destructor.
  ASSERT_TRUE(K_store_set_ptr(s.get(), 1, new Reentrant{s.get(), 1000}, free_reentrant));
  ASSERT_TRUE(K_store_set_bool(s.get(), 1, true));
  EXPECT_TRUE(K_store_exists(s.get(), 1000));
  // Here the destructor hits keys filled by the loop above: it overwrites 100 and removes 101.
  ASSERT_TRUE(K_store_set_ptr(s.get(), 2, new Reentrant{s.get(), 100}, free_reentrant));
  ASSERT_TRUE(K_store_remove(s.get(), 2));
  EXPECT_FALSE(K_store_exists(s.get(), 101));
  ASSERT_TRUE(K_store_set_ptr(s.get(), 3, new Reentrant{s.get(), 200}, free_reentrant));
  s.reset();  // the destructor runs during destroy; ASan checks what it touches
}

TEST(Store, NullStoreIsRefused) {
  EXPECT_FALSE(K_store_set_bool(nullptr, 1, true));
  EXPECT_FALSE(K_store_set_str(nullptr, 1, "x"));
  Store s(K_store_create());
  EXPECT_FALSE(K_store_set_str(s.get(), 1, nullptr));
  bool b = true;
  EXPECT_FALSE(K_store_get_bool(nullptr, 1, &b));
  EXPECT_FALSE(K_store_get_str(nullptr, 1, nullptr));
  EXPECT_EQ(K_store_take_ptr(nullptr, 1), nullptr);
  EXPECT_FALSE(K_store_exists(nullptr, 1));
  EXPECT_FALSE(K_store_remove(nullptr, 1));
  EXPECT_EQ(K_store_count(nullptr), 0u);
  K_store_destroy(nullptr);
}

}  // namespace
