// The main window as a person sees it: its start state, the start-up queries, the device lists
// and the refreshes that the connection fields and the connectivity choice start.

#include "window_testing.h"

namespace tester_test {
namespace {

// The empty serial number in the second row is deliberate: that device must be listed without
// parentheses and be addressed as any HID device.
const std::string kHidCsv =
    "manufacturer,product,serialnum\nIngenico,iSC250,1234\nIngenico,Lane/3000,\n";
// The connectivity column holds "|"-separated names, which decide the types offered: HID matches
// the first row alone, Serial the first two, and the BLESRV row matches neither.
const std::string kTypesCsv =
    "devicetype,model,connectivity\ningenico_rba,iSC250 RBA,HID|SERIAL\n"
    "ingenico_upp,Lane UPP,SERIAL\nble_one,BLE Reader,BLESRV\n";

using WindowStart = WindowFixture;

TEST_F(WindowStart, WithoutOptionsShowsTheInputPageAndItsDefaults) {
  // Built directly and not through window(), which would insert the fake's address as the location
  // option.
  window_ = std::make_unique<HalvaniTester>(QHash<QString, QString>{});
  EXPECT_EQ(window_->windowTitle(), "Halvani Tester");
  EXPECT_EQ(window_->size(), QSize(1200, 708));
  EXPECT_EQ(find<QStackedWidget>("screens")->currentWidget()->objectName(), "inputPage");
  auto* auth = find<QTabWidget>("kelvaraAuth");
  EXPECT_EQ(auth->tabText(auth->currentIndex()), "API Key");
  EXPECT_EQ(find<QComboBox>("halvaniAction")->currentText(), "txnquick");
  EXPECT_EQ(find<QLineEdit>("halvaniFlags")->text(), "DEVICEONLY");
  EXPECT_EQ(find<QTableWidget>("kvsTable")->rowCount(), 0);
  EXPECT_FALSE(find<QPushButton>("kvsEdit")->isEnabled());
  auto* conn = find<QComboBox>("deviceDeviceConnectivity");
  ASSERT_EQ(conn->count(), 9);
  const char* const texts[] = {"HID", "Serial", "Bluetooth", "BLE", "BLESRV",
                               "IP",  "TLS",    "IP Client", "None"};
  // The data is the prefix of the device string, colon included, except for the plain "None".
  // Texts and data are compared by position, so the order counts too: another test picks Serial by
  // its index 1.
  const char* const data[] = {"HID:", "SER:", "BT:", "BLE:", "BLESRV:",
                              "IP:",  "TLS:", "IPCLIENT:", "None"};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(conn->itemText(i), texts[i]);
    EXPECT_EQ(conn->itemData(i).toString(), data[i]);
  }
  EXPECT_EQ(find<QLineEdit>("kelvaraPassword")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(find<QLineEdit>("halvaniSharedSecret")->echoMode(), QLineEdit::Password);
}

TEST_F(WindowStart, AsksVersionThenTheHidListThenTheTypesEachSigned) {
  // The answers must be registered before the window exists, since it sends the start-up queries
  // without any further step by the test.
  answer_startup(kHidCsv, kTypesCsv);
  window({{"sharedsecret", "s3"}});
  ASSERT_TRUE(wait_requests(3));
  EXPECT_EQ(actions_sent(), (std::vector<std::string>{"version", "hidlist", "devicetypes"}));
  // Each signature is recomputed from the request's own action and the secret "s3", so one
  // unsigned query or one signed for another action fails.
  for (const paysim::Request& r : fake_->requests())
    EXPECT_EQ(value_of(r.pairs, "h_req_hmacsha256"),
              expected_signature(r, value_of(r.pairs, "h_action"), "s3"));
  EXPECT_EQ(find<QStackedWidget>("screens")->currentIndex(), TesterView::kInputPage);
}

TEST_F(WindowStart, ListsTheHidDevicesAndOnlyTheirTypes) {
  answer_startup(kHidCsv, kTypesCsv);
  window();
  ASSERT_TRUE(wait_requests(3));
  // In code unit order: upper case first.
  auto* path = find<QComboBox>("deviceDevicePath");
  ASSERT_EQ(path->count(), 3);
  EXPECT_EQ(path->itemText(0), "Ingenico - Lane/3000");
  // An empty serial number becomes the data "None", which is also the text of the last entry.
  EXPECT_EQ(path->itemData(0).toString(), "None");
  EXPECT_EQ(path->itemText(1), "Ingenico - iSC250 (1234)");
  EXPECT_EQ(path->itemData(1).toString(), "1234");
  EXPECT_EQ(path->itemText(2), "None");
  auto* type = find<QComboBox>("deviceDeviceType");
  // Of the three types only the iSC250 RBA lists HID; the second entry is the added "None".
  ASSERT_EQ(type->count(), 2);
  EXPECT_EQ(type->itemText(0), "iSC250 RBA");
  EXPECT_EQ(type->itemData(0).toString(), "ingenico_rba");
  EXPECT_EQ(type->itemText(1), "None");

  // The second device has no serial number: any HID device.
  path->setCurrentIndex(0);
  find<QTabWidget>("kelvaraAuth")->setCurrentIndex(0);
  QTest::mouseClick(find<QPushButton>("send"), Qt::LeftButton);
  // The start-up requests are already recorded, so the wait looks for the action by name and not
  // for a growing count.
  ASSERT_TRUE(run_until([&] { return !requests_of(*fake_, "txnquick").empty(); }));
  // The path data "None" adds nothing after the connectivity prefix, which leaves "HID:" alone.
  EXPECT_EQ(value_of(requests_of(*fake_, "txnquick")[0].pairs, "h_device"), "HID:");
}

TEST_F(WindowStart, AListThatIsNotCsvShowsTheErrorAndLeavesThePathsEmpty) {
  answer_startup("", kTypesCsv);
  fake_->clear_rules();
  fake_->add_rule(on_h_action("version", paysim::Act::kReply, {{"h_errorcode", "SUCCESS"}}));
  // The list query gets a key-value reply here, where the other tests answer it with CSV text.
  fake_->add_rule(on_h_action("hidlist", paysim::Act::kReply,
                              {{"h_errorcode", "FAILURE"}, {"verbiage", "<b>no</b>"}}));
  window();
  ASSERT_TRUE(run_until([&] { return window_->currentPage() == TesterView::kResultPage; }));
  auto* result = find<QTextEdit>("resultEdit");
  // The fixed part of the message is 36 characters long; what follows it is not compared here.
  EXPECT_EQ(result->toPlainText().left(36), "Error: Data was not returned as CSV:");
  // The tags must survive in the plain text. Had the reply been inserted as HTML, they would have
  // been taken as markup and be gone.
  EXPECT_TRUE(result->toPlainText().contains("<b>no</b>"));
  EXPECT_EQ(find<QComboBox>("deviceDevicePath")->count(), 0);
  // A failed device list ends the sequence: devicetypes is not asked.
  EXPECT_EQ(actions_sent(), (std::vector<std::string>{"version", "hidlist"}));
}

TEST_F(WindowStart, ANewSecretRefreshesKeepingTheTypedPathAndTheSameSecretSendsNothing) {
  answer_startup(kHidCsv, kTypesCsv);
  window({{"sharedsecret", "s3"}});
  ASSERT_TRUE(wait_requests(3));
  auto* path = find<QComboBox>("deviceDevicePath");
  retype(path->lineEdit(), "typed-dev");
  auto* secret = find<QLineEdit>("halvaniSharedSecret");
  // retype() ends with Return, so the edit is finished although the text comes out unchanged. That
  // is the case that must not start a refresh.
  retype(secret, "s3");
  // Lets events queued by the edit run before the count is read.
  QCoreApplication::processEvents();
  EXPECT_EQ(fake_->requests().size(), 3u);
  retype(secret, "s4");
  // wait_requests() counts from the start of the test: three start-up requests plus three of the
  // refresh.
  ASSERT_TRUE(wait_requests(6));
  EXPECT_EQ(actions_sent(), (std::vector<std::string>{"version", "hidlist", "devicetypes",
                                                      "version", "hidlist", "devicetypes"}));
  EXPECT_EQ(path->currentText(), "typed-dev");
  const paysim::Request last = fake_->requests().back();
  // Checking the last request against "s4" shows that the refresh signs with the new secret and
  // not with the one the window started with.
  EXPECT_EQ(value_of(last.pairs, "h_req_hmacsha256"), expected_signature(last, "devicetypes", "s4"));
}

TEST_F(WindowStart, ChoosingSerialAsksItsListWithoutTheVersionAndDropsTheTypedPath) {
  answer_startup(kHidCsv, kTypesCsv);
  paysim::Rule serial = on_h_action("seriallist", paysim::Act::kText);
  // The serial list has its own column names, and its port column becomes the data of the path
  // entry.
  serial.text = "desc,port\nCOM One,/dev/ttyS0\n";
  fake_->add_rule(serial);
  window();
  ASSERT_TRUE(wait_requests(3));
  auto* path = find<QComboBox>("deviceDevicePath");
  retype(path->lineEdit(), "typed-dev");
  // Index 1 is Serial in the connectivity list.
  find<QComboBox>("deviceDeviceConnectivity")->setCurrentIndex(1);
  // Five in all: the three of the start, then the serial list and the types. The version is not
  // asked again.
  ASSERT_TRUE(wait_requests(5));
  EXPECT_EQ(actions_sent(), (std::vector<std::string>{"version", "hidlist", "devicetypes",
                                                      "seriallist", "devicetypes"}));
  EXPECT_EQ(path->currentText(), "COM One");
  EXPECT_EQ(path->currentData().toString(), "/dev/ttyS0");
  EXPECT_EQ(path->findText("typed-dev"), -1);
  auto* type = find<QComboBox>("deviceDeviceType");
  // Serial matches two types. Upper case sorts first in code unit order, so "Lane UPP" precedes
  // "iSC250 RBA".
  EXPECT_EQ(type->itemText(0), "Lane UPP");
  EXPECT_EQ(type->itemText(1), "iSC250 RBA");
}

}  // namespace
}  // namespace tester_test

namespace tester_test {
namespace {

TEST_F(WindowStart, TheTestPlanTableTicksAndColoursEachRowByItsStatus) {
  // With connectivity "None" there are no device lists to ask; the rows come straight from the
  // test.
  window({{"connectivity", "None"}});
  const struct {
    testplan_test_status_t status;
    Qt::GlobalColor colour;  // Qt::transparent: no brush
  } cases[] = {{kTestNotRun, Qt::transparent}, {kTestUnknown, Qt::blue},
               {kTestPass, Qt::green}, {kTestFail, Qt::red}};
  QList<TestPlanRow> rows;
  for (const auto& c : cases) {
    TestPlanRow row;
    row.status = c.status;
    // Only the passed row is ticked, so a tick wrongly carried to another row shows up.
    row.checked = c.status == kTestPass;
    row.checkToolTip = c.status == kTestNotRun ? "" : "run at noon";
    // The pair is the cell's text and its tooltip. The "<b>" must come back unchanged from the
    // cell.
    row.name = {"t<b>" + QString::number(c.status), "tip"};
    rows.append(row);
  }
  window_->setTestPlanTable(rows);
  auto* table = find<QTableWidget>("testPlanTable");
  ASSERT_EQ(table->rowCount(), 4);
  for (int r = 0; r < 4; ++r) {
    SCOPED_TRACE(r);
    const QTableWidgetItem* tick = table->item(r, 0);
    EXPECT_EQ(tick->checkState(), cases[r].status == kTestPass ? Qt::Checked : Qt::Unchecked);
    // Qt::transparent is a marker of this table of cases, not a colour to look for: a row that was
    // not run must have no brush at all.
    if (cases[r].colour == Qt::transparent) {
      EXPECT_EQ(tick->background().style(), Qt::NoBrush);
    } else {
      EXPECT_EQ(tick->background().style(), Qt::SolidPattern);
      EXPECT_EQ(tick->background().color(), QColor(cases[r].colour));
    }
    EXPECT_EQ(table->item(r, 1)->text(), "t<b>" + QString::number(cases[r].status));
    EXPECT_EQ(table->item(r, 1)->toolTip(), "tip");
  }
  EXPECT_EQ(window_->engine().selectedCount, 0);  // filling the table is no tick
}

}  // namespace
}  // namespace tester_test
