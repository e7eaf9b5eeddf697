// The open of both Ingenico applications on the virtual clock, one core with a profile each:
// what the first open sends, which forms it checks, and the UPP version limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "assets/assets.h"
#include "drivers/ingenico_rba/profile.h"
#include "drivers/ingenico_upp/profile.h"
#include "drivers/ingenico_rba/tests/terminal_fixture.h"

namespace {

using rba_test::Callback;
using Lines = std::vector<std::string>;

rbasim::Facts lane5000(const char* version = "7.80.10") {
  rbasim::Facts f;
  f.app = "upp";
  f.model = "L5000";
  f.version = version;
  f.serial = "12345";
  f.mfgsn = "99887766";
  f.kernel = "90100";
  f.enc = "7";
  f.reboot = "430";
  return f;
}

struct App {
  const char* name;
  KD_dev_type_t type;
  KD_conn_type_t conn;
  rbasim::Facts (*facts)();
  Lines first;      // the host's first messages
  size_t forms;     // the 63. requests of a first open
  const char* app;  // device_app
  const char* appver;
  const char** idle_form;  // the application's idle-screen global
  bool removal_wait;       // a first open waits for a left-over card to be removed
};

class IngenicoOpen : public rba_test::RbaTerminal, public ::testing::WithParamInterface<App> {
 protected:
  void SetUp() override {
    RbaTerminal::SetUp();
    type_ = GetParam().type;
    conn_ = GetParam().conn;
  }
};

TEST_P(IngenicoOpen, FirstOpenResetsAsTheApplicationNeedsAndChecksItsForms) {
  const App& a = GetParam();
  attach(a.facts());
  Callback& c = open_and_wait();
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  const Lines host = host_lines();
  ASSERT_GE(host.size(), a.first.size());
  EXPECT_EQ(Lines(host.begin(), host.begin() + static_cast<std::ptrdiff_t>(a.first.size())),
            a.first);
  EXPECT_EQ(std::count_if(host.begin(), host.end(),
                          [](const std::string& l) { return l.rfind("63.", 0) == 0; }),
            static_cast<std::ptrdiff_t>(a.forms));
  EXPECT_EQ(dev()->needs_reboot, 0);
  Callback& info =
      run([](KD_dev_t* d, KD_op_cb_t cb, void* arg) { return KD_dev_info(d, cb, arg); });
  EXPECT_EQ(info.value("device_app"), a.app);
  EXPECT_EQ(info.value("device_appver"), a.appver);
}

TEST_P(IngenicoOpen, SettingsWriteTheIdleScreenTheApplicationNames) {
  const App& a = GetParam();
  const char* const saved = *a.idle_form;
  for (const char* form : {"HVAD.K3Z", "HVIDLE.K3Z", "LONGER_THAN_14.K3Z"}) {
    SCOPED_TRACE(form);
    *a.idle_form = form;
    rbasim::Facts f = a.facts();
    f.settings = "differ=7/15:0";  // so that the settings are written
    attach(f);
    EXPECT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
    const std::string padded = (std::string(form) + "              ").substr(0, 14);
    EXPECT_EQ(term().config().at("10/11"), padded + "50 1111111 00:00 24:00 101");
    if (KD_dev_t* d = release()) KD_destroy(d, nullptr, nullptr);
  }
  *a.idle_form = saved;
}

// A card left in from an interrupted transaction (the terminal busy): both reset the terminal,
// then RBA polls until the card is out and UPP opens without waiting for it.
TEST_P(IngenicoOpen, CardLeftInIsWaitedForOnlyWhereTheApplicationDoes) {
  const App& a = GetParam();
  rbasim::Facts f = a.facts();
  f.status = "13";
  f.card_in = "3";
  attach(f);
  Callback& c = open_and_wait();
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  const Lines sent = payloads();
  EXPECT_NE(std::find(sent.begin(), sent.end(), "00.0000"), sent.end());
  const auto polls = std::count_if(
      sent.begin(), sent.end(), [](const std::string& p) { return p.rfind("33.01.0000", 0) == 0; });
  if (a.removal_wait) {
    EXPECT_EQ(polls, 4);  // three answered "inserted", then the one that finds it out
  } else {
    EXPECT_EQ(polls, 0);
  }
}

// clang-format off
const App kApps[] = {
    {"rba", KD_DEV_TYPE_INGENICO_RBA, KD_CONN_HID, rba_test::isc250,
     {"<ACK>", "00.0000", "07."}, 6, "RBA", "231001", &KD_rba_dev_filename_idlescreen, true},
    // UPP asks for the status first and answers an idle terminal without a reset.
    {"upp", KD_DEV_TYPE_INGENICO_UPP, KD_CONN_IP, [] { return lane5000(); },
     {"<ACK>", "11.", "07."}, 12, "UPP", "078010", &KD_upp_dev_filename_idlescreen, false},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Apps, IngenicoOpen, ::testing::ValuesIn(kApps),
                         [](const auto& info) { return std::string(info.param.name); });

class UppOpen : public rba_test::RbaTerminal {
 protected:
  void SetUp() override {
    RbaTerminal::SetUp();
    type_ = KD_DEV_TYPE_INGENICO_UPP;
    conn_ = KD_CONN_IP;
  }
};

TEST_F(UppOpen, VersionLimit) {
  const struct {
    const char* version;
    KD_result_t result;
    const char* error;
  } cases[] = {
      {"5.3.9", KD_RESULT_DEVICE_UNSUPPORTED, "UPP version not supported: 050309"},
      {"5.3.99", KD_RESULT_DEVICE_UNSUPPORTED, "UPP version not supported: 050399"},
      {"", KD_RESULT_DEVICE_ERROR, "Could not read upp version"},
      {"5.4", KD_RESULT_SUCCESS, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.version);
    attach(lane5000(k.version));
    Callback& c = open_and_wait();
    EXPECT_EQ(c.result(), k.result);
    EXPECT_EQ(c.value("error"), k.error);
    if (KD_dev_t* d = release()) KD_destroy(d, nullptr, nullptr);
  }
}

// The device information gives a line length only for the Move 5000 and Move 3500.
TEST_F(UppOpen, LineLengthOfTheMoveModels) {
  const struct {
    const char* model;
    const char* line_len;
  } cases[] = {{"M5000", "40"}, {"M3500", "40"}, {"L5000", ""}, {"L3000", ""}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.model);
    rbasim::Facts f = lane5000();
    f.model = k.model;
    attach(f);
    ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
    Callback& info =
        run([](KD_dev_t* d, KD_op_cb_t cb, void* arg) { return KD_dev_info(d, cb, arg); });
    EXPECT_EQ(info.value("device_model"), k.model);
    EXPECT_EQ(info.value("line_len"), k.line_len);
    if (KD_dev_t* d = release()) KD_destroy(d, nullptr, nullptr);
  }
}

TEST_F(UppOpen, UnitDataOfSeventeenFieldsIsRefused) {
  attach(lane5000(),
         "[rule short]\non = 07.\nreply = 07.INGENICO\x1CL5000\x1C"
         "12345\x1C\x1C\x1C"
         "\x1C\x1C\x1C"
         "7.80.10\x1C\x1C\x1C\x1C\x1C"
         "99887766\x1C"
         "90100\x1C\x1C\n");
  Callback& c = open_and_wait();
  EXPECT_EQ(c.result(), KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(c.value("error"), "Info parse failed: Not enough data.");
}

TEST_F(UppOpen, SettingsThatDifferAreWrittenWithTheUppValues) {
  rbasim::Facts f = lane5000();
  f.settings = "differ=7/14:0";
  attach(f);
  ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(term().config().at("7/14"), "75");
  EXPECT_EQ(term().config().at("19/3"), "0");
  EXPECT_EQ(term().config().at("19/22"), "NOPU");
}

TEST_F(UppOpen, MissingFormsAreUploadedWithoutAReboot) {
  rbasim::Facts f = lane5000();
  f.forms = "missing=HVAPPRVI.WEBM,HVCSEL.K3Z";
  attach(f);
  ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  const auto video = kd::assets::find("videos/HVAPPRVI_480x320.webm");
  ASSERT_FALSE(video.empty());
  EXPECT_EQ(term().files().at("HVAPPRVI.WEBM"), std::vector<uint8_t>(video.begin(), video.end()));
  EXPECT_FALSE(term().files().at("HVCSEL.K3Z").empty());
  EXPECT_EQ(dev()->needs_reboot, 0);
}

}  // namespace
