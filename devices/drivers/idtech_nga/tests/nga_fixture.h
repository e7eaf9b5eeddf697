#pragma once
// An NGA reader (Augusta or Spectrum Pro, the family's stub slots with an open that answers at
// once) on the memory HID pair with 65-byte reports, and the in-process NGA simulator on the
// other end, on the virtual clock. Tests call the family's helpers on the device directly: the
// test thread drives the loop.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/dev/descriptor.h"
#include "drivers/idtech_nga/driver.h"
#include "drivers/testing/driver_fixture.h"
#include "idtech_nga/nga.h"
#include "kbase/codec.hpp"
#include "kbase/hash_dict.h"
#include "kbase/parser.h"
#include "kbase/store.h"
#include "kdevices/kd_log.h"

namespace nga_test {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string& text) {
  Bytes out;
  EXPECT_TRUE(k::hex_decode(text, &out).ok()) << text;
  return out;
}

inline int stub_with_open(KD_dev_t* dev) {
  kd::SlotsFn slots = nullptr;
  for (const kd::FamilySlots* f = kd::kFamilySlots; f->create != nullptr; ++f) {
    if (std::strcmp(f->family, "idtech_nga") == 0 &&
        f->create == kd::descriptor(dev->dev_type)->create) {
      slots = f->slots;
    }
  }
  if (slots == nullptr || slots(dev) != 1) return 0;
  dev->slots.open = [](KD_dev_t*) -> KD_result_t { return KD_RESULT_SUCCESS; };
  return 1;
}

constexpr K_io_memory_opts_t kHid65 = {K_IO_MEMORY_HID, 65, 65, 0, {}};

class NgaDevice : public kd_drv_test::DriverFixture {
 protected:
  void TearDown() override {
    if (KD_dev_t* d = release()) KD_destroy(d, nullptr, nullptr);
    clock.run_until_idle();
    reader_.reset();
    DriverFixture::TearDown();
    KD_TEST_set_driver_create(KD_DEV_TYPE_IDTECH_AUGUSTA, nullptr);
    KD_TEST_set_driver_create(KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, nullptr);
  }

  // Opens a reader of `type` over HID with the simulator behind it.
  void start(KD_dev_type_t type = KD_DEV_TYPE_IDTECH_AUGUSTA) {
    KD_TEST_set_driver_create(type, stub_with_open);
    reader_ = std::make_unique<ngasim::Reader>(&make_endpoint(&kHid65),
                                               ngasim::Reader::Wire::kHid, 65);
    reader_->set_scenario(&scenario_);
    reader_->use_transcript(&transcript_);
    KD_dev_t* d = create(type, KD_CONN_HID);
    ASSERT_NE(d, nullptr);
    KD_dev_logging_enable_buffer(d, 0xFFFFFFFF, 1 << 22, 0);
    ASSERT_TRUE(open(d));
    if (d->result == nullptr) d->result = K_hash_dict_create(8, 0);
  }
  // Replaces the simulator's rules with scenario text.
  void rules(const std::string& text) {
    k::Status s = devsim::read_scenario(text, &scenario_);
    ASSERT_TRUE(s.ok()) << s.message();
  }
  kd::idtech::KD_messaging_idtech_t* messenger() { return kd::idtech::messenger(dev()); }
  // The result value of `key`, "" when absent.
  std::string result(const char* key) {
    const char* v = dev()->result != nullptr ? K_hash_dict_get(dev()->result, key) : nullptr;
    return v != nullptr ? v : "";
  }
  // A fresh result, as an operation start makes it.
  void clear_result() {
    K_hash_dict_destroy(dev()->result);
    dev()->result = K_hash_dict_create(8, 0);
    dev()->result_code = KD_RESULT_SUCCESS;
  }
  // Every log line so far; the buffer output ends with it.
  std::string log() {
    char* text = KD_dev_logging_get_buffer(dev());
    std::string out = text != nullptr ? text : "";
    std::free(text);
    return out;
  }
  // The times (loop ms) at which the simulator got a frame whose payload is `payload`.
  std::vector<int64_t> frame_times(const Bytes& payload) {
    std::vector<int64_t> out;
    for (const devsim::Transcript::Line& l : transcript_.lines()) {
      if (l.text.rfind("> ", 0) == 0 && l.text.find(wanted(payload)) == 0) out.push_back(l.time_ms);
    }
    return out;
  }

  devsim::Scenario scenario_;
  devsim::Transcript transcript_;
  std::unique_ptr<ngasim::Reader> reader_;

 private:
  static std::string wanted(const Bytes& payload) {
    std::string s = ">";
    static const char kHex[] = "0123456789ABCDEF";
    size_t n = 0;
    ngasim::command_name(payload, &n);
    for (size_t i = 0; i < n; ++i) {
      s += ' ';
      s += kHex[payload[i] >> 4];
      s += kHex[payload[i] & 0xF];
    }
    return s;
  }
};

// A parser over bytes the test keeps.
class Reply {
 public:
  explicit Reply(const std::string& hex_text) : bytes_(hex(hex_text)) {
    p_ = K_parser_create(bytes_.data(), bytes_.size());
  }
  ~Reply() { K_parser_destroy(p_); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  K_parser_t* get() { return p_; }
  size_t left() const { return K_parser_remaining(p_); }

 private:
  Bytes bytes_;
  K_parser_t* p_;
};

}  // namespace nga_test
