#pragma once
// What the load flows keep in the state store for one load: owned lists under their keys, and
// the loop index (absent before the first step of a loop).

#include <cstddef>
#include <cstdint>
#include <utility>

#include "drivers/cros/driver.h"
#include "kbase/store.h"

namespace kd::cros {

// The object under `key`; null when absent.
template <class T>
T* kept(KD_dev_t* dev, uint64_t key) {
  void* p = nullptr;
  if (!K_store_get_ptr(dev->state, key, &p)) return nullptr;
  return static_cast<T*>(p);
}

// Stores `value` under `key`, replacing what was there; the store owns it.
template <class T>
T* keep(KD_dev_t* dev, uint64_t key, T value) {
  T* p = new T(std::move(value));
  K_store_set_ptr(dev->state, key, p, [](void* v) { delete static_cast<T*>(v); });
  return p;
}

// Advances the loop index (absent gives 0): true with `*i` while it is below `count`.
inline bool next_index(KD_dev_t* dev, size_t count, size_t* i) {
  const uint64_t v = has(dev, kLoadIndex) ? get_uint(dev, kLoadIndex) + 1 : 0;
  set_uint(dev, kLoadIndex, v);
  *i = static_cast<size_t>(v);
  return v < count;
}
inline size_t current_index(KD_dev_t* dev) { return static_cast<size_t>(get_uint(dev, kLoadIndex)); }

}  // namespace kd::cros
