#pragma once
// Building the argument store of an operation call and handing it to the queue.

#include <cstdint>
#include <string>

#include "core/ops/op.h"
#include "kdevices/kd_msg.h"

namespace kd {

class Args {
 public:
  Args(KD_op_cb_t cb, void* arg) : store_(new_args(cb, arg)) {}
  ~Args() { K_store_destroy(store_); }
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  Args& uint(uint64_t key, uint64_t v) {
    K_store_set_uint(store_, key, v);
    return *this;
  }
  Args& sint(uint64_t key, int64_t v) {
    K_store_set_int(store_, key, v);
    return *this;
  }
  Args& flag(uint64_t key, bool v) {
    K_store_set_bool(store_, key, v);
    return *this;
  }
  // NULL leaves the key absent.
  Args& str(uint64_t key, const char* v) {
    if (v != nullptr) K_store_set_str(store_, key, v);
    return *this;
  }
  Args& raw(uint64_t key, const void* p) {
    set_raw_ptr(store_, key, p);
    return *this;
  }
  Args& owned(uint64_t key, void* p, K_store_free_cb destroy) {
    if (p != nullptr) K_store_set_ptr(store_, key, p, destroy);
    return *this;
  }
  K_store_t* get() const { return store_; }
  K_store_t* release() {
    K_store_t* s = store_;
    store_ = nullptr;
    return s;
  }

 private:
  K_store_t* store_;
};

// Helpers of the operations' descriptions.
inline unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }
inline const char* or_empty(const char* s) { return s != nullptr ? s : ""; }
inline const char* trantype_name(uint64_t t) {
  return KD_trantype_to_str(KD_LANG_EN, static_cast<KD_trantype_t>(t));
}

// The shared contract of the operation calls: 5 for a NULL handle or callback, else queued.
inline KD_result_t submit(KD_dev_t* dev, KD_op_cb_t cb, Args& args, const OpDef& def) {
  if (dev == nullptr || cb == nullptr || args.get() == nullptr) return KD_RESULT_INVALIDUSE;
  return queue_start(dev, args.release(), &def);
}

}  // namespace kd
