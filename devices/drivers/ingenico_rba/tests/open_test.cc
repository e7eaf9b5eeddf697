// The open of an RBA terminal on the virtual clock: the first and later opens of one handle, a
// swapped terminal, missing forms, settings that differ, a cancel and bad unit data.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assets/assets.h"
#include "drivers/ingenico_rba/tests/terminal_fixture.h"
#include "kbase/hash_dict.h"

namespace {

using rba_test::Callback;
using rba_test::isc250;
using Lines = std::vector<std::string>;

// Splits the fields of a payload. It is the byte that scenario texts and host_lines() spell <FS>.
constexpr char kFs = 0x1C;

class RbaOpen : public rba_test::RbaTerminal {
 protected:
  // Closes the device and lets the next open go to a new terminal.
  void reconnect(const rbasim::Facts& facts, const char* scenario = "") {
    // The handle itself is kept, so the next open counts as a later one and still knows the
    // terminal of the first. The close must come before the attach, while the device is open, or
    // it would not report success.
    EXPECT_EQ(close(), KD_RESULT_SUCCESS);
    attach(facts, scenario);
  }
  // The files of `t` named in an upload's first 62. chunk, in order.
  std::vector<std::string> uploaded() {
    std::vector<std::string> names;
    for (const std::string& p : payloads()) {
      // A file sent in several chunks is named once, because a chunk with another digit after
      // "62." is skipped. Reading p[3] of a bare "62." is in range for std::string and gives the
      // null character, so it is skipped too.
      if (p.rfind("62.", 0) != 0 || (p[3] != '0' && p[3] != '1')) continue;
      // The name runs from index 13 to the first separator. With the separator at index 21,
      // substr(13, 8) gives "HVAD.PNG".
      names.push_back(p.substr(13, p.find(kFs) - 13));
    }
    return names;
  }
};

TEST_F(RbaOpen, LaterOpenOfTheHandleChecksForASwapAndSkipsSettingsAndForms) {
  attach(isc250());
  ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  reconnect(isc250());
  // The preset has to follow reconnect(), which put a new terminal in place, and precede the open
  // that reads 4/10. The stored form is the serial number 12345 with zeros in front, eight digits
  // in all.
  term().preset("4/10", "00012345");  // what the first open stored
  Callback& c = open_and_wait();
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  // The whole exchange is compared, so a 07. information request, a 61.10 settings read or a 63.
  // form check in this later open would fail the test.
  EXPECT_EQ(host_lines(), (Lines{"<ACK>", "11.", "61.4<GS>10<FS>", "29.00000409",
                                 "29.00000410", "15.8"}));
}

TEST_F(RbaOpen, SwapCheckThatCannotShowTheSameTerminalReportsASwap) {
  struct Case {
    const char* name;
    const char* stored;    // 4/10 on the second terminal
    const char* scenario;  // its answer to the read, when not its own
    const char* serial;    // the second terminal's serial number
  };
  // In the first case the new terminal's stored value agrees with its own serial number but not
  // with the 12345 seen before. In the second both terminals are 12345, but the 61.4 read is
  // answered once with 61.9, so sameness cannot be shown and a swap is reported although the two
  // numbers are equal.
  const Case cases[] = {
      {"another serial number", "00067890", "", "67890"},
      {"a failed read", "00012345", "[rule r]\non = 61.4\nreply = 61.9\ntimes = 1\n", "12345"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    attach(isc250());
    ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
    rbasim::Facts second = isc250();
    second.serial = k.serial;
    reconnect(second, k.scenario);
    // Set after reconnect(), so the value lands on the second terminal and not on the one the
    // first open talked to.
    term().preset("4/10", k.stored);
    Callback& c = open_and_wait();
    EXPECT_EQ(c.result(), KD_RESULT_DEVICE_SWAPPED);
    EXPECT_EQ(c.value("error"), "Device swapped");
    EXPECT_EQ(c.value("serialnum_previous"), "12345");
    EXPECT_EQ(c.value("serialnum"), k.serial);
    EXPECT_EQ(close(), KD_RESULT_NONE);  // the failed open left the device closed
    // Each case needs a handle that was never opened. With this one kept, the next case's first
    // open would already be compared with an earlier terminal.
    if (KD_dev_t* d = release()) KD_destroy(d, nullptr, nullptr);
  }
}

TEST_F(RbaOpen, MissingFormsAreUploadedLastFirstAndFlagTheReboot) {
  rbasim::Facts f = isc250();
  f.forms = "missing=HVCCOD.K3Z,HVAD.PNG";
  rbasim::Terminal& t = attach(f);
  ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  // The order is the reverse of the one in which the forms are asked for: HVCCOD.K3Z is asked for
  // before HVAD.PNG, so HVAD.PNG goes up first.
  EXPECT_EQ(uploaded(), (Lines{"HVAD.PNG", "HVCCOD.K3Z"}));
  const auto logo = kd::assets::find("logos/logo_800x480.png");
  const auto form = kd::assets::find("forms/isc250/HVCCOD.K3Z");
  // An asset that is not found comes back empty, and the comparisons below would then say nothing
  // about the right bytes having been sent.
  ASSERT_FALSE(logo.empty());
  ASSERT_FALSE(form.empty());
  EXPECT_EQ(t.files().at("HVAD.PNG"), std::vector<uint8_t>(logo.begin(), logo.end()));
  EXPECT_EQ(t.files().at("HVCCOD.K3Z"), std::vector<uint8_t>(form.begin(), form.end()));
  Callback& r = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_needs_reboot(d, cb, a); });
  // The flag is read from the device after the open has ended, so the upload must leave it set on
  // the handle.
  EXPECT_EQ(r.value("needs_reboot"), "yes");
}

TEST_F(RbaOpen, EachModelIsAskedForItsOwnForms) {
  // One row gives a model and what its terminal lacks, then the form checks and uploads that must
  // follow, both in the order sent.
  struct Case {
    const char* model;
    const char* missing;
    Lines asked;     // the 63. paths
    Lines uploaded;
    const char* logo;  // the asset the terminal got as HVAD.PNG; null: none
  };
  // The models differ in the forms they are asked for: iUC285 is asked for neither HVCSEL.K3Z nor
  // HVASEL.K3Z, iUP250 for no HVASEL.K3Z. In the second row HWCNF.PAR is asked for last and
  // therefore uploaded first, ahead of HVAMTV.K3Z.
  const Case cases[] = {
      {"iCM122", "HWCNF.PAR",
       {"HVCSEL.K3Z", "HVASEL.K3Z", "HVCCOD.K3Z", "HVAMTV.K3Z", "HVAD.K3Z", "HVAD.PNG",
        "HWCNF.PAR"},
       {}, nullptr},  // the parameter file alone is never uploaded
      {"iCM122", "HWCNF.PAR,HVAMTV.K3Z",
       {"HVCSEL.K3Z", "HVASEL.K3Z", "HVCCOD.K3Z", "HVAMTV.K3Z", "HVAD.K3Z", "HVAD.PNG",
        "HWCNF.PAR"},
       {"HWCNF.PAR", "HVAMTV.K3Z"}, nullptr},
      {"iUC285", "HVAD.PNG", {"HVCCOD.K3Z", "HVAMTV.K3Z", "HVAD.K3Z", "HVAD.PNG"}, {"HVAD.PNG"},
       "logos/logo_128x64.bmp"},
      {"iUP250", "HVAD.PNG",
       {"HVCSEL.K3Z", "HVCCOD.K3Z", "HVAMTV.K3Z", "HVAD.K3Z", "HVAD.PNG"}, {"HVAD.PNG"},
       "logos/logo_128x64.bmp"},
      {"iPP350", "HVAD.PNG",
       {"HVCSEL.K3Z", "HVASEL.K3Z", "HVCCOD.K3Z", "HVAMTV.K3Z", "HVAD.K3Z", "HVAD.PNG"},
       {"HVAD.PNG"}, "logos/logo_320x240.png"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.model) + " missing " + k.missing);
    rbasim::Facts f = isc250();
    f.model = k.model;
    f.forms = std::string("missing=") + k.missing;
    rbasim::Terminal& t = attach(f);
    ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
    Lines asked;
    for (const std::string& p : payloads()) {
      // "63./HOST/" is nine characters long, so "63./HOST/HVAD.PNG" leaves "HVAD.PNG".
      if (p.rfind("63./HOST/", 0) == 0) asked.push_back(p.substr(9));
    }
    EXPECT_EQ(asked, k.asked);
    EXPECT_EQ(uploaded(), k.uploaded);
    if (k.logo != nullptr) {
      // The file on the terminal has the same name for every model that gets it, so the contents
      // are what shows that the logo of the right size was picked.
      const auto logo = kd::assets::find(k.logo);
      EXPECT_EQ(t.files().at("HVAD.PNG"), std::vector<uint8_t>(logo.begin(), logo.end()));
    }
    close();
    if (KD_dev_t* d = release()) KD_destroy(d, nullptr, nullptr);
  }
}

TEST_F(RbaOpen, RefusedUploadFailsTheOpenAndTheNextOpenChecksTheFormsAgain) {
  rbasim::Facts f = isc250();
  f.forms = "missing=HVAD.PNG";
  // The simulated terminal answers the upload with status 8, which the open turns into the text
  // after the form's name in the error below.
  f.upload_status = "8";
  attach(f);
  Callback& first = open_and_wait();
  EXPECT_EQ(first.result(), KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(first.value("error"), "Failed to upload form HVAD.PNG: Error unzipping file");
  EXPECT_TRUE(term().files().count("HVAD.PNG") == 0);
  // The result is not checked, since a failed open can already have left the device closed, as the
  // swap test shows.
  close();
  f.upload_status = "0";
  // The same handle goes to a terminal that accepts uploads. A later open skips the forms only
  // after an open that succeeded, so here the missing file must be found and sent again.
  attach(f);
  ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(uploaded(), (Lines{"HVAD.PNG"}));
  EXPECT_EQ(term().files().count("HVAD.PNG"), 1u);
}

// The settings write: every row that applies to an iSC250 at 23.1.1 over USB, in table order,
// the idle screen last; then the reset.
TEST_F(RbaOpen, SettingsThatDifferAreAllWrittenThenTheTerminalIsReset) {
  // An item is group, variable and value with 0x1D between them: the row 7, 28, 1 sets variable
  // 7/28 to 1. The literals are split after \x1d because a hex escape would otherwise take in the
  // digits that follow.
  const Lines rows = {"10\x1d" "1\x1d" "1", "10\x1d" "2\x1d" "0", "10\x1d" "3\x1d" "2",
                      "7\x1d" "1\x1d" "0", "7\x1d" "15\x1d" "1", "7\x1d" "22\x1d" "0",
                      "7\x1d" "28\x1d" "1", "7\x1d" "45\x1d" "1", "7\x1d" "46\x1d",  // a time
                      "13\x1d" "11\x1d" "1", "13\x1d" "14\x1d" "1", "9\x1d" "2\x1d" "1",
                      "9\x1d" "15\x1d" "1", "22\x1d" "1\x1d" "1", "22\x1d" "2\x1d" "1",
                      "22\x1d" "3\x1d" "1", "22\x1d" "4\x1d" "1", "22\x1d" "5\x1d" "1",
                      "22\x1d" "6\x1d" "1",
                      "11\x1d" "1\x1d" "1 0 2  0  14 10000 0 1 0 0      0 130 0 1 0 D 0 0 88E 1",
                      "11\x1d" "2\x1d" "1 0 4  0   0     0 1 1 0 0      0 131 0 1 0 D 1 1 C8E 0",
                      "19\x1d" "1\x1d" "1", "19\x1d" "2\x1d" "1", "19\x1d" "3\x1d" "1",
                      "19\x1d" "13\x1d" "0", "8\x1d" "22\x1d" "0",
                      "10\x1d" "11\x1d" "HVAD.K3Z      50 1111111 00:00 24:00 101"};
  // One deviation is enough to have the full table written: a wrong value, a variable the terminal
  // lacks, or a reboot time of 0, which lies outside the range accepted below.
  for (const char* settings : {"differ=7/28:0", "missing=19/2", "differ=7/46:0"}) {
    SCOPED_TRACE(settings);
    rbasim::Facts f = isc250();
    f.settings = settings;
    attach(f);
    ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
    const Lines sent = payloads();
    size_t at = 0;
    while (at < sent.size() && sent[at].rfind("60.10", 0) != 0) ++at;
    // Proves both that a settings write was found and that a message follows it, so the next line
    // can index safely past it.
    ASSERT_LT(at + 1, sent.size());
    EXPECT_EQ(sent[at + 1], "00.0000");
    std::vector<std::string> items;
    // Drops "60." so that the first item starts with its group number, like the rows.
    std::string body = sent[at].substr(3);
    // Cuts one item off the front with its separator on each pass. The last item has no separator
    // after it and is added once the loop has ended.
    for (size_t fs; (fs = body.find(kFs)) != std::string::npos; body.erase(0, fs + 1)) {
      items.push_back(body.substr(0, fs));
    }
    items.push_back(body);
    // A fatal check, because the loop below uses one index for both lists.
    ASSERT_EQ(items.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i] == "7\x1d" "46\x1d") {
        // The prefix is five characters, so the item must be nine, which leaves exactly four
        // digits for the conversion below.
        ASSERT_EQ(items[i].size(), rows[i].size() + 4);
        const int hhmm = std::stoi(items[i].substr(rows[i].size()));
        // The time is not fixed, so a range is checked: 03:30 to 04:30. The remainder test rejects
        // numbers such as 375, which lie in the range but are no time of day.
        EXPECT_TRUE(hhmm >= 330 && hhmm <= 430 && hhmm % 100 < 60) << hhmm;
        const std::string shown = items[i].substr(rows[i].size(), 2) + ":" +
                                  items[i].substr(rows[i].size() + 2);
        // The time sent must also be the one the device publishes: "0345" on the wire is shown as
        // "03:45".
        EXPECT_EQ(K_hash_dict_get(dev()->info, "device_reboot_time"), shown);
        continue;
      }
      EXPECT_EQ(items[i], rows[i]) << i;
    }
    // In the first case this variable started as 0, so the value shows that the write took effect
    // on the terminal.
    EXPECT_EQ(term().config().at("7/28"), "1");
    close();
    if (KD_dev_t* d = release()) KD_destroy(d, nullptr, nullptr);
  }
}

TEST_F(RbaOpen, CancelDuringTheSettingsReadEndsCancelAndResets2000msLater) {
  // The terminal acknowledges the read but sends no reply, which keeps the open waiting at this
  // step until the cancel.
  attach(isc250(), "[rule quiet]\non = 61.10\nact = ack_only\n");
  Callback& c = start_open();
  // Steps one millisecond at a time to stop close to the request. The bound ends the loop if it is
  // never sent, and the assertion below then reports that.
  for (int i = 0; i < 60000 && time_of("61.10") < 0; ++i) clock.advance_ms(1);
  const size_t before = frame_count();
  ASSERT_GE(time_of("61.10"), 0);
  clock.advance_ms(100);
  const int64_t cancelled = clock.now_ms();
  Callback& cancel = callback();
  ASSERT_EQ(KD_cancel(dev(), cancel.cb(), cancel.arg()), KD_RESULT_SUCCESS);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_CANCEL);
  // From the cancel on, the reset is the only message, and it goes out exactly 2000 ms after the
  // cancel was asked for.
  EXPECT_EQ(payloads(before), (Lines{"00.0000"}));
  EXPECT_EQ(time_of("00.0000", before) - cancelled, 2000);
}

TEST_F(RbaOpen, UnitDataWithFourteenFieldsFailsTheOpen) {
  // Thirteen separators make fourteen fields, counting from A to the closing 9, and most of them
  // are empty. The message is well formed, so the failure comes from the field count.
  attach(isc250(), "[rule short]\non = 07.\nreply = 07.A<FS>iSC250<FS>1<FS><FS><FS><FS><FS>"
                   "<FS>23A1<FS><FS><FS><FS><FS>9\n");
  Callback& c = open_and_wait();
  EXPECT_EQ(c.result(), KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(c.value("error"), "Info parse failed: Not enough data.");
}

TEST_F(RbaOpen, OldTerminalOpensAfterItsInformationAndIsReadAgainNextTime) {
  rbasim::Facts f = isc250();
  f.version = "1305";  // 130005: supported, but below 140000
  attach(f);
  ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  // The first open ends before the 15.8 message that closes the exchange of a newer terminal.
  for (const std::string& p : payloads()) EXPECT_NE(p.rfind("15.8", 0), 0u) << "went past the information";
  reconnect(f);
  ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  // A later open of a newer terminal sends no 07. request, as the first test shows. Here it must
  // be sent to the second terminal too.
  EXPECT_GE(time_of("07."), 0);
}

}  // namespace
