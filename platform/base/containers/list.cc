/*
 * Backs the C list calls with C++ containers: one vector-based template serves strings, numbers
 * and pointers, and a separate doubly linked list hands out its nodes as handles. The exported
 * functions check their pointers, turn a thrown exception into false and pass the work on to the
 * container. A list created as sorted picks the place of an appended item itself and refuses
 * insertion by index, which is what keeps its binary searches valid. Nothing here takes a lock, so
 * threads that share a list must serialise their calls.
 */
#include "kbase/list.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// The items of a string, number or pointer list; `Less` orders them when the list is sorted.
template <class T, class Less>
class Items {
 public:
  Items(bool sorted, Less less) : sorted_(sorted), less_(std::move(less)) {}

  bool sorted() const { return sorted_; }
  size_t size() const { return v_.size(); }
  const T* nth(size_t n) const { return n < v_.size() ? &v_[n] : nullptr; }

  // An item goes after those equal to it, so duplicates keep the order they were added in:
  // appending 5 to a sorted {3, 5, 8} puts it at index 2. `std::move` is only a cast, so `x` is
  // still intact while the search reads it.
  void append(T x) {
    if (sorted_)
      v_.insert(std::upper_bound(v_.begin(), v_.end(), x, less_), std::move(x));
    else
      v_.push_back(std::move(x));
  }
  bool insert_at(size_t n, T x) {
    // An index chosen by the caller could break the sorted order. `n` equal to the size is allowed
    // and appends.
    if (sorted_ || n > v_.size()) return false;
    v_.insert(v_.begin() + static_cast<std::ptrdiff_t>(n), std::move(x));
    return true;
  }
  bool take(size_t n, T* out) {
    // On failure `*out` is left as it was; on success the items behind `n` move down by one index.
    if (n >= v_.size()) return false;
    *out = std::move(v_[n]);
    v_.erase(v_.begin() + static_cast<std::ptrdiff_t>(n));
    return true;
  }
  // The first item for which `eq` holds; a sorted list looks only where `x` would go.
  template <class U, class Eq>
  size_t find(const U& x, Eq eq) const {
    // In a sorted {3, 5, 5, 8}, looking for 5 lands on index 1 and matches; looking for 6 lands on
    // the 8, fails `eq` and ends the search.
    auto it = sorted_ ? std::lower_bound(v_.begin(), v_.end(), x, less_) : v_.begin();
    for (; it != v_.end(); ++it) {
      if (eq(*it)) return static_cast<size_t>(it - v_.begin());
      if (sorted_) break;
    }
    return K_LIST_NPOS;
  }
  std::vector<T>& items() { return v_; }

 private:
  bool sorted_;
  Less less_;
  std::vector<T> v_;
};

// Taking both sides as views lets a search by C string run without building a std::string. The
// order is by byte value, so "Z" comes before "a".
struct StrLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a < b; }
};

// A negative result from `cmp` means `a` goes first. The callback must order items consistently,
// and items must not change their rank while listed, or the binary searches miss them.
struct PtrLess {
  bool operator()(const void* a, const void* b) const { return cmp(a, b, arg) < 0; }
  K_ptr_list_cmp_cb cmp;
  void* arg;
};

}  // namespace

struct K_str_list_s {
  Items<std::string, StrLess> rep;
};
struct K_u64_list_s {
  Items<uint64_t, std::less<uint64_t>> rep;
};
struct K_ptr_list_s {
  ~K_ptr_list_s() {
    // This body runs before `rep` is destroyed, so the items are still there to be walked.
    if (destroy)
      for (void* p : rep.items()) destroy(p);
  }
  K_ptr_list_cmp_cb cmp;
  K_ptr_list_free_cb destroy;
  void* arg;
  Items<void*, PtrLess> rep;
};

struct K_linked_list_node_s {
  K_linked_list_node_s* prev;
  K_linked_list_node_s* next;
  // Lets removal refuse a node that belongs to another list.
  K_linked_list_s* owner;
  void* value;
};
struct K_linked_list_s {
  K_linked_list_node_s* head = nullptr;
  K_linked_list_node_s* tail = nullptr;
  size_t count = 0;
};

// No exception leaves these calls: a failed allocation ends in false or NULL.
extern "C" {

// --- strings ---

K_str_list_t* K_str_list_create(unsigned flags) {
  return new (std::nothrow) K_str_list_s{{(flags & K_LIST_SORTED) != 0, StrLess{}}};
}

void K_str_list_destroy(K_str_list_t* l) { delete l; }

bool K_str_list_append(K_str_list_t* l, const char* s) {
  if (!l || !s) return false;
  try {
    // The copy into a std::string can throw as well as the vector's growth, so both happen inside
    // the try.
    l->rep.append(s);
    return true;
  } catch (...) {
    return false;
  }
}

bool K_str_list_insert_at(K_str_list_t* l, size_t n, const char* s) {
  if (!l || !s) return false;
  try {
    return l->rep.insert_at(n, s);
  } catch (...) {
    return false;
  }
}

const char* K_str_list_get_nth(const K_str_list_t* l, size_t n) {
  const std::string* s = l ? l->rep.nth(n) : nullptr;
  // The characters belong to the list. Any later append, insertion or removal may move the string,
  // so the pointer should not be kept across one.
  return s ? s->c_str() : nullptr;
}

bool K_str_list_remove_nth(K_str_list_t* l, size_t n) {
  std::string gone;
  return l && l->rep.take(n, &gone);
}

size_t K_str_list_count(const K_str_list_t* l) { return l ? l->rep.size() : 0; }

size_t K_str_list_find(const K_str_list_t* l, const char* s) {
  if (!l || !s) return K_LIST_NPOS;
  std::string_view x(s);
  return l->rep.find(x, [x](const std::string& item) { return item == x; });
}

// --- numbers ---

K_u64_list_t* K_u64_list_create(unsigned flags) {
  return new (std::nothrow) K_u64_list_s{{(flags & K_LIST_SORTED) != 0, std::less<uint64_t>{}}};
}

void K_u64_list_destroy(K_u64_list_t* l) { delete l; }

bool K_u64_list_append(K_u64_list_t* l, uint64_t v) {
  if (!l) return false;
  try {
    l->rep.append(v);
    return true;
  } catch (...) {
    return false;
  }
}

bool K_u64_list_insert_at(K_u64_list_t* l, size_t n, uint64_t v) {
  if (!l) return false;
  try {
    return l->rep.insert_at(n, v);
  } catch (...) {
    return false;
  }
}

bool K_u64_list_get_nth(const K_u64_list_t* l, size_t n, uint64_t* out) {
  const uint64_t* v = l ? l->rep.nth(n) : nullptr;
  if (!v) return false;
  // A null `out` just asks whether index `n` exists.
  if (out) *out = *v;
  return true;
}

bool K_u64_list_remove_nth(K_u64_list_t* l, size_t n) {
  uint64_t gone;
  return l && l->rep.take(n, &gone);
}

size_t K_u64_list_count(const K_u64_list_t* l) { return l ? l->rep.size() : 0; }

size_t K_u64_list_find(const K_u64_list_t* l, uint64_t v) {
  if (!l) return K_LIST_NPOS;
  return l->rep.find(v, [v](uint64_t item) { return item == v; });
}

// --- pointers ---

K_ptr_list_t* K_ptr_list_create(unsigned flags, K_ptr_list_cmp_cb cmp, K_ptr_list_free_cb destroy,
                                void* arg) {
  const bool sorted = flags & K_LIST_SORTED;
  // Without a comparison there is no order to keep.
  if (sorted && !cmp) return nullptr;
  return new (std::nothrow) K_ptr_list_s{cmp, destroy, arg, {sorted, PtrLess{cmp, arg}}};
}

void K_ptr_list_destroy(K_ptr_list_t* l) { delete l; }

bool K_ptr_list_append(K_ptr_list_t* l, void* item) {
  // Null items are refused because the get and take calls return NULL for "no such index". When
  // false is returned, the list has not taken the item and will not destroy it.
  if (!l || !item) return false;
  try {
    l->rep.append(item);
    return true;
  } catch (...) {
    return false;
  }
}

bool K_ptr_list_insert_at(K_ptr_list_t* l, size_t n, void* item) {
  if (!l || !item) return false;
  try {
    return l->rep.insert_at(n, item);
  } catch (...) {
    return false;
  }
}

void* K_ptr_list_get_nth(const K_ptr_list_t* l, size_t n) {
  void* const* p = l ? l->rep.nth(n) : nullptr;
  return p ? *p : nullptr;
}

// The item leaves the list without its destroy callback being run; the caller now has it.
void* K_ptr_list_take_nth(K_ptr_list_t* l, size_t n) {
  void* item = nullptr;
  return l && l->rep.take(n, &item) ? item : nullptr;
}

bool K_ptr_list_remove_nth(K_ptr_list_t* l, size_t n) {
  void* item = K_ptr_list_take_nth(l, n);
  if (!item) return false;
  // The item is already out of the list here, so a callback that looks at the list no longer finds
  // it.
  if (l->destroy) l->destroy(item);
  return true;
}

size_t K_ptr_list_count(const K_ptr_list_t* l) { return l ? l->rep.size() : 0; }

size_t K_ptr_list_find(const K_ptr_list_t* l, const void* item) {
  if (!l || !item) return K_LIST_NPOS;
  // Items match by address here; such a list is unsorted, since creation demands `cmp` for a
  // sorted one.
  if (!l->cmp) return l->rep.find(item, [item](const void* p) { return p == item; });
  // The match is whatever `cmp` calls equal, which may be a different pointer from `item`.
  return l->rep.find(item, [l, item](const void* p) { return l->cmp(p, item, l->arg) == 0; });
}

// --- linked list ---

K_linked_list_t* K_linked_list_create(void) { return new (std::nothrow) K_linked_list_s; }

void K_linked_list_destroy(K_linked_list_t* l) {
  if (!l) return;
  // `n->next` is read before the node is deleted. The values are not freed; they stay the
  // caller's.
  for (K_linked_list_node_s* n = l->head; n;) delete std::exchange(n, n->next);
  delete l;
}

K_linked_list_node_t* K_linked_list_push_front(K_linked_list_t* l, void* value) {
  if (!l) return nullptr;
  auto* n = new (std::nothrow) K_linked_list_node_s{nullptr, l->head, l, value};
  if (!n) return nullptr;
  (l->head ? l->head->prev : l->tail) = n;
  // Moved only after the old head has been linked back to `n`; in an empty list `tail` was set to
  // `n` instead.
  l->head = n;
  ++l->count;
  return n;
}

K_linked_list_node_t* K_linked_list_push_back(K_linked_list_t* l, void* value) {
  if (!l) return nullptr;
  auto* n = new (std::nothrow) K_linked_list_node_s{l->tail, nullptr, l, value};
  if (!n) return nullptr;
  (l->tail ? l->tail->next : l->head) = n;
  l->tail = n;
  ++l->count;
  return n;
}

bool K_linked_list_remove(K_linked_list_t* l, K_linked_list_node_t* node) {
  // The check reads the node, so a node that was already removed must not be passed again. In A,
  // B, C, removing B joins A and C, while removing A makes B the head with a null `prev`.
  if (!l || !node || node->owner != l) return false;
  (node->prev ? node->prev->next : l->head) = node->next;
  (node->next ? node->next->prev : l->tail) = node->prev;
  --l->count;
  delete node;
  return true;
}

K_linked_list_node_t* K_linked_list_first(const K_linked_list_t* l) {
  return l ? l->head : nullptr;
}

K_linked_list_node_t* K_linked_list_next(const K_linked_list_node_t* node) {
  // A loop that removes nodes must fetch the next one before removing the current one.
  return node ? node->next : nullptr;
}

void* K_linked_list_value(const K_linked_list_node_t* node) {
  // NULL can also be a stored value, since the push calls accept it.
  return node ? node->value : nullptr;
}

size_t K_linked_list_count(const K_linked_list_t* l) { return l ? l->count : 0; }

}  // extern "C"
