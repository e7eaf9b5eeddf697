// What the driver families share above the operation mechanism.

#include "core/ops/driver_kit.h"

#include <cstdio>
#include <string>

#include "kbase/hash_dict.h"
#include "kbase/store.h"
#include "kdevices/kd_log.h"

namespace kd {

// Gives drivers short access to the device's state store, reports their results and builds their
// state machines from tables. Reads start from a default that stays when the key is absent.
// Results gather in the device's result code and dictionary, which completion later hands to the
// callback.
bool get_bool(KD_dev_t* dev, uint64_t key) {
  bool v = false;
  K_store_get_bool(dev->state, key, &v);
  return v;
}
uint64_t get_uint(KD_dev_t* dev, uint64_t key) {
  uint64_t v = 0;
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
void set_str(KD_dev_t* dev, uint64_t key, const char* value) {
  K_store_set_str(dev->state, key, value != nullptr ? value : "");
}
void remove(KD_dev_t* dev, uint64_t key) { K_store_remove(dev->state, key); }

// An empty format sets only the code and leaves an earlier "error" text in place.
void set_result_v(KD_dev_t* dev, const char* app, KD_result_t code, const char* format,
                  va_list ap) noexcept {
  if (dev == nullptr) return;
  dev->result_code = code;
  if (format == nullptr || format[0] == '\0') return;
  char small[256];
  va_list copy;
  // The first pass uses up its argument list, so it gets the copy and ap stays fresh for a second
  // pass.
  va_copy(copy, ap);
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string text;
  // The terminator needs a byte: 255 characters fit the 256-byte buffer, 256 do not. For 300 the
  // string grows to 301, is printed again and is cut back to 300.
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    text = small;
  } else if (n >= 0) {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, ap);
    text.resize(static_cast<size_t>(n));
  }
  if (dev->result == nullptr) dev->result = K_hash_dict_create(8, 0);
  K_hash_dict_insert(dev->result, "error", text.c_str());
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "%s error message: %s", app, text.c_str());
}

K_state_machine_t* build(const char* descr, uint32_t flags, std::span<const StateRow> rows) {
  K_state_machine_t* m = K_state_machine_create(0, descr, flags);
  if (m == nullptr) return nullptr;
  bool ok = true;
  // A failed row does not end the loop, but it leaves ok false, so the whole machine is dropped
  // and no partial one gets out.
  for (const StateRow& r : rows) {
    K_state_machine_cleanup_t* c = r.cleanup != nullptr ? r.cleanup() : nullptr;
    if (r.sub != nullptr) {
      K_state_machine_t* sub = r.sub();
      ok =
          sub != nullptr &&
          K_state_machine_insert_sub_state_machine(m, r.id, 0, r.descr, sub, r.pre, r.post, c, 0) &&
          ok;
      // The local handles go after the insert whether it worked or not; the machine has to hold
      // what it keeps by itself.
      K_state_machine_destroy(sub);
    } else {
      ok = K_state_machine_insert_state(m, r.id, 0, r.descr, r.fn, c, 0) && ok;
    }
    K_state_machine_cleanup_destroy(c);
  }
  if (!ok) {
    K_state_machine_destroy(m);
    return nullptr;
  }
  return m;
}

// Duplicated because completion gives the result away and frees it, while info has to stay with
// the device.
void result_from_info(KD_dev_t* dev) noexcept {
  K_hash_dict_destroy(dev->result);
  dev->result = dev->info != nullptr ? K_hash_dict_duplicate(dev->info) : K_hash_dict_create(4, 0);
  dev->result_code = KD_RESULT_SUCCESS;
}

// The data parameter is left unnamed and unread, so no message content reaches the log.
void trace_sizes(KD_dev_t* dev, int kind, const void*, size_t len) noexcept {
  if (kind == KD_TRACE_OTHER) return;
  KD_dev_log(dev, KD_LOGLEVEL_IO, "%s %zu bytes", kind == KD_TRACE_READ ? "READ:" : "WRITE:", len);
}

}  // namespace kd
