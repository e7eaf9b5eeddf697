// The canned request forms of the main window: the action and rows each button writes, the
// values they carry over from earlier requests, and the upload that goes at once.

#include <QFileDialog>
#include <QInputDialog>
#include <QRadioButton>
#include <QTableView>
#include <optional>

#include "window_testing.h"

namespace tester_test {
namespace {

using KvRows = std::vector<std::pair<std::string, std::string>>;

// Starts each test with the window running, no devices, and the first kelvaraAuth tab chosen. A
// fatal failure inside a called function returns only from that function, so SetUp checks for one
// after each step before it touches widgets that may not exist.
class WindowForms : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    if (HasFatalFailure()) return;
    started_without_devices();
    if (HasFatalFailure()) return;
    find<QTabWidget>("kelvaraAuth")->setCurrentIndex(0);
  }

  void click(const char* button) { QTest::mouseClick(find<QPushButton>(button), Qt::LeftButton); }

  // Reads the rows from top to bottom, so comparing the result checks their order as well. Both
  // cells of a row must hold an item, because QTableWidget::item returns null for a cell that was
  // never set.
  KvRows kvs() {
    KvRows out;
    auto* table = find<QTableWidget>("kvsTable");
    for (int r = 0; r < table->rowCount(); ++r)
      out.emplace_back(table->item(r, 0)->text().toStdString(),
                       table->item(r, 1)->text().toStdString());
    return out;
  }
  std::string action() { return find<QComboBox>("halvaniAction")->currentText().toStdString(); }

  // Sends the table and waits for its result; back on the input page afterwards.
  paysim::Request send(const std::string& h_action) {
    // The fake keeps the requests of earlier sends, so the wait is for the count to grow and not
    // for a first match.
    const size_t before = requests_of(*fake_, h_action).size();
    click("send");
    // EXPECT is used because the ASSERT macros return without a value, which does not compile in a
    // function that returns one.
    EXPECT_TRUE(run_until([&] { return requests_of(*fake_, h_action).size() > before; }));
    EXPECT_TRUE(run_until([&] { return window_->currentPage() == TesterView::kResultPage; }));
    window_->setInputPage();
    const auto sent = requests_of(*fake_, h_action);
    // If nothing arrived, the wait above has already failed the test; the empty request keeps
    // back() from being called on an empty vector.
    return sent.empty() ? paysim::Request{} : sent.back();
  }
};

// True for a decimal number from 0 to 4294967295 without leading zeros. The digit and length
// checks come first so that stoull can neither throw nor overflow: ten digits always fit in 64
// bits, and 4294967296 is then turned down by the comparison.
bool is_u32(const std::string& s) {
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos)
    return false;
  return std::stoull(s) <= 0xFFFFFFFFull && (s == "0" || s[0] != '0');
}

TEST_F(WindowForms, EachButtonChoosesItsActionAndWritesItsRows) {
  // "<id>": the form's random identifier.
  const struct {
    const char* button;
    const char* action;
    KvRows rows;
  } cases[] = {
      {"saleBtn",
       "txnquick",
       {{"action", "sale"},
        {"amount", "1.00"},
        {"h_id", "<id>"},
        {"ordernum", "<id>"},
        {"laneid", "1"},
        {"nsf", "yes"}}},
      {"preauthBtn",
       "txnquick",
       {{"action", "preauth"},
        {"amount", "1.00"},
        {"h_id", "<id>"},
        {"ordernum", "<id>"},
        {"laneid", "1"},
        {"nsf", "yes"}}},
      {"returnBtn",
       "txnquick",
       {{"action", "return"}, {"amount", "1.00"}, {"h_id", "<id>"}, {"ordernum", "<id>"}}},
      {"quickSaleStartBtn",
       "txnstart",
       {{"action", "sale"},
        {"h_id", "<id>"},
        {"ordernum", "<id>"},
        {"laneid", "1"},
        {"nsf", "yes"}}},
      {"tabOpenBtn",
       "tab",
       {{"h_tab", "open"},
        {"h_id", "<id>"},
        {"ordernum", "<id>"},
        {"laneid", "1"},
        {"nsf", "yes"}}},
      // Nothing approved yet: an empty ttid.
      {"preauthcompleteBtn", "passthrough", {{"action", "force"}, {"ttid", ""}}},
      {"reversalBtn", "passthrough", {{"action", "reversal"}, {"ttid", ""}}},
      {"voidBtn", "passthrough", {{"action", "void"}, {"ttid", ""}}},
      {"standinTotalsBtn", "standin", {{"h_standin", "totals"}}},
      {"forceLoadBtn", "deviceload", {{"h_forceload", "yes"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    std::string first_id;
    // Each form is clicked twice: the second click must replace the rows of the first, which the
    // size check would catch if they were appended, and must bring a new identifier.
    for (int click_no = 0; click_no < 2; ++click_no) {
      click(c.button);
      EXPECT_EQ(action(), c.action);
      const KvRows got = kvs();
      ASSERT_EQ(got.size(), c.rows.size());
      std::string id;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, c.rows[i].first);
        if (c.rows[i].second != "<id>") {
          EXPECT_EQ(got[i].second, c.rows[i].second) << got[i].first;
          continue;
        }
        EXPECT_TRUE(is_u32(got[i].second)) << got[i].second;
        // The first <id> row sets the identifier for this click, and a later <id> row has to
        // repeat it. Forms without such a row leave id empty, which skips the comparison between
        // clicks.
        if (id.empty()) id = got[i].second;
        EXPECT_EQ(got[i].second, id) << "h_id and ordernum differ";
      }
      // A second click draws another identifier.
      if (click_no == 1 && !id.empty()) EXPECT_NE(id, first_id);
      first_id = id;
    }
  }
  // The single request dates from the window's start in SetUp; the clicks only fill in the table.
  EXPECT_EQ(fake_->requests().size(), 1u) << "a form sent something";
  EXPECT_EQ(window_->currentPage(), TesterView::kInputPage);
}

TEST_F(WindowForms, AmountsAndTtidsComeFromTheRequestsSentBefore) {
  // T1 is the ttid that comes with code AUTH, while T2 comes with DENY. A follow-up row showing T2
  // would mean that a decline had overwritten the stored ttid.
  fake_->add_rule(on_h_action("txnquick", paysim::Act::kReply,
                              {{"h_errorcode", "SUCCESS"}, {"code", "AUTH"}, {"ttid", "T1"}}, 1));
  fake_->add_rule(on_h_action("txnquick", paysim::Act::kReply,
                              {{"h_errorcode", "SUCCESS"}, {"code", "DENY"}, {"ttid", "T2"}}));
  click("returnBtn");
  // Row 1 of the return form is the amount, 1.00 by default. Once 5.00 has been sent, the three
  // forms start from 5.00, and their amount is in row 1 as well.
  find<QTableWidget>("kvsTable")->item(1, 1)->setText("5.00");
  EXPECT_EQ(value_of(send("txnquick").pairs, "amount"), "5.00");
  for (const char* button : {"saleBtn", "preauthBtn", "returnBtn"}) {
    click(button);
    EXPECT_EQ(kvs().at(1), (std::pair<std::string, std::string>("amount", "5.00"))) << button;
  }
  // An approval, then a decline: the follow-ups keep the approved ttid.
  for (int i = 0; i < 2; ++i) {
    // The sale form is written afresh each time round, because the follow-up buttons below have
    // replaced the table and the action.
    click("saleBtn");
    send("txnquick");
    for (const char* button : {"preauthcompleteBtn", "reversalBtn", "voidBtn"}) {
      click(button);
      EXPECT_EQ(kvs().at(1), (std::pair<std::string, std::string>("ttid", "T1"))) << button;
    }
  }
}

TEST_F(WindowForms, QuickSaleFinishCarriesTheStartsIdAndTheAmountAsTyped) {
  fake_->add_rule(on_h_action("txnstart", paysim::Act::kReply, {{"h_errorcode", "SUCCESS"}}));
  click("quickSaleStartBtn");
  // The identifier is taken from the request that went out, so the finish form is compared with
  // what the fake really received.
  const std::string start_id = value_of(send("txnstart").pairs, "h_id");
  ASSERT_TRUE(is_u32(start_id)) << start_id;

  // Cancelled: the table and the action stay as they were.
  const KvRows before = kvs();
  answer_next_dialog([](QWidget* d) { qobject_cast<QDialog*>(d)->reject(); });
  click("quickSaleFinishBtn");
  EXPECT_EQ(kvs(), before);
  EXPECT_EQ(action(), "txnstart");

  answer_next_dialog([](QWidget* d) {
    auto* in = qobject_cast<QInputDialog*>(d);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->windowTitle(), "Enter Amount");
    EXPECT_EQ(in->labelText(), "Amount");
    EXPECT_TRUE(in->textValue().isEmpty());
    auto* edit = in->findChild<QLineEdit*>();
    // The amount is not reformatted: 12 stays 12 and does not become 12.00. Return accepts the
    // dialog.
    type_into(edit, "12");
    QTest::keyClick(edit, Qt::Key_Return);
  });
  click("quickSaleFinishBtn");
  EXPECT_EQ(action(), "txnfinish");
  // The whole table is compared, so a row left from the start form would fail here, as would a
  // newly drawn h_id.
  EXPECT_EQ(kvs(), (KvRows{{"amount", "12"}, {"h_id", start_id}}));
}

// Drives the upload button through its two dialogs, the file choice and then the name on the
// device, with files made in a temporary directory of the test's own.
class WindowUpload : public WindowForms {
 protected:
  // Clicks Upload File choosing `file` (empty: the file dialog is cancelled) under its own name;
  // `dir` receives the directory the file dialog started in.
  void upload(const std::string& file, QString* dir) {
    // The handler for the second dialog is set up inside the first, just before the file is
    // accepted, because that dialog appears only then. A cancelled choice returns earlier and so
    // leaves no handler waiting for a dialog that never comes.
    answer_next_dialog([file, dir](QWidget* d) {
      auto* files = qobject_cast<QFileDialog*>(d);
      ASSERT_NE(files, nullptr);
      EXPECT_EQ(files->windowTitle(), "Upload File");
      *dir = files->directory().absolutePath();
      if (file.empty()) return files->reject();
      answer_next_dialog([file](QWidget* d2) {
        auto* in = qobject_cast<QInputDialog*>(d2);
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(in->windowTitle(), "Enter Upload Location");
        EXPECT_EQ(in->labelText(), "Filename on device");
        EXPECT_EQ(in->textValue().toStdString(), std::filesystem::path(file).filename().string());
        in->accept();
      });
      files->selectFile(QString::fromStdString(file));
      // accept is protected in QFileDialog but public in QDialog, so the call goes through the
      // base class; being virtual, it still runs the file dialog's version.
      static_cast<QDialog*>(files)->accept();
    });
    click("uploadFileBtn");
  }

  // A file of `size` zero bytes.
  std::string sized(const char* name, qint64 size) {
    const std::string path = files_.file(name);
    QFile f(QString::fromStdString(path));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    // Resizing sets the length without the test having to hold or write the contents, which
    // matters for the files of over 78 million bytes below.
    EXPECT_TRUE(f.resize(size));
    return path;
  }

  TempDir files_;
};

TEST_F(WindowUpload, SendsTheFileAtOnceUnderItsOwnNameAndStartsNextTimeInItsDirectory) {
  fake_->add_rule(on_h_action("deviceupload", paysim::Act::kReply, {{"h_errorcode", "SUCCESS"}}));
  // This row must be gone from the table after the upload and must not travel with it.
  window_->KVSInsert("left", "over");
  write_file(files_.file("abc.txt"), "abc");
  QString dir;
  upload(files_.file("abc.txt"), &dir);
  // Before the first upload the dialog starts in the home directory; the second call below finds
  // it in the directory of abc.txt.
  EXPECT_EQ(dir, QDir::homePath());
  EXPECT_EQ(action(), "deviceupload");
  EXPECT_TRUE(kvs().empty());
  ASSERT_TRUE(run_until([&] { return !requests_of(*fake_, "deviceupload").empty(); }));
  const paysim::Pairs sent = requests_of(*fake_, "deviceupload")[0].pairs;
  EXPECT_EQ(value_of(sent, "h_filename"), "abc.txt");
  // The contents travel as base64: the three bytes of abc become the four characters YWJj.
  EXPECT_EQ(value_of(sent, "h_b64data"), "YWJj");
  EXPECT_FALSE(value_of(sent, "username").empty());
  EXPECT_TRUE(is_u32(value_of(sent, "h_id")));
  EXPECT_EQ(value_of(sent, "left"), "");
  ASSERT_TRUE(run_until([&] { return window_->currentPage() == TesterView::kResultPage; }));
  window_->setInputPage();

  // Cancelling still reports the starting directory, and the count of uploads stays at one.
  upload("", &dir);
  EXPECT_EQ(dir.toStdString(), files_.path());
  EXPECT_EQ(requests_of(*fake_, "deviceupload").size(), 1u);
}

TEST_F(WindowUpload, AnEmptyFileSendsNothingAndOneOverTheLimitIsRefused) {
  QString dir;
  upload(sized("empty.bin", 0), &dir);
  EXPECT_EQ(window_->currentPage(), TesterView::kInputPage);
  // An empty currentId shows that no request was begun, which the page alone would not prove.
  EXPECT_TRUE(window_->engine().currentId.isEmpty());

  QString shown;
  answer_message(&shown);
  // One byte more than the size the next test sends.
  upload(sized("big.bin", 78594049), &dir);
  EXPECT_EQ(shown, "File is too large to upload");
  EXPECT_EQ(window_->currentPage(), TesterView::kInputPage);
  EXPECT_TRUE(window_->engine().currentId.isEmpty());
  EXPECT_EQ(fake_->requests().size(), 1u);
}

TEST_F(WindowUpload, AFileAtTheLimitIsSent) {
  QString shown;
  // No message is expected, but one that did appear would be answered and its text kept in shown,
  // so the test would fail instead of hanging.
  QPointer<QTimer> box = answer_message(&shown);
  QString dir;
  // At this size the base64 text is 78594048 / 3 * 4 = 104792064 characters long.
  upload(sized("limit.bin", 78594048), &dir);
  EXPECT_EQ(window_->currentPage(), TesterView::kProgressPage);
  // Over the fake's own frame limit: it notes the frame in its log and answers nothing.
  ASSERT_TRUE(run_until([&] {
    // Flushed on each try, so that the file being read holds what the fake has logged so far.
    fake_->flush_log();
    return read_file(fake_->log_file()).find("Message too large") != std::string::npos;
  }));
  EXPECT_TRUE(shown.isEmpty());
  // The unused handler would otherwise outlive the local string it writes to. If the timer has
  // already gone, the QPointer is null and the delete does nothing.
  delete box;
}

// The forms that ask Halvani for a list first, signed under the shared secret "s3".
class WindowListForms : public WindowForms {
 protected:
  // Time zone UTC makes the times shown in the pickers the same on every machine. The old value is
  // copied into a string before setenv, which may invalidate the pointer from getenv, and tzset
  // makes the C library read the new one.
  void SetUp() override {
    WindowForms::SetUp();
    if (HasFatalFailure()) return;
    find<QLineEdit>("halvaniSharedSecret")->setText("s3");
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (old_tz_)
      ::setenv("TZ", old_tz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
    WindowForms::TearDown();
  }

  // A table and action that failures and cancels must leave alone, on the input page.
  void reset_form() {
    // An earlier case may have ended on the result page. Index 0 of the action box is txnquick,
    // the action the failing cases expect to find untouched beside the keep row.
    window_->setInputPage();
    click("kvsClear");
    window_->KVSInsert("keep", "me");
    find<QComboBox>("halvaniAction")->setCurrentIndex(0);
  }

  // `h_action` answered with `csv`, or with a key/value failure when it is kNotCsv.
  static constexpr char kNotCsv[] = "not csv";
  void answer_list(const std::string& h_action, const std::string& csv) {
    // Rules left from the case before could otherwise answer in place of the new one.
    fake_->clear_rules();
    // The comparison is by content, as csv is a std::string.
    if (csv == kNotCsv) {
      fake_->add_rule(on_h_action(h_action, paysim::Act::kReply,
                                  {{"h_errorcode", "FAILURE"}, {"verbiage", "bad login"}}));
      return;
    }
    paysim::Rule list = on_h_action(h_action, paysim::Act::kText);
    list.text = csv;
    fake_->add_rule(list);
  }

  // The last request of `h_action` carries `keys` in order after its h_action, then the
  // credentials, signed over `h_action`.
  void expect_list_request(const std::string& h_action, const paysim::Pairs& keys) {
    const auto sent = requests_of(*fake_, h_action);
    ASSERT_FALSE(sent.empty());
    const paysim::Pairs& pairs = sent.back().pairs;
    // Besides the keys there has to be at least the h_action pair in front, which also keeps the
    // index i + 1 below in range.
    ASSERT_GT(pairs.size(), keys.size());
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>("h_action", h_action)));
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(pairs[i + 1], keys[i]);
    EXPECT_EQ(value_of(pairs, "username"), "pwiy_zifxby:fdvdzg");
    EXPECT_FALSE(value_of(pairs, "password").empty());
    EXPECT_TRUE(is_u32(value_of(pairs, "h_id")));
    // The signature is worked out again from the request as received, so a pair changed after
    // signing would show up as a mismatch.
    EXPECT_EQ(value_of(pairs, "h_req_hmacsha256"), expected_signature(sent.back(), h_action, "s3"));
  }

  std::string result() { return find<QTextEdit>("resultEdit")->toPlainText().toStdString(); }
  TesterView::Page page() { return window_->currentPage(); }

  // Empty when TZ was not set, which TearDown must tell apart from an empty value: it then unsets
  // the variable instead of setting it.
  std::optional<std::string> old_tz_;
};

QStringList view_headings(const QTableView* view) {
  QStringList out;
  for (int c = 0; c < view->model()->columnCount(); ++c)
    out << view->model()->headerData(c, Qt::Horizontal).toString();
  return out;
}

// Two open batches that differ in both number and sub, so that a mix-up of rows or columns shows
// in the settle rows.
constexpr char kBatches[] =
    "batchnum,sub,status,totaltransnum,totaltransamount\n1,0,open,3,30.00\n2,1,open,1,5.00\n";

// The button first asks for the batch list and opens the picker only if that holds a batch. The
// action and table are written only after a batch is chosen and accepted; the other outcomes leave
// both alone, and all but a cancel explain themselves on the result page.
TEST_F(WindowListForms, SettleWritesTheChosenBatchOrSaysWhyNot) {
  enum Answer { kForce, kPlain, kNoRow, kCancel, kNoDialog };
  const struct {
    const char* what;
    std::string reply;
    Answer answer;
    const char* action;  // the action and rows after, or the result page's text
    KvRows rows;
    const char* shown;
  } cases[] = {
      {"forced",
       kBatches,
       kForce,
       "passthrough",
       {{"action", "admin"}, {"admin", "forcesettle"}, {"batch", "2"}, {"sub", "1"}},
       nullptr},
      {"plain",
       kBatches,
       kPlain,
       "passthrough",
       {{"action", "settle"}, {"batch", "2"}, {"sub", "1"}},
       nullptr},
      {"no row", kBatches, kNoRow, "txnquick", {{"keep", "me"}}, "No batch selected"},
      {"cancelled", kBatches, kCancel, "txnquick", {{"keep", "me"}}, nullptr},
      {"no batches",
       "batchnum,sub,status,totaltransnum,totaltransamount\n",
       kNoDialog,
       "txnquick",
       {{"keep", "me"}},
       "No open batches"},
      {"not csv",
       kNotCsv,
       kNoDialog,
       "txnquick",
       {{"keep", "me"}},
       "Error: Data was not returned as CSV:\n\nbad login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answer_list("passthrough", c.reply);
    reset_form();
    bool asked = false;
    QPointer<QTimer> picker = answer_next_dialog([&](QWidget* d) {
      asked = true;
      EXPECT_EQ(d->windowTitle(), "Settle");
      auto* table = d->findChild<QTableWidget*>("settleTable");
      ASSERT_NE(table, nullptr);
      EXPECT_EQ(table->rowCount(), 2);
      // The upload choice is preset, so the plain case leaves the radio buttons alone.
      EXPECT_TRUE(d->findChild<QRadioButton*>("uploadSettle")->isChecked());
      if (c.answer == kCancel) return qobject_cast<QDialog*>(d)->reject();
      // The second row is batch 2 with sub 1, the values in the expected rows.
      if (c.answer != kNoRow) table->selectRow(1);
      if (c.answer == kForce) d->findChild<QRadioButton*>("forceSettle")->setChecked(true);
      click_ok(d);
    });
    click("settleBtn");
    // With no dialog to answer, the handler would still be waiting and would take the dialog of a
    // later case.
    if (c.answer == kNoDialog) delete picker;
    EXPECT_EQ(asked, c.answer != kNoDialog);
    // The list request goes out in every case, including those that end without a dialog.
    expect_list_request("passthrough", {{"action", "admin"}, {"admin", "bt"}});
    EXPECT_EQ(action(), c.action);
    EXPECT_EQ(kvs(), c.rows);
    if (c.shown) {
      EXPECT_EQ(page(), TesterView::kResultPage);
      EXPECT_EQ(result(), c.shown);
    } else {
      EXPECT_EQ(page(), TesterView::kInputPage);
    }
  }
}

constexpr char kTabHeadings[] =
    "ttid,proc,type,entrymode,card,pclevel,account,amount,cardholdername,clerkid,comments,"
    "custref,expdate,examount,cashback,ordernum,ptrannum,stationid,tax,timestamp,store_type\n";

// Both buttons fetch the list of tabs, let one be picked and write the same rows apart from the
// h_tab value. An accepted picker without a selection, or an empty list, leaves the form alone and
// shows a text instead.
TEST_F(WindowListForms, PendraCloseAndUpdateWriteTheChosenTabWithTheTypedAmounts) {
  const std::string one_tab =
      std::string(kTabHeadings) +
      "T7,P,sale,swipe,VISA,1,1111,10.00,Pat Doe,,,,,,,o1,,,,1700000000,tab\n";
  const struct {
    const char* button;
    std::string reply;
    bool select;  // false: the picker is accepted without a tab (no picker for an empty list)
    const char* action;
    KvRows rows;
    const char* shown;
  } cases[] = {
      {"tabCloseBtn",
       one_tab,
       true,
       "tab",
       {{"h_tab", "close"}, {"tax", "0.50"}, {"ttid", "T7"}},
       nullptr},
      {"tabUpdateBtn",
       one_tab,
       true,
       "tab",
       {{"h_tab", "update"}, {"tax", "0.50"}, {"ttid", "T7"}},
       nullptr},
      {"tabCloseBtn", one_tab, false, "txnquick", {{"keep", "me"}}, "No Pendra selected"},
      {"tabUpdateBtn", kTabHeadings, false, "txnquick", {{"keep", "me"}}, "No open Pendras"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.button) + (c.select ? " selected" : ""));
    answer_list("tab", c.reply);
    reset_form();
    QPointer<QTimer> picker = answer_next_dialog([&](QWidget* d) {
      EXPECT_EQ(d->windowTitle(), "Open Tabs");
      // The label gives the number of tabs in the list, here the one row of one_tab.
      EXPECT_EQ(d->findChild<QLabel*>("totalLbl")->text(), "1");
      auto* view = d->findChild<QTableView*>("csvTable");
      ASSERT_NE(view, nullptr);
      // The timestamp column is shown as "when". indexOf gives -1 for a missing heading, hence the
      // check before it is used as a column.
      const int when = static_cast<int>(view_headings(view).indexOf("when"));
      ASSERT_GE(when, 0);
      // 1700000000 seconds after the epoch is 14 November 2023, 22:13:20 in UTC, the zone set in
      // SetUp.
      EXPECT_EQ(view->model()->index(0, when).data().toString(), "11/14/23 10:13:20 pm");
      if (c.select) view->selectRow(0);
      // The tax is typed without a selection too, to show that it does not reach the table on its
      // own.
      d->findChild<QLineEdit*>("taxEdit")->setText("0.50");
      click_ok(d);
    });
    click(c.button);
    // For an empty list the picker never opened and the handler is still waiting; where it has
    // already gone, the pointer is null.
    delete picker;
    expect_list_request("tab", {{"h_tab", "list"}});
    EXPECT_EQ(action(), c.action);
    EXPECT_EQ(kvs(), c.rows);
    EXPECT_EQ(page(), c.shown ? TesterView::kResultPage : TesterView::kInputPage);
    if (c.shown) EXPECT_EQ(result(), c.shown);
  }
}

// The stored id in h_ttid and the number in ttid differ in each row, so the test can tell which of
// them was taken.
constexpr char kResponses[] =
    "h_ttid,ttid,timestamp,code,verbiage\nH12,9001,1700000000,AUTH,APPROVED\n"
    "H13,9002,1700000060,DENY,DECLINED\n";

// Choosing row 1 writes H13, the h_ttid value, under the key ttid; 9002 from the column that is
// itself called ttid is not used.
TEST_F(WindowListForms, StandinRespWritesTheChosenStoredIdUnderTtid) {
  const struct {
    std::string reply;
    int row;  // -1: accepted without a row (no picker for an empty list)
    KvRows rows;
    const char* shown;
  } cases[] = {
      {kResponses, 1, {{"h_standin", "getresp"}, {"ttid", "H13"}}, nullptr},
      {kResponses, -1, {{"keep", "me"}}, "No items selected"},
      {"h_ttid,ttid,timestamp,code,verbiage\n", -1, {{"keep", "me"}}, "No results"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    answer_list("standin", c.reply);
    reset_form();
    QPointer<QTimer> picker = answer_next_dialog([&](QWidget* d) {
      EXPECT_EQ(d->windowTitle(), "Items");
      EXPECT_EQ(d->size(), QSize(627, 433));
      auto* view = d->findChild<QTableView*>("csvTable");
      ASSERT_NE(view, nullptr);
      EXPECT_EQ(view_headings(view), (QStringList{"h_ttid", "ttid", "when", "code", "verbiage"}));
      if (c.row >= 0) view->selectRow(c.row);
      click_ok(d);
    });
    click("standinRespBtn");
    delete picker;
    expect_list_request("standin", {{"h_standin", "listresp"}});
    EXPECT_EQ(action(), c.shown ? "txnquick" : "standin");
    EXPECT_EQ(kvs(), c.rows);
    EXPECT_EQ(page(), c.shown ? TesterView::kResultPage : TesterView::kInputPage);
    if (c.shown) EXPECT_EQ(result(), c.shown);
  }
}

// One click makes two requests, the list and then h_standin=send. The send goes out although the
// picker is rejected, and the page, the result text and the table stay as they were, whether the
// send is answered or its connection is dropped.
TEST_F(WindowListForms, StandinListStartsTheUploadWhateverThePickerAnswersAndShowsNothing) {
  const std::string stored = std::string(kTabHeadings) +
                             "H3,P,sale,swipe,VISA,1,1111,4.00,,,,,,,,o3,,,,1700000000,"
                             "standin auth\n";
  for (const paysim::Act send : {paysim::Act::kReply, paysim::Act::kDrop}) {
    SCOPED_TRACE(static_cast<int>(send));
    fake_->clear_rules();
    paysim::Rule rule = on_h_action("standin", send, {{"h_errorcode", "SUCCESS"}});
    // The extra condition narrows this rule to the send request. It is added ahead of the list
    // rule, which matches on the action alone and would fit the send as well.
    rule.when.push_back({"h_standin", "send"});
    fake_->add_rule(rule);
    paysim::Rule list = on_h_action("standin", paysim::Act::kText);
    list.text = stored;
    fake_->add_rule(list);
    reset_form();
    find<QTextEdit>("resultEdit")->setPlainText("earlier");
    // Sends from the first round stay in the fake's record, so the check below is for exactly one
    // more.
    const size_t sends = requests_of(*fake_, "send", "h_standin").size();
    answer_next_dialog([](QWidget* d) {
      EXPECT_EQ(d->windowTitle(), "Items");
      EXPECT_EQ(d->size(), QSize(627, 433));
      auto* view = d->findChild<QTableView*>("csvTable");
      ASSERT_NE(view, nullptr);
      // Trimming removes the line break at the end, which would otherwise stay attached to
      // store_type.
      QStringList headings = QString(kTabHeadings).trimmed().split(',');
      headings.replace(headings.indexOf("timestamp"), "when");
      EXPECT_EQ(view_headings(view), headings);
      qobject_cast<QDialog*>(d)->reject();
    });
    click("standinListBtn");
    const auto lists = requests_of(*fake_, "list", "h_standin");
    ASSERT_FALSE(lists.empty());
    EXPECT_EQ(value_of(lists.back().pairs, "h_action"), "standin");
    ASSERT_EQ(requests_of(*fake_, "send", "h_standin").size(), sends + 1);
    // The helper looks at the last standin request, so this also shows that the send came after
    // the list and was signed like it.
    expect_list_request("standin", {{"h_standin", "send"}});
    EXPECT_EQ(page(), TesterView::kInputPage);
    EXPECT_EQ(result(), "earlier");
    EXPECT_EQ(kvs(), (KvRows{{"keep", "me"}}));
  }
}

// With the secret SetUp filled in removed, the request holds just the action, its key and the
// credentials. The reply has headings but no rows, so no picker opens and none has to be answered.
TEST_F(WindowListForms, WithoutASecretAListRequestCarriesNoIdAndNoSignature) {
  find<QLineEdit>("halvaniSharedSecret")->clear();
  answer_list("tab", kTabHeadings);
  click("tabCloseBtn");
  const auto sent = requests_of(*fake_, "tab");
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& pair : sent[0].pairs) keys.push_back(pair.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"h_action", "h_tab", "password", "username"}));
  EXPECT_EQ(result(), "No open Pendras");
}

}  // namespace
}  // namespace tester_test
