#pragma once
// Equipment of the EMV helper tests: EMV records described as lists of fields, and devices that
// hold a copy of such a record.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kbase/buf.h"
#include "kbase/event.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_emv.h"
#include "kdevices/kd_load.h"

namespace kd_test {

constexpr bool kCless = true;
constexpr bool kContact = false;

// One field of a record: "" for the global table, a RID or an AID.
struct Field {
  const char* id;
  KD_load_field_t field;
  const char* value;
  bool contactless;
};

// Devices of a type without driver whose records are built from field lists.
class EmvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    el_ = K_event_loop_create_virtual(1);
    ASSERT_NE(el_, nullptr);
    KD_init(el_, nullptr);
  }
  void TearDown() override {
    for (KD_dev_t* dev : devices_) KD_destroy(dev, nullptr, nullptr);
    K_event_loop_run_until_idle(el_);
    KD_deinit();
    K_event_loop_destroy(el_);
  }

  // A device holding a record of `fields` (and of `config` field 4 when given).
  KD_dev_t* device(const std::vector<Field>& fields, const char* placeholder = nullptr) {
    KD_load_t* load = KD_load_create();
    for (const Field& f : fields) KD_load_set_emvfield(load, f.id, f.field, f.value, f.contactless);
    if (placeholder != nullptr) {
      KD_load_set_configfield(load, KD_LOAD_CONFIG_QC_PLACEHOLDER_AMOUNT, placeholder);
    }
    KD_dev_t* dev = KD_create(KD_CONN_SERIAL, KD_DEV_TYPE_INGENICO_RBA, "/dev/null", load, 0);
    KD_load_destroy(load);
    if (dev != nullptr) devices_.push_back(dev);
    return dev;
  }

  // What a buffer generator appended, as upper-case hex.
  template <class Gen>
  static std::string appended(Gen gen) {
    K_buf_t* buf = K_buf_create(16);
    gen(buf);
    std::string out;
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < K_buf_len(buf); ++i) {
      out += kDigits[K_buf_data(buf)[i] >> 4];
      out += kDigits[K_buf_data(buf)[i] & 0xF];
    }
    K_buf_destroy(buf);
    return out;
  }

  K_event_loop_t* el_ = nullptr;
  std::vector<KD_dev_t*> devices_;
};

}  // namespace kd_test
