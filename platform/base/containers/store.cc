/*
 * Keeps values of five types under 64-bit keys, each in a variant. The setters build a value and
 * give it to the store's `set`, which adds or replaces; the getters ask for one exact type, so a
 * key holding another type looks absent and nothing is converted. Pointers are held with their
 * destructor callback, which runs when they are replaced, removed or still present at destruction,
 * unless they were taken out first. There is no locking, so threads sharing a store must serialise
 * their calls.
 */
#include "kbase/store.h"

#include <cstring>
#include <functional>
#include <new>
#include <unordered_map>
#include <utility>
#include <variant>

#include "containers/wipe.h"

namespace {

// An object with its destructor; freed when the holder goes.
class Owned {
 public:
  Owned(void* obj, K_store_free_cb destroy) : obj_(obj), destroy_(destroy) {}
  // The source is left null, so only one holder ever runs the destructor.
  Owned(Owned&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)), destroy_(o.destroy_) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      reset();
      obj_ = std::exchange(o.obj_, nullptr);
      destroy_ = o.destroy_;
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  void* get() const { return obj_; }
  void* release() { return std::exchange(obj_, nullptr); }
  void set_destroy(K_store_free_cb destroy) { destroy_ = destroy; }

 private:
  void reset() {
    // The pointer is cleared before the callback runs, so the holder no longer refers to an object
    // that is being freed.
    if (void* p = std::exchange(obj_, nullptr); p && destroy_) destroy_(p);
  }

  void* obj_;
  K_store_free_cb destroy_;
};

using Value = std::variant<bool, uint64_t, int64_t, k::WipedString, Owned>;
using Map = std::unordered_map<uint64_t, Value, std::hash<uint64_t>, std::equal_to<uint64_t>,
                               k::WipeAllocator<std::pair<const uint64_t, Value>>>;

}  // namespace

struct K_store_s {
  // Puts `v` under `key`. The old value is freed only after the map is whole again, so that a
  // destructor that reaches into this store finds it consistent.
  bool set(uint64_t key, Value&& v) {
    // Starts as a bool, which owns nothing, and is declared outside the try so that it outlives
    // the changes to the map.
    Value old(false);
    try {
      auto it = map.find(key);
      if (it == map.end()) {
        map.emplace(key, std::move(v));
      } else {
        old = std::move(it->second);
        it->second = std::move(v);
      }
      return true;
    } catch (...) {
      return false;
    }
  }

  template <class T>
  const T* find(uint64_t key) const {
    auto it = map.find(key);
    // A value set as uint64_t 5 is not found when asked for as int64_t.
    return it == map.end() ? nullptr : std::get_if<T>(&it->second);
  }

  Map map;
};

namespace {

template <class T>
bool get(const K_store_t* s, uint64_t key, T* out) {
  if (!s) return false;
  const T* v = s->find<T>(key);
  if (!v) return false;
  // A null `out` tests for the key and its type; when the lookup fails, `*out` is left alone.
  if (out) *out = *v;
  return true;
}

}  // namespace

// No exception leaves these calls: a failed allocation ends in false or NULL.
extern "C" {

K_store_t* K_store_create(void) { return new (std::nothrow) K_store_s; }

void K_store_destroy(K_store_t* s) {
  if (!s) return;
  Map values = std::move(s->map);
  // A moved-from map is valid but its contents are unspecified; this makes it surely empty.
  s->map.clear();
  values.clear();  // destructors may still look into `s`: it is empty, not gone
  delete s;
}

bool K_store_set_bool(K_store_t* s, uint64_t key, bool value) {
  // Naming the alternative keeps overload resolution from choosing between bool and the integer
  // types.
  return s && s->set(key, Value(std::in_place_type<bool>, value));
}

bool K_store_set_uint(K_store_t* s, uint64_t key, uint64_t value) {
  return s && s->set(key, Value(std::in_place_type<uint64_t>, value));
}

bool K_store_set_int(K_store_t* s, uint64_t key, int64_t value) {
  return s && s->set(key, Value(std::in_place_type<int64_t>, value));
}

bool K_store_set_str(K_store_t* s, uint64_t key, const char* value) {
  if (!s || !value) return false;
  try {
    return s->set(key, Value(std::in_place_type<k::WipedString>, value, std::strlen(value)));
  } catch (...) {
    return false;
  }
}

bool K_store_set_ptr(K_store_t* s, uint64_t key, void* obj, K_store_free_cb destroy) {
  // Takes the object over at once, so every failure below destroys it through `destroy`. The
  // caller must not free it after a false return.
  Owned held(obj, destroy);
  if (!s || !obj) return false;
  auto it = s->map.find(key);
  if (it != s->map.end()) {
    if (Owned* cur = std::get_if<Owned>(&it->second); cur && cur->get() == obj) {
      // The same object is being set again: replacing the value would free it while the new entry
      // still pointed to it. Only the callback changes.
      held.release();
      cur->set_destroy(destroy);
      return true;
    }
  }
  return s->set(key, Value(std::in_place_type<Owned>, std::move(held)));
}

bool K_store_get_bool(const K_store_t* s, uint64_t key, bool* out) { return get(s, key, out); }

bool K_store_get_uint(const K_store_t* s, uint64_t key, uint64_t* out) {
  return get(s, key, out);
}

bool K_store_get_int(const K_store_t* s, uint64_t key, int64_t* out) { return get(s, key, out); }

bool K_store_get_str(const K_store_t* s, uint64_t key, const char** out) {
  const k::WipedString* v = s ? s->find<k::WipedString>(key) : nullptr;
  if (!v) return false;
  // Points into the stored string, so it holds until this key is replaced or removed or the store
  // is destroyed. Adding other keys does not move it, as unordered_map keeps its elements in
  // place.
  if (out) *out = v->c_str();
  return true;
}

bool K_store_get_ptr(const K_store_t* s, uint64_t key, void** out) {
  const Owned* v = s ? s->find<Owned>(key) : nullptr;
  if (!v) return false;
  // The object still belongs to the store; the caller must not free it.
  if (out) *out = v->get();
  return true;
}

void* K_store_take_ptr(K_store_t* s, uint64_t key) {
  if (!s) return nullptr;
  auto it = s->map.find(key);
  if (it == s->map.end()) return nullptr;
  Owned* v = std::get_if<Owned>(&it->second);
  if (!v) return nullptr;
  // Released before the erase, which would otherwise run the destructor on the object being
  // returned.
  void* obj = v->release();
  s->map.erase(it);
  return obj;
}

bool K_store_exists(const K_store_t* s, uint64_t key) { return s && s->map.count(key); }

bool K_store_remove(K_store_t* s, uint64_t key) {
  if (!s) return false;
  auto it = s->map.find(key);
  if (it == s->map.end()) return false;
  auto node = s->map.extract(it);  // freed when this returns, with the map already whole
  return true;
}

size_t K_store_count(const K_store_t* s) { return s ? s->map.size() : 0; }

}  // extern "C"
