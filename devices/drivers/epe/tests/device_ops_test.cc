// The EPE device-management operations against the simulated terminal on the virtual clock:
// a message on the screen, printing, the clock, the stored credentials and a restart.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "drivers/epe/driver.h"
#include "drivers/epe/replies.h"
#include "drivers/epe/tests/epe_testing.h"
#include "kbase/store.h"
#include "kbase/wall_clock.hpp"
#include "kbase/xml.h"
#include "kdevices/kd_dev.h"

namespace {

using kd_drv_test::Callback;

class EpeDeviceOps : public epe_test::EpeFixture {
 protected:
  // Runs one operation started by `call` and answers its callback.
  template <class Call>
  Callback& run(Call call) {
    Callback& c = callback();
    EXPECT_EQ(call(c), KD_RESULT_SUCCESS);
    run_until(c);
    EXPECT_TRUE(c.done());
    return c;
  }
  bool saw(const std::string& line) const {
    const std::vector<std::string> lines = host_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // The kept requests whose target begins with `prefix`, in order.
  std::vector<devsim::epe::EpeSim::Kept> kept(const std::string& prefix) const {
    std::vector<devsim::epe::EpeSim::Kept> out;
    for (const auto& k : sim_->kept()) {
      if (k.target.rfind(prefix, 0) == 0) out.push_back(k);
    }
    return out;
  }
};

// The elements under the root of an XML body, each as "name attr=value ...: text".
std::vector<std::string> children_of(const std::string& body, std::string* root) {
  std::vector<std::string> out;
  K_xml_doc_t* doc = K_xml_parse(body.data(), body.size(), nullptr, 0);
  if (doc == nullptr) return out;
  *root = K_xml_node_name(K_xml_doc_element(doc));
  for (K_xml_node_t* n = K_xml_node_first_child(K_xml_doc_element(doc)); n != nullptr;
       n = K_xml_node_next_sibling(n)) {
    std::string line = K_xml_node_name(n);
    for (const char* a : {"id", "line", "type"}) {
      if (const char* v = K_xml_node_attr(n, a)) line += std::string(" ") + a + "=" + v;
    }
    out.push_back(line + ": " + K_xml_node_text(n));
  }
  K_xml_doc_destroy(doc);
  return out;
}

class FixedWallClock : public k::WallClock {
 public:
  explicit FixedWallClock(int64_t t) : t_(t) {}
  int64_t now() const override { return t_; }

 private:
  int64_t t_;
};

TEST_F(EpeDeviceOps, ADisplayedTextGoesToTheWaitPage) {
  ASSERT_TRUE(open(make({})));
  Callback& c = run(
      [&](Callback& cb) { return KD_dev_display_string(dev(), "one\r\ntwo", cb.cb(), cb.arg()); });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(sim_->variables().at("Message"), "one\ntwo");
  EXPECT_EQ(sim_->variables().at("DisplayTrans"), "0");
  EXPECT_TRUE(saw("> GET /cgi-bin/page/show?path=pinpad/EMV_Wait.html"));
}

TEST_F(EpeDeviceOps, AMessageIsSetFiftyMillisecondsLaterThenItsPageShown) {
  ASSERT_TRUE(open(make({})));
  const int64_t asked = clock.now_ms();
  Callback& c =
      run([&](Callback& cb) { return KD_dev_display_string(dev(), "HELLO", cb.cb(), cb.arg()); });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(time_of("> POST /cgi-bin/variable/set") - asked, 50);
  const auto sets = kept("/cgi-bin/variable/set");
  ASSERT_EQ(sets.size(), 1u);
  std::string root;
  EXPECT_EQ(children_of(sets[0].body, &root),
            (std::vector<std::string>{"set id=Message: HELLO", "set id=DisplayTrans: 0"}));
  const std::vector<std::string> lines = host_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "> POST /cgi-bin/variable/set");
  EXPECT_EQ(lines.back(), "> GET /cgi-bin/page/show?path=pinpad/EMV_Wait.html");
}

TEST_F(EpeDeviceOps, WithThePoleDisplayTheTextGoesBesideIt) {
  ASSERT_TRUE(open(make({})));
  Callback& pole = callback();
  ASSERT_EQ(KD_dev_update_pole(dev(), "Coffee 2.50", pole.cb(), pole.arg()), KD_RESULT_SUCCESS);
  clock.run_until_idle();
  Callback& c = run(
      [&](Callback& cb) { return KD_dev_display_string(dev(), "Thank you", cb.cb(), cb.arg()); });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(sim_->variables().at("TCMsg"), "Thank you");
  EXPECT_EQ(sim_->variables().at("Message"), "Coffee 2.50");
  EXPECT_TRUE(saw("> GET /cgi-bin/page/show?path=pinpad/stock_TwoButtonScrollable.html"));
  bool shown = false;
  EXPECT_TRUE(K_store_get_bool(dev()->state, kd::epe::kPolePageShown, &shown) && shown);
}

TEST_F(EpeDeviceOps, PrintsTheTextUpToItsFirstZeroByte) {
  ASSERT_TRUE(open(make({})));
  const std::string text("Total 12.34\n\0junk", 17);
  Callback& c = run([&](Callback& cb) {
    return KD_dev_print(dev(), text.data(), text.size(), cb.cb(), cb.arg());
  });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  ASSERT_EQ(sim_->printed().size(), 1u);
  EXPECT_EQ(sim_->printed()[0], "Total 12.34\n");
  EXPECT_TRUE(saw("> POST /cgi-bin/epos/service.cgi"));
}

TEST_F(EpeDeviceOps, APrintIsTheTextThenFiveLinesFedThenACut) {
  ASSERT_TRUE(open(make({})));
  Callback& c =
      run([&](Callback& cb) { return KD_dev_print(dev(), "HELLO", 5, cb.cb(), cb.arg()); });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  const auto prints = kept("/cgi-bin/epos/service.cgi");
  ASSERT_EQ(prints.size(), 1u);
  EXPECT_EQ(prints[0].body.find("<?xml"), std::string::npos);
  std::string root;
  EXPECT_EQ(children_of(prints[0].body, &root),
            (std::vector<std::string>{"text: HELLO", "feed line=5: ", "cut type=feed: "}));
  EXPECT_EQ(root, "epos-print");
}

TEST_F(EpeDeviceOps, PrintFailuresByTheirCode) {
  struct Case {
    const char* code;
    const char* error;
  } const kCases[] = {
      {"EPTR_COVER_OPEN", "Failed to print: Printer door is open"},
      {"EPTR_REC_EMPTY", "Failed to print: Printer is out of paper"},
      {"EPTR_X", "Failed to print: EPTR_X"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.code);
    ASSERT_TRUE(open(make({"--print-fail", k.code})));
    Callback& c = run([&](Callback& cb) { return KD_dev_print(dev(), "A", 1, cb.cb(), cb.arg()); });
    EXPECT_EQ(c.result(), KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(c.value("error"), k.error);
    EXPECT_EQ(close(), KD_RESULT_SUCCESS);
  }
}

TEST_F(EpeDeviceOps, AnEmptyPrintIsRefusedBeforeAnyRequest) {
  ASSERT_TRUE(open(make({})));
  const size_t before = host_lines().size();
  Callback& c = callback();
  const KD_result_t r = KD_dev_print(dev(), "\0", 1, c.cb(), c.arg());
  if (r == KD_RESULT_SUCCESS) run_until(c);
  EXPECT_EQ(r == KD_RESULT_SUCCESS ? c.result() : r, KD_RESULT_CANNOTRUN);
  EXPECT_EQ(host_lines().size(), before);
}

TEST_F(EpeDeviceOps, SetsTheTerminalsClockInUtc) {
  ASSERT_TRUE(open(make({})));
  dev()->slots.set_datetime(dev(), 1773491400);  // 2026-03-14 12:30:00 UTC
  ASSERT_NE(dev()->sm, nullptr);
  EXPECT_EQ(kd::epe::set_date_path(1773491400), "platform/date/set?date=2026-03-14%2012:30:00");
  K_state_machine_destroy(dev()->sm);
  dev()->sm = nullptr;
  Callback& c = run([&](Callback& cb) { return KD_dev_set_datetime(dev(), cb.cb(), cb.arg()); });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  // The terminal decodes the blank: its clock reads as it sends the date.
  EXPECT_TRUE(
      std::regex_match(sim_->facts().date, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")))
      << sim_->facts().date;
}

TEST_F(EpeDeviceOps, TheClockIsSetOnceToTheTimeOfTheCallInUtc) {
  ASSERT_TRUE(open(make({})));
  const FixedWallClock at(1773491400);  // 2026-03-14 12:30:00 UTC
  k::set_wall_clock(&at);
  Callback& c = run([&](Callback& cb) { return KD_dev_set_datetime(dev(), cb.cb(), cb.arg()); });
  k::set_wall_clock(nullptr);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  const auto sets = kept("/cgi-bin/platform/date/set");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].target, "/cgi-bin/platform/date/set?date=2026-03-14%2012:30:00");
}

TEST_F(EpeDeviceOps, CredentialsWithoutAPasswordReturnTheUserName) {
  ASSERT_TRUE(open(make({})));
  sim_->facts().files["pinpad/files/merchant_config.xml"] =
      "<?xml version=\"1.0\"?><cfg><host><username>shop7</username></host></cfg>";
  Callback& c = run([&](Callback& cb) { return KD_dev_get_credentials(dev(), cb.cb(), cb.arg()); });
  EXPECT_EQ(c.result(), KD_RESULT_GENERICFAIL);
  EXPECT_EQ(c.value("error"), "missing stored password");
  EXPECT_EQ(c.value("username"), "shop7");
  EXPECT_TRUE(c.kv().count("password"));
  EXPECT_EQ(c.value("password"), "");
}

TEST_F(EpeDeviceOps, CredentialsAreReadFromTheMerchantFile) {
  ASSERT_TRUE(open(make({})));
  sim_->facts().files["pinpad/files/merchant_config.xml"] =
      "<?xml version=\"1.0\"?><cfg><username>shop7</username><password>s3cret</password></cfg>";
  Callback& c = run([&](Callback& cb) { return KD_dev_get_credentials(dev(), cb.cb(), cb.arg()); });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("username"), "shop7");
  EXPECT_EQ(c.value("password"), "s3cret");
}

TEST_F(EpeDeviceOps, NoCredentialsFileFailsWithTheMissingData) {
  ASSERT_TRUE(open(make({})));
  Callback& c = run([&](Callback& cb) { return KD_dev_get_credentials(dev(), cb.cb(), cb.arg()); });
  EXPECT_EQ(c.result(), KD_RESULT_GENERICFAIL);
  EXPECT_EQ(
      c.value("error"),
      "failed to read credentials: file data missing (file: pinpad/files/merchant_config.xml)");
}

TEST_F(EpeDeviceOps, ARebootShowsItsNoticeThenAsksForTheRestart) {
  ASSERT_TRUE(open(make({})));
  Callback& c = callback();
  ASSERT_EQ(KD_dev_reboot(dev(), c.cb(), c.arg()), KD_RESULT_SUCCESS);
  for (int i = 0; i < 200 && time_of("> GET /cgi-bin/platform/restart?time=10") < 0; ++i) {
    clock.advance_ms(1);
  }
  EXPECT_EQ(sim_->variables().at("Message"), "\"Rebooting\"");
  EXPECT_TRUE(saw("> GET /cgi-bin/page/show?path=pinpad/EMV_Wait.html"));
  EXPECT_GE(time_of("> GET /cgi-bin/platform/restart?time=10"),
            time_of("> GET /cgi-bin/page/show?path=pinpad/EMV_Wait.html"));
  EXPECT_EQ(dev()->reboot_first_delay_ms, 15000u);
}

}  // namespace
