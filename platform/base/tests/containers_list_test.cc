/*
 * Checks the four list types of the C interface: strings, 64-bit numbers, pointers with optional
 * ownership, and a linked list addressed by node. The tests change a list and then copy it into a
 * vector, so that order and content are compared in one step. Sorted lists choose the place of
 * each appended item themselves, while unsorted ones keep the positions given. For the pointer
 * list the tests also record which items get freed and when, which shows who owns an item after
 * remove, take and destroy.
 */
#include "kbase/list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kbase/handles.hpp"

namespace {

using StrList = k::StrListPtr;
using U64List = k::U64ListPtr;
using PtrList = k::PtrListPtr;
using LinkedList = k::LinkedListPtr;

std::vector<std::string> items(const K_str_list_t* l) {
  std::vector<std::string> out;
  for (size_t i = 0; i < K_str_list_count(l); ++i) out.push_back(K_str_list_get_nth(l, i));
  return out;
}

// Has no need of the count: the loop ends when get_nth refuses the first index past the end.
std::vector<uint64_t> items(const K_u64_list_t* l) {
  std::vector<uint64_t> out;
  uint64_t v = 0;
  for (size_t i = 0; K_u64_list_get_nth(l, i, &v); ++i) out.push_back(v);
  return out;
}

TEST(StrList, UnsortedKeepsPositionsGiven) {
  StrList l(K_str_list_create(0));
  ASSERT_TRUE(K_str_list_append(l.get(), "b"));
  ASSERT_TRUE(K_str_list_append(l.get(), "d"));
  ASSERT_TRUE(K_str_list_insert_at(l.get(), 0, "a"));
  // Index 2 of a, b, d puts "c" ahead of "d".
  ASSERT_TRUE(K_str_list_insert_at(l.get(), 2, "c"));
  // An index equal to the count is allowed and appends; with five items then present, 6 is beyond
  // that and is refused.
  ASSERT_TRUE(K_str_list_insert_at(l.get(), 4, "e"));
  EXPECT_FALSE(K_str_list_insert_at(l.get(), 6, "past"));
  EXPECT_EQ(items(l.get()), (std::vector<std::string>{"a", "b", "c", "d", "e"}));

  EXPECT_TRUE(K_str_list_remove_nth(l.get(), 1));
  // Four items are left after the first remove, so index 4 is now just past the end.
  EXPECT_FALSE(K_str_list_remove_nth(l.get(), 4));
  EXPECT_EQ(items(l.get()), (std::vector<std::string>{"a", "c", "d", "e"}));
  EXPECT_EQ(K_str_list_get_nth(l.get(), 4), nullptr);
  EXPECT_EQ(K_str_list_find(l.get(), "d"), 2u);
  EXPECT_EQ(K_str_list_find(l.get(), "b"), K_LIST_NPOS);
}

TEST(StrList, SortedPlacesEachAppendAndFindsTheFirstEqual) {
  StrList l(K_str_list_create(K_LIST_SORTED));
  // Includes an empty string, a duplicate and a word that starts with byte 0xc3. Comparing bytes
  // as signed values would put that word first instead of last.
  for (const char* s : {"pear", "apple", "Zebra", "fig", "apple", "", "\xc3\xa9t\xc3\xa9"})
    ASSERT_TRUE(K_str_list_append(l.get(), s));
  // Byte order: upper case before lower case, bytes >= 0x80 last.
  EXPECT_EQ(items(l.get()), (std::vector<std::string>{"", "Zebra", "apple", "apple", "fig", "pear",
                                                      "\xc3\xa9t\xc3\xa9"}));
  // The two equal items stand at 2 and 3, and the search must give the lower index.
  EXPECT_EQ(K_str_list_find(l.get(), "apple"), 2u);
  EXPECT_EQ(K_str_list_find(l.get(), "banana"), K_LIST_NPOS);
  EXPECT_EQ(K_str_list_find(l.get(), "zzz"), K_LIST_NPOS);
  // A caller's position could break the order, so a sorted list refuses it, even at index 0.
  EXPECT_FALSE(K_str_list_insert_at(l.get(), 0, "a"));
}

TEST(U64List, SortedOrderIsNumeric) {
  struct Case {
    std::vector<uint64_t> in;
    std::vector<uint64_t> sorted;
  };
  // The large values guard the comparison: treated as signed, or compared by a subtraction cut to
  // int, 1 << 63 and UINT64_MAX would not come out above 7.
  const Case cases[] = {
      {{}, {}},
      {{5}, {5}},
      {{3, 1, 2}, {1, 2, 3}},
      {{UINT64_MAX, 0, 1ull << 63, 7, 7}, {0, 7, 7, 1ull << 63, UINT64_MAX}},
      {{10, 9, 8, 7, 6, 5}, {5, 6, 7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    U64List sorted(K_u64_list_create(K_LIST_SORTED));
    U64List plain(K_u64_list_create(0));
    for (uint64_t v : c.in) {
      ASSERT_TRUE(K_u64_list_append(sorted.get(), v));
      ASSERT_TRUE(K_u64_list_append(plain.get(), v));
    }
    EXPECT_EQ(items(sorted.get()), c.sorted);
    EXPECT_EQ(items(plain.get()), c.in);
    for (size_t i = 0; i < c.sorted.size(); ++i) {
      // For 7 in 0, 7, 7, ... the result must be 1: the value there is 7 and the one before it is
      // not.
      size_t at = K_u64_list_find(sorted.get(), c.sorted[i]);
      ASSERT_NE(at, K_LIST_NPOS);
      EXPECT_EQ(c.sorted[at], c.sorted[i]);
      EXPECT_TRUE(at == 0 || c.sorted[at - 1] != c.sorted[i]) << "not the first equal";
    }
    // 4 is in none of the inputs, and falls below, above or between the sorted values depending on
    // the case.
    EXPECT_EQ(K_u64_list_find(sorted.get(), 4), K_LIST_NPOS);
  }
}

TEST(U64List, GetPastTheEndLeavesTheDefault) {
  U64List l(K_u64_list_create(0));
  ASSERT_TRUE(K_u64_list_append(l.get(), 1));
  ASSERT_TRUE(K_u64_list_insert_at(l.get(), 0, 0));
  uint64_t v = 42;
  EXPECT_FALSE(K_u64_list_get_nth(l.get(), 2, &v));
  // A refused read leaves the caller's variable as it was, so a default set beforehand survives.
  EXPECT_EQ(v, 42u);
  EXPECT_TRUE(K_u64_list_remove_nth(l.get(), 0));
  EXPECT_EQ(items(l.get()), (std::vector<uint64_t>{1}));
  EXPECT_FALSE(K_u64_list_get_nth(nullptr, 0, &v));
  EXPECT_EQ(K_u64_list_count(nullptr), 0u);
}

// Each item carries a pointer to the shared log, so the free function can record its key without
// any global state.
struct Item {
  int key;
  std::vector<int>* freed;
};
// Compares instead of subtracting, which could overflow for keys far apart; x > y yields 1 or 0
// for the remaining cases.
int by_key(const void* a, const void* b, void*) {
  int x = static_cast<const Item*>(a)->key, y = static_cast<const Item*>(b)->key;
  return x < y ? -1 : x > y;
}
// The key is logged before the delete, as it cannot be read afterwards.
void free_item(void* p) {
  auto* it = static_cast<Item*>(p);
  it->freed->push_back(it->key);
  delete it;
}

TEST(PtrList, OwningListFreesOnRemoveAndDestroyButNotOnTake) {
  std::vector<int> freed;
  PtrList l(K_ptr_list_create(K_LIST_SORTED, by_key, free_item, nullptr));
  ASSERT_TRUE(l);
  // From here on the list owns the items and frees them through free_item; the test keeps no
  // pointers of its own.
  for (int k : {30, 10, 20, 40}) ASSERT_TRUE(K_ptr_list_append(l.get(), new Item{k, &freed}));
  std::vector<int> keys;
  for (size_t i = 0; i < K_ptr_list_count(l.get()); ++i)
    keys.push_back(static_cast<Item*>(K_ptr_list_get_nth(l.get(), i))->key);
  EXPECT_EQ(keys, (std::vector<int>{10, 20, 30, 40}));

  // Serves only as a search key. Its null log is harmless because the list never owns it and so
  // never frees it.
  Item probe{30, nullptr};
  EXPECT_EQ(K_ptr_list_find(l.get(), &probe), 2u);  // by the comparison, not the pointer
  ASSERT_TRUE(K_ptr_list_remove_nth(l.get(), 2));
  EXPECT_EQ(freed, (std::vector<int>{30}));
  // Taking hands the item back to the caller: key 10 leaves the list without a call to free_item,
  // so it never appears in the log.
  auto* taken = static_cast<Item*>(K_ptr_list_take_nth(l.get(), 0));
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->key, 10);
  EXPECT_EQ(K_ptr_list_take_nth(l.get(), 5), nullptr);
  l.reset();
  // Destroying the list frees the two that remained, in list order, after the 30 removed earlier.
  EXPECT_EQ(freed, (std::vector<int>{30, 20, 40}));
  // The taken item outlives the list and is the test's to delete.
  delete taken;
}

TEST(PtrList, WithoutComparisonFindMatchesThePointerAndSortedNeedsOne) {
  // There is nothing to sort by without a comparison, so creation itself fails.
  EXPECT_EQ(K_ptr_list_create(K_LIST_SORTED, nullptr, nullptr, nullptr), nullptr);
  PtrList l(K_ptr_list_create(0, nullptr, nullptr, nullptr));
  // a and b hold equal numbers, so finding &a but not &b shows that addresses are compared, not
  // what they point at.
  int a = 1, b = 1, c = 2;
  ASSERT_TRUE(K_ptr_list_append(l.get(), &a));
  ASSERT_TRUE(K_ptr_list_insert_at(l.get(), 0, &c));
  // Null is not a valid item, which leaves a null from get_nth to mean past the end.
  EXPECT_FALSE(K_ptr_list_append(l.get(), nullptr));
  EXPECT_EQ(K_ptr_list_find(l.get(), &a), 1u);
  EXPECT_EQ(K_ptr_list_find(l.get(), &b), K_LIST_NPOS);
  EXPECT_TRUE(K_ptr_list_remove_nth(l.get(), 0));  // not owned: nothing freed
  EXPECT_EQ(K_ptr_list_get_nth(l.get(), 0), &a);
  EXPECT_EQ(K_ptr_list_get_nth(l.get(), 1), nullptr);
}

// Follows the nodes from first until next gives null. The list stores plain pointers, so the cast
// holds only for lists filled with int addresses, as they are here.
std::vector<int> values(const K_linked_list_t* l) {
  std::vector<int> out;
  for (K_linked_list_node_t* n = K_linked_list_first(l); n; n = K_linked_list_next(n))
    out.push_back(*static_cast<int*>(K_linked_list_value(n)));
  return out;
}

TEST(LinkedList, PushAndRemoveAtEitherEndAndInTheMiddle) {
  int v[] = {0, 1, 2, 3, 4};
  struct Case {
    const char* name;
    int remove;  // index into the nodes as pushed: 0 front, 2 middle, 4 back
    std::vector<int> after;
  };
  const Case cases[] = {
      {"front", 0, {1, 2, 3, 4}},
      {"middle", 2, {0, 1, 3, 4}},
      {"back", 4, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedList l(K_linked_list_create());
    // Indexed by final position, not by time of pushing: 2 goes in first, then 1, 3, 0 and 4 on
    // alternating sides, which gives 0 to 4 in order.
    K_linked_list_node_t* nodes[5];
    nodes[2] = K_linked_list_push_back(l.get(), &v[2]);
    nodes[1] = K_linked_list_push_front(l.get(), &v[1]);
    nodes[3] = K_linked_list_push_back(l.get(), &v[3]);
    nodes[0] = K_linked_list_push_front(l.get(), &v[0]);
    nodes[4] = K_linked_list_push_back(l.get(), &v[4]);
    EXPECT_EQ(values(l.get()), (std::vector<int>{0, 1, 2, 3, 4}));
    ASSERT_TRUE(K_linked_list_remove(l.get(), nodes[c.remove]));
    EXPECT_EQ(values(l.get()), c.after);
    EXPECT_EQ(K_linked_list_count(l.get()), 4u);
    // The ends stay linked: pushing on both sides after the remove still shows.
    int front = -1, back = 9;
    // A remove that left a stale first or last link would lose one of these two or attach it to
    // the removed node.
    ASSERT_TRUE(K_linked_list_push_front(l.get(), &front));
    ASSERT_TRUE(K_linked_list_push_back(l.get(), &back));
    std::vector<int> want = c.after;
    want.insert(want.begin(), -1);
    want.push_back(9);
    EXPECT_EQ(values(l.get()), want);
  }
}

TEST(LinkedList, RemovingEveryNodeEmptiesAndForeignNodesAreRefused) {
  LinkedList l(K_linked_list_create());
  LinkedList other(K_linked_list_create());
  int x = 1;
  K_linked_list_node_t* a = K_linked_list_push_back(l.get(), &x);
  K_linked_list_node_t* b = K_linked_list_push_back(l.get(), &x);
  K_linked_list_node_t* foreign = K_linked_list_push_back(other.get(), &x);
  // The node belongs to the other list. Unlinking it here would upset both lists' links and
  // counts, so it is refused, and the last checks find `other` unchanged.
  EXPECT_FALSE(K_linked_list_remove(l.get(), foreign));
  EXPECT_FALSE(K_linked_list_remove(l.get(), nullptr));
  ASSERT_TRUE(K_linked_list_remove(l.get(), b));
  // This is the only node left, both first and last, so removing it must reset both ends.
  ASSERT_TRUE(K_linked_list_remove(l.get(), a));
  EXPECT_EQ(K_linked_list_first(l.get()), nullptr);
  EXPECT_EQ(K_linked_list_count(l.get()), 0u);
  // An emptied list has to accept new nodes as a fresh one does.
  ASSERT_NE(K_linked_list_push_front(l.get(), &x), nullptr);
  EXPECT_EQ(values(l.get()), (std::vector<int>{1}));
  EXPECT_EQ(values(other.get()), (std::vector<int>{1}));
  EXPECT_EQ(K_linked_list_push_back(nullptr, &x), nullptr);
}

}  // namespace
