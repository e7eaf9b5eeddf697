// The UPP facts through the slots and the core over the UPP profile: model texts, capabilities,
// levels of assurance, version rules, model facts and the failure reporter's log line.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "drivers/ingenico_rba/driver.h"
#include "drivers/ingenico_upp/profile.h"
#include "drivers/ingenico_upp/upp.h"
#include "kbase/event.h"
#include "kbase/hash_dict.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_log.h"

namespace {

using kd::rba::kUppProfile;

// Creates a UPP device on a virtual event loop and never opens it. The tests write the model,
// version and kernel straight into the device, then call its slots or the core's functions over
// the UPP profile.
class UppNames : public ::testing::Test {
 protected:
  void SetUp() override {
    el_ = K_event_loop_create_virtual(1);
    KD_init(el_, "Halvani test 1.0");
    dev_ = KD_create(KD_CONN_IP, KD_DEV_TYPE_INGENICO_UPP, "127.0.0.1:1", nullptr, 0);
    ASSERT_NE(dev_, nullptr);
  }
  void TearDown() override {
    KD_destroy(dev_, nullptr, nullptr);
    // Runs what the destroy may have left queued while the library and the loop still exist; only
    // then are they taken down, the loop last because KD_init was given it.
    K_event_loop_run_until_idle(el_);
    KD_deinit();
    K_event_loop_destroy(el_);
  }
  KD_upp_data_t* upp() { return kd::rba::data(dev_); }

  K_event_loop_t* el_ = nullptr;
  KD_dev_t* dev_ = nullptr;
};

// Each text is turned into a model number, which is then written to the device to drive the
// capability and video checks. " l5000" must give 8 despite its blank and lower case, and the RBA
// model iSC250 must give 0, with no capabilities.
TEST_F(UppNames, ModelTextsAndFacts) {
  const struct {
    const char* text;
    uint32_t model;
    uint32_t caps;
    bool video;
    bool pole;
    bool touch;
    uint32_t buttons;
  } cases[] = {
      {"L8000", 2, 0x1EFF7FF, true, true, true, 5},
      {" l5000", 8, 0x1EFF7FF, true, true, true, 5},
      {"L3600", 16, 0x1EFF77F, false, true, false, 4},
      {"M3500", 32, 0x1FFF7FF, false, true, true, 4},
      {"LK2500", 64, 0x1EFF77F, false, true, false, 4},
      {"S2000", 128, 0x16FF77A, false, true, true, 4},
      {"S4000", 256, 0x16C007F, false, false, false, 0},
      {"S8000", 1024, 0x16C007F, false, false, false, 0},
      {"iSC250", 0, 0, false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const uint32_t model = kd::rba::model_from_str(kUppProfile, c.text);
    EXPECT_EQ(model, c.model);
    upp()->model = model;
    upp()->version = 50400;
    EXPECT_EQ(dev_->slots.caps(dev_), c.caps);
    upp()->version = 990000;  // no version removes a capability
    EXPECT_EQ(dev_->slots.caps(dev_), c.caps);
    EXPECT_EQ(KD_dev_upp_can_video(dev_), c.video);
    const kd::rba::ModelRow* row = kd::rba::model_row(kUppProfile, model);
    // Model 0 has no row, so a missing row counts as no pole display, no touch and no buttons.
    EXPECT_EQ(row != nullptr && row->pole, c.pole);
    EXPECT_EQ(row != nullptr && row->touch, c.touch);
    EXPECT_EQ(row != nullptr ? row->buttons : 0u, c.buttons);
  }
  EXPECT_EQ(kd::rba::model_from_str(kUppProfile, nullptr), 0u);
  EXPECT_EQ(dev_->slots.caps(nullptr), 0u);
  EXPECT_FALSE(KD_dev_upp_can_video(nullptr));
}

TEST_F(UppNames, VersionRules) {
  // Versions are compared as one number, major * 10000 + minor * 100 + patch: 5.3.99 is 50399, the
  // last one refused, and 5.4 is 50400, the first accepted. 0 is refused too.
  for (uint32_t v : {0u, 50399u}) {
    EXPECT_FALSE(kd::rba::version_is_supported(kUppProfile, v)) << v;
    EXPECT_FALSE(kd::rba::version_can_run_trans(kUppProfile, v)) << v;
  }
  // 100000 begins with a prefix the RBA rules refuse.
  for (uint32_t v : {50400u, 78010u, 100000u}) {
    EXPECT_TRUE(kd::rba::version_is_supported(kUppProfile, v)) << v;
    EXPECT_TRUE(kd::rba::version_can_run_trans(kUppProfile, v)) << v;
  }
}

TEST_F(UppNames, LevelsOfAssuranceByKernel) {
  const struct {
    const char* kernel;
    KD_result_t code;
    int rows;
  } cases[] = {
      {"838", KD_RESULT_SUCCESS, 4},
      {"90100", KD_RESULT_SUCCESS, 8},
      {"904", KD_RESULT_SUCCESS, 6},
      {"90600", KD_RESULT_SUCCESS, 7},
      {"905", KD_RESULT_DEVICE_UNSUPPORTED, 0},
      {nullptr, KD_RESULT_DEVICE_UNSUPPORTED, 0},
  };
  // The model stays fixed at 8, the L5000, so that only the kernel version differs between cases.
  upp()->model = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kernel != nullptr ? c.kernel : "none");
    // Removed first, so the null case really runs without the key and not with the kernel of the
    // case before it.
    K_hash_dict_remove(dev_->info, "device_kernver");
    if (c.kernel != nullptr) K_hash_dict_insert(dev_->info, "device_kernver", c.kernel);
    // A new result for each case, or the "loa" text of 90600 would still be there when 905 is
    // expected to leave none. The pointer is replaced at once, so the device does not keep the
    // freed dictionary.
    K_hash_dict_destroy(dev_->result);
    dev_->result = K_hash_dict_create(4, 0);
    EXPECT_EQ(dev_->slots.loas(dev_), c.code);
    EXPECT_EQ(dev_->result_code, c.code);
    const char* loa = K_hash_dict_get(dev_->result, "loa");
    if (c.rows == 0) {
      EXPECT_EQ(loa, nullptr);
      EXPECT_STREQ(K_hash_dict_get(dev_->result, "error"), "Kernel version is not supported");
      continue;
    }
    ASSERT_NE(loa, nullptr);
    const std::string text = loa;
    EXPECT_EQ(text.substr(0, text.find('\n')), "id,termtype,termcaps,addltermcaps,pinbypass");
    // The header line and each row end in a newline, so kernel 838 with its 4 rows gives 5.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.rows + 1);
  }
  EXPECT_EQ(dev_->slots.loas(nullptr), KD_RESULT_INVALIDUSE);
}

TEST_F(UppNames, SetResultLogsUppErrorMessage) {
  // The buffer has to be on before the failure is reported, as the log is read back from it below.
  KD_dev_logging_enable_buffer(dev_, 0xFF, 1 << 16, 1000);
  KD_dev_rba_set_result(dev_, KD_RESULT_DEVICE_ERROR, "Form %s missing", "HVAD.K3Z");
  EXPECT_EQ(dev_->result_code, KD_RESULT_DEVICE_ERROR);
  EXPECT_STREQ(K_hash_dict_get(dev_->result, "error"), "Form HVAD.K3Z missing");
  // Success without a text leaves the last error's text alone and logs nothing.
  KD_dev_rba_set_result(dev_, KD_RESULT_SUCCESS, nullptr);
  EXPECT_EQ(dev_->result_code, KD_RESULT_SUCCESS);
  char* log = KD_dev_logging_get_buffer(dev_);
  ASSERT_NE(log, nullptr);
  const std::string text = log;
  // The caller owns the returned buffer and frees it, so the text is copied out first.
  std::free(log);
  EXPECT_NE(text.find("UPP error message: Form HVAD.K3Z missing"), std::string::npos) << text;
  // The reporter is shared with the RBA driver, so the application's name in the line has to
  // follow the device.
  EXPECT_EQ(text.find("RBA error message"), std::string::npos);
  // A null device has nothing to check afterwards; the call only has to return.
  KD_dev_rba_set_result(nullptr, KD_RESULT_DEVICE_ERROR, "ignored");
}

TEST_F(UppNames, SetupIoDoesNothing) {
  // Both devices use the same connection type, so a different setup_io can only come from the
  // device type.
  KD_dev_t* rba = KD_create(KD_CONN_IP, KD_DEV_TYPE_INGENICO_RBA, "127.0.0.1:1", nullptr, 0);
  ASSERT_NE(rba, nullptr);
  EXPECT_NE(dev_->slots.setup_io, rba->slots.setup_io);  // the core's adds the HID layer
  KD_destroy(rba, nullptr, nullptr);
  // Called with a null second argument, the UPP slot must simply return.
  dev_->slots.setup_io(dev_, nullptr);
}

}  // namespace
