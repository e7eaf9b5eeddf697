// The EMV configuration load of a UPP terminal: the inserted-card check first, the AID
// processing rows of thirteen flags, the contactless files of its AIDs, and no reboot for what
// it uploads.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "drivers/ingenico_rba/tests/commands.h"
#include "drivers/ingenico_rba/tests/terminal_fixture.h"
#include "ingenico_rba/xml_reader.h"
#include "kdevices/kd_load.h"
#include "tools/kdevctl/ops.h"

namespace {

using rba_test::Callback;

// Cuts this source's own path at its last slash and climbs to the RBA driver's test data, so both
// drivers' tests read one load.ini. It needs a __FILE__ that holds a slash and still resolves from
// the directory the test runs in.
std::string load_ini_path() {
  const std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/../../ingenico_rba/tests/data/load.ini";
}

// Each test gets a fresh load read from the ini. The fixture keeps ownership: a test may still
// change load_ before it hands it to create(), and TearDown frees it.
class UppLoad : public rba_test::RbaTerminal {
 protected:
  void SetUp() override {
    RbaTerminal::SetUp();
    type_ = KD_DEV_TYPE_INGENICO_UPP;
    conn_ = KD_CONN_IP;
    ASSERT_TRUE(kdevctl::read_load_file(load_ini_path(), &load_).ok());
  }
  void TearDown() override {
    // The base goes first, so the load outlives whatever the base tears down.
    RbaTerminal::TearDown();
    KD_load_destroy(load_);
  }
  KD_load_t* load_ = nullptr;
};

TEST_F(UppLoad, CardCheckFirstThenFlagRowsAndNoReboot) {
  attach(rba_test::upp_lane());
  create(KD_DEV_TYPE_INGENICO_UPP, KD_CONN_IP, load_, "127.0.0.1:12000");
  ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  // Taken after the open, so payloads(from) holds the load's messages and none of the open's.
  const size_t from = frame_count();
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_load(d, false, cb, a); });
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  const std::vector<std::string> sent = payloads(from);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), "33.01.0000\x1C\x1C\x1C\x1C");
  const auto aids = std::find_if(sent.begin(), sent.end(),
                                 [](const std::string& p) { return p.rfind("60.21", 0) == 0; });
  ASSERT_NE(aids, sent.end());
  // The literals are split after \x1D because a hex escape takes every hex digit that follows:
  // "\x1D1" would be read as one character. The search at position 0 makes this a prefix test, so
  // row 1 of group 21 must open the message.
  EXPECT_EQ(aids->rfind("60.21\x1D" "1\x1D" "A0000000031010   55 1 02 0 0 0 1 0 0 0 0 0 1 0\x1C", 0),
            0u);
  // An AID the record lacks allows no bypass; the debit flag stands twice.
  EXPECT_NE(aids->find("\x1C" "21\x1D" "8\x1D" "A0000000042203   55 0 01 1 0 0 0 0 0 1 0 0 1 0\x1C"),
            std::string::npos);
  // Row 14 is matched without a closing separator, as it is the last row; the next check proves
  // that no row 15 follows it.
  EXPECT_NE(aids->find("\x1C" "21\x1D" "14\x1D" "A0000000033010   55 0 01 0 0 0 0 0 0 0 0 0 1 0"),
            std::string::npos);
  EXPECT_EQ(aids->find("21\x1D" "15\x1D"), std::string::npos);
  EXPECT_EQ(dev()->needs_reboot, 0);
}

TEST_F(UppLoad, FullLoadWritesTheSettingsOnlyAfterTheCardIsOut) {
  rbasim::Facts f = rba_test::upp_lane();
  f.card_in = "2";  // the first two polls find the card
  attach(f);
  create(KD_DEV_TYPE_INGENICO_UPP, KD_CONN_IP, load_, "127.0.0.1:12000");
  ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  const size_t from = frame_count();
  Callback& c =
      run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_load(d, true, cb, a); });
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  const std::vector<std::string> sent = payloads(from);
  const auto is_poll = [](const std::string& p) { return p.rfind("33.01.", 0) == 0; };
  // The settings step writes its variables in one 60. that begins with group 10.
  const auto settings = std::find_if(
      sent.begin(), sent.end(), [](const std::string& p) { return p.rfind("60.10\x1D", 0) == 0; });
  // Checked before the counts below, which use this iterator as the border between the messages
  // before the settings and those after.
  ASSERT_NE(settings, sent.end());
  EXPECT_TRUE(is_poll(sent.front()));
  EXPECT_EQ(std::count_if(sent.begin(), settings, is_poll), 3);  // in, in after the reset, out
  // With the three polls counted before the settings, this shows that the wait for the card is
  // over before the first setting is written.
  EXPECT_EQ(std::count_if(settings, sent.end(), is_poll), 0);
}

// The AIDs of the AID list of a contactless file the terminal stored.
std::vector<std::string> stored_aids(const rbasim::Terminal& t, const std::string& name) {
  const auto it = t.files().find(name);
  // A file that was never stored gives a one-entry list such as "no EMVCLESS.XML", so the failed
  // comparison names it instead of showing an empty list.
  if (it == t.files().end()) return {"no " + name};
  rbasim::XmlDocument doc;
  std::string error;
  // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns a
  // value. After a parse error the code goes on with what the document holds.
  EXPECT_TRUE(rbasim::read_xml(std::string(it->second.begin(), it->second.end()), &doc, &error))
      << error;
  std::vector<std::string> out;
  if (doc.root.children.empty()) return out;
  // Only the root's first child is searched, and in it only nodes whose first attribute is the AID
  // list's tag.
  for (const rbasim::XmlElement& node : doc.root.children[0].children) {
    if (node.attrs.empty() || node.attrs[0].second != "0xBF918800") continue;
    for (const rbasim::XmlElement& aid : node.children) {
      for (const rbasim::XmlElement& leaf : aid.children) {
        // One level down are the AID entries, and their leaves tagged 0x9F06 hold the AID text.
        // File order and duplicates are kept.
        if (!leaf.attrs.empty() && leaf.attrs[0].second == "0x9F06") out.push_back(leaf.text);
      }
    }
  }
  return out;
}

TEST_F(UppLoad, ContactlessFilesOfTheUppAidsStoredWithoutAReboot) {
  // Gives three AIDs a contactless floor limit before the device is created, so that they are in
  // the load when it runs.
  for (const char* aid : {"A0000000651010", "A000000333010101", "A0000002771010"}) {
    ASSERT_TRUE(KD_load_set_emvfield(load_, aid, KD_LOAD_FIELD_CTLS_FLOOR_LIMIT, "20.00", true));
  }
  attach(rba_test::upp_lane());
  create(KD_DEV_TYPE_INGENICO_UPP, KD_CONN_IP, load_, "127.0.0.1:12000");
  ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  Callback& c =
      run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_load(d, false, cb, a); });
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  const std::vector<std::string> aids = {"A0000000031010", "A000000333010101", "A0000000651010",
                                         "A0000000651010", "A0000002771010"};
  // The comparison covers order and duplicates: A0000000651010 must appear twice in a row, and
  // both files must carry the same five entries.
  EXPECT_EQ(stored_aids(term(), "EMVCLESS.XML"), aids);
  EXPECT_EQ(stored_aids(term(), "EMVCLPR.XML"), aids);
  EXPECT_EQ(dev()->needs_reboot, 0);
}

TEST(UppLoadScenario, LoadLeavesNoRebootNeeded) {
  const std::vector<std::string> sim = {"--app",   "upp",      "--model", "L5000", "--version",
                                        "7.80.10", "--kernel", "90100",   "--enc", "7"};
  const std::vector<std::string> words = {"load", "needs_reboot"};
  const std::string ini = rba_test::read_file(load_ini_path());
  for (const char* conn : {"IP", "SERIAL"}) {
    // Only load and needs_reboot are passed as commands; the expected transcript has open before
    // them and close after. The ini text is passed as a pointer, so the string is declared outside
    // the loop and outlives each run.
    rba_test::run_commands({"ingenico_upp", sim, words,
                            "== open\nresult=SUCCESS\n== load\nresult=SUCCESS\n"
                            "== needs_reboot\nresult=SUCCESS\nneeds_reboot=no\n"
                            "== close\nresult=SUCCESS\n",
                            nullptr, ini.c_str()},
                           conn);
  }
}

}  // namespace
