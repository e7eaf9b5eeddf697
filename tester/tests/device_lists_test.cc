// The device path and type lists on the engine alone: what each connectivity asks, how the
// replies become entries, and what typed text becomes.

#include "tester_testing.h"

namespace tester_test {
namespace {

using paysim::Act;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Pairs each text with its data. value(i) yields an empty string when `data` is shorter than
// `texts`, so an entry without data shows as "" instead of failing.
Entries entries(const TesterCombo& c) {
  Entries out;
  for (qsizetype i = 0; i < c.texts.size(); ++i)
    out.push_back({c.texts[i].toStdString(), c.data.value(i).toStdString()});
  return out;
}

// The connectivity field holds names separated by "|", matched whole and without regard to letter
// case: "Serial" finds "HID|SERIAL", but "BLE" must not find "BLESRV". The type "bare" names no
// connectivity and is therefore never offered.
const char kTypes[] =
    "devicetype,model,connectivity\ningenico_rba,RBA,HID|SERIAL\nble_srv,Srv,BLESRV\n"
    "ble_one,Ble,BLE\nnet,Net,IP|TLS\nbare,Bare,\n";

class DeviceLists : public TesterFixture {
 protected:
  // Makes the fake server answer one h_action with raw text, which is how the lists arrive,
  // instead of name and value pairs.
  void answer(const std::string& h_action, const std::string& csv) {
    paysim::Rule r = on_h_action(h_action, Act::kText);
    r.text = csv;
    fake_->add_rule(r);
  }
};

TEST_F(DeviceLists, EachConnectivityAsksItsListAndOffersOnlyItsTypes) {
  // Each row shows a rule of its list. HID joins maker, product and serial number, and a device
  // without a serial number gets "None" as data; "Lane" sorts before "iSC250" because capitals
  // come first. Serial has two ports named "One", of which the later, /dev/ttyS1, remains.
  // Bluetooth appends the uuid to the address after a comma when there is one: "00:22" and "u-1"
  // give "00:22,u-1". "None" closes every list.
  const struct {
    const char* connectivity;
    const char* list_action;  // empty: no path list is asked
    std::string reply;
    Entries paths;
    Entries types;
  } cases[] = {
      {"HID", "hidlist",
       "manufacturer,product,serialnum\nIngenico,iSC250,1234\nIngenico,Lane/3000,\n",
       {{"Ingenico - Lane/3000", "None"}, {"Ingenico - iSC250 (1234)", "1234"}, {"None", "None"}},
       {{"RBA", "ingenico_rba"}, {"None", "None"}}},
      {"Serial", "seriallist", "desc,port\nOne,/dev/ttyS0\nOne,/dev/ttyS1\n",
       {{"One", "/dev/ttyS1"}, {"None", "None"}},
       {{"RBA", "ingenico_rba"}, {"None", "None"}}},
      {"Bluetooth", "bluetoothlist", "name,mac,uuid\nA,00:11,\nB,00:22,u-1\n",
       {{"A", "00:11"}, {"B", "00:22,u-1"}, {"None", "None"}},
       {{"None", "None"}}},
      {"BLE", "blelist", "name,identifier\nR,id-1\n",
       {{"R", "id-1"}, {"None", "None"}},
       {{"Ble", "ble_one"}, {"None", "None"}}},
      {"BLESRV", "blelist", "devicetype,service\nX,svc\n",
       {{"X", "svc"}, {"None", "None"}},
       {{"Srv", "ble_srv"}, {"None", "None"}}},
      {"TLS", "", "", {{"None", "None"}}, {{"Net", "net"}, {"None", "None"}}},
      {"None", "", "", {{"None", "None"}}, {{"None", "None"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connectivity);
    // The rules of the previous case go, but the server's request log stays, so `before` marks
    // where this case's requests begin.
    fake_->clear_rules();
    const size_t before = fake_->requests().size();
    if (*c.list_action) answer(c.list_action, c.reply);
    answer("devicetypes", kTypes);
    TesterEngine& e = engine({{"connectivity", c.connectivity}, {"sharedsecret", "s3"}});
    // The version label is filled in beforehand; the requests expected below hold no "version"
    // request, only the lists.
    e.versionLabel = "known";
    e.populateInfo(e.form().deviceDeviceConnectivity.index, false);
    std::vector<std::string> sent;
    const std::vector<paysim::Request> all = fake_->requests();
    for (size_t i = before; i < all.size(); ++i) sent.push_back(value_of(all[i].pairs, "h_action"));
    std::vector<std::string> expected;
    // The path list must be asked before the types. TLS has no path list and asks for types alone;
    // "None" sends nothing at all.
    if (*c.list_action) expected.push_back(c.list_action);
    if (std::string(c.connectivity) != "None") expected.push_back("devicetypes");
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(entries(e.form().deviceDevicePath), c.paths);
    EXPECT_EQ(entries(e.form().deviceDeviceType), c.types);
    EXPECT_EQ(view_.page, TesterView::kInputPage);
  }
}

// BLE and BLESRV both send the h_action "blelist" and differ in their other fields: BLE adds
// h_blelist=scan and a timeout of 8, BLESRV has no h_blelist. The signature must match the action
// really sent, not the connectivity's name.
TEST_F(DeviceLists, BothBleKindsAreSignedOverTheActionSent) {
  answer("blelist", "name,identifier\nR,id-1\n");
  answer("devicetypes", kTypes);
  TesterEngine& e = engine({{"connectivity", "BLE"}, {"sharedsecret", "s3"}});
  e.versionLabel = "known";
  e.populateInfo(e.form().deviceDeviceConnectivity.index, false);
  e.form().deviceDeviceConnectivity.select("BLESRV", Qt::CaseSensitive);
  e.populateInfo(e.form().deviceDeviceConnectivity.index, false);
  const std::vector<paysim::Request> ble = requests_of(*fake_, "blelist");
  ASSERT_EQ(ble.size(), 2u);
  EXPECT_EQ(value_of(ble[0].pairs, "h_blelist"), "scan");
  EXPECT_EQ(value_of(ble[0].pairs, "timeout"), "8");
  EXPECT_EQ(value_of(ble[1].pairs, "h_blelist"), "");
  for (const paysim::Request& r : ble)
    EXPECT_EQ(value_of(r.pairs, "h_req_hmacsha256"), expected_signature(r, "blelist", "s3"));
}

// A reply that isn't CSV ends the refresh after the path list: the paths are emptied, the types
// are not asked for, and the server's verbiage appears in the error.
TEST_F(DeviceLists, AFailedPathListKeepsTheTypesAndShowsTheError) {
  fake_->add_rule(on_h_action("seriallist", Act::kReply, {{"verbiage", "nope"}}));
  TesterEngine& e = engine({{"connectivity", "Serial"}});
  e.versionLabel = "known";
  // An old entry is planted so that the test can tell types left alone from types cleared or
  // reloaded.
  e.form().deviceDeviceType.texts = {"Old"};
  e.form().deviceDeviceType.data = {"old"};
  e.populateSerial();
  EXPECT_TRUE(e.form().deviceDevicePath.texts.isEmpty());
  EXPECT_EQ(e.form().deviceDeviceType.texts, QStringList{"Old"});
  EXPECT_EQ(view_.page, TesterView::kResultPage);
  EXPECT_EQ(view_.result, "Error: Data was not returned as CSV:\n\nnope");
  EXPECT_TRUE(requests_of(*fake_, "devicetypes").empty());
}

// From the single entry "None", typing "COM7" appends entry 1 with no data and selects it. Typing
// "None" selects entry 0 and adds nothing, and "none" becomes a third entry.
TEST_F(DeviceLists, TypedTextBecomesAnEntryAndTheSameTextSelectsIt) {
  TesterEngine& e = engine({{"connectivity", "None"}});
  e.populateNone();
  TesterCombo& path = e.form().deviceDevicePath;
  path.editText = "COM7";
  e.commitDevicePathData();
  EXPECT_EQ(entries(path), (Entries{{"None", "None"}, {"COM7", ""}}));
  EXPECT_EQ(path.index, 1);
  path.editText = "None";
  e.commitDevicePathData();
  EXPECT_EQ(path.texts.size(), 2);
  EXPECT_EQ(path.index, 0);
  path.editText = "none";  // letter case counts
  e.commitDevicePathData();
  EXPECT_EQ(path.texts.size(), 3);
}

TEST_F(DeviceLists, ALocationChangeKeepsTheTypedPathAndAConnectivityChangeDropsIt) {
  answer("seriallist", "desc,port\nOne,/dev/ttyS0\n");
  answer("devicetypes", kTypes);
  fake_->add_rule(on_h_action("version", Act::kReply, {{"h_errorcode", "SUCCESS"}}));
  TesterEngine& e = engine({{"connectivity", "Serial"}, {"path", "typed"}});
  // Called without arguments, the refresh keeps the typed path and asks for the version once.
  e.populateInfo();
  EXPECT_EQ(e.form().deviceDevicePath.currentText(), "typed");
  EXPECT_EQ(requests_of(*fake_, "version").size(), 1u);
  // The same connectivity passed in with false counts as a change: the typed path gives way to the
  // first entry of the list, and the version is not asked for again.
  e.populateInfo(e.form().deviceDeviceConnectivity.index, false);
  EXPECT_EQ(e.form().deviceDevicePath.currentText(), "One");
  EXPECT_EQ(requests_of(*fake_, "version").size(), 1u);
}

// A view that asks two refreshes while the first one shows its progress page.
class ReenteringView : public RecordingView {
 public:
  std::function<void()> on_progress;
  // The callback is moved out and cleared before it runs, so progress pages shown by the refreshes
  // it starts don't call it again. The local copy keeps the function alive while it runs.
  void showPage(Page p) override {
    RecordingView::showPage(p);
    if (p != kProgressPage || !on_progress) return;
    const std::function<void()> again = std::move(on_progress);
    on_progress = nullptr;
    again();
    again();
  }
};

// Three refreshes are asked for: one from the test and two from inside its progress page. The two
// are merged into a single run after the first, so four requests go out and not six, and the two
// runs never mix.
TEST_F(DeviceLists, RefreshesAskedWhileOneRunsRunOnceAfterIt) {
  answer("seriallist", "desc,port\nOne,/dev/ttyS0\n");
  answer("devicetypes", kTypes);
  // Declared before the engine, which holds a pointer to it, so the view is destroyed last.
  ReenteringView view;
  TesterEngine e(&view, {{"location", "127.0.0.1:" + QString::number(fake_->port())},
                         {"connectivity", "Serial"}});
  e.versionLabel = "known";
  view.on_progress = [&] { e.populateInfo(1, false); };
  e.populateInfo(1, false);
  std::vector<std::string> sent;
  for (const paysim::Request& r : fake_->requests()) sent.push_back(value_of(r.pairs, "h_action"));
  EXPECT_EQ(sent, (std::vector<std::string>{"seriallist", "devicetypes", "seriallist",
                                            "devicetypes"}));
  EXPECT_EQ(entries(e.form().deviceDevicePath), (Entries{{"One", "/dev/ttyS0"}, {"None", "None"}}));
}

}  // namespace
}  // namespace tester_test
