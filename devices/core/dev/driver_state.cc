// The drivers' state store shorthands.

#include "core/dev/driver_state.h"

#include "kbase/store.h"

namespace kd::state {

// Reads load the default into a local first and ignore what the store answers, so an absent key
// needs no branch; each helper works straight on dev->state and takes no lock.
bool get_bool(KD_dev_t* dev, uint64_t key) {
  bool v = false;
  K_store_get_bool(dev->state, key, &v);
  return v;
}
uint64_t get_uint(KD_dev_t* dev, uint64_t key, uint64_t dflt) {
  uint64_t v = dflt;
  K_store_get_uint(dev->state, key, &v);
  return v;
}
const char* get_str(KD_dev_t* dev, uint64_t key) {
  const char* v = nullptr;
  K_store_get_str(dev->state, key, &v);
  return v;
}
void set_bool(KD_dev_t* dev, uint64_t key, bool value) { K_store_set_bool(dev->state, key, value); }
void set_uint(KD_dev_t* dev, uint64_t key, uint64_t value) {
  K_store_set_uint(dev->state, key, value);
}
// A null value does not remove the key: get_str then finds an empty string rather than null, so
// use remove when the key should be absent.
void set_str(KD_dev_t* dev, uint64_t key, const char* value) {
  K_store_set_str(dev->state, key, value != nullptr ? value : "");
}
void remove(KD_dev_t* dev, uint64_t key) { K_store_remove(dev->state, key); }

}  // namespace kd::state
