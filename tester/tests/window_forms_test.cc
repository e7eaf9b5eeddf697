// The canned request forms of the main window: the action and rows each button writes, the
// values they carry over from earlier requests, and the upload that goes at once.

#include <QFileDialog>
#include <QInputDialog>

#include "window_testing.h"

namespace tester_test {
namespace {

using KvRows = std::vector<std::pair<std::string, std::string>>;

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
    const size_t before = requests_of(*fake_, h_action).size();
    click("send");
    EXPECT_TRUE(run_until([&] { return requests_of(*fake_, h_action).size() > before; }));
    EXPECT_TRUE(run_until([&] { return window_->currentPage() == TesterView::kResultPage; }));
    window_->setInputPage();
    const auto sent = requests_of(*fake_, h_action);
    return sent.empty() ? paysim::Request{} : sent.back();
  }
};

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
      {"saleBtn", "txnquick",
       {{"action", "sale"}, {"amount", "1.00"}, {"h_id", "<id>"}, {"ordernum", "<id>"},
        {"laneid", "1"}, {"nsf", "yes"}}},
      {"preauthBtn", "txnquick",
       {{"action", "preauth"}, {"amount", "1.00"}, {"h_id", "<id>"}, {"ordernum", "<id>"},
        {"laneid", "1"}, {"nsf", "yes"}}},
      {"returnBtn", "txnquick",
       {{"action", "return"}, {"amount", "1.00"}, {"h_id", "<id>"}, {"ordernum", "<id>"}}},
      {"quickSaleStartBtn", "txnstart",
       {{"action", "sale"}, {"h_id", "<id>"}, {"ordernum", "<id>"}, {"laneid", "1"},
        {"nsf", "yes"}}},
      {"tabOpenBtn", "tab",
       {{"h_tab", "open"}, {"h_id", "<id>"}, {"ordernum", "<id>"}, {"laneid", "1"},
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
        if (id.empty()) id = got[i].second;
        EXPECT_EQ(got[i].second, id) << "h_id and ordernum differ";
      }
      // A second click draws another identifier.
      if (click_no == 1 && !id.empty()) EXPECT_NE(id, first_id);
      first_id = id;
    }
  }
  EXPECT_EQ(fake_->requests().size(), 1u) << "a form sent something";
  EXPECT_EQ(window_->currentPage(), TesterView::kInputPage);
}

TEST_F(WindowForms, AmountsAndTtidsComeFromTheRequestsSentBefore) {
  fake_->add_rule(on_h_action("txnquick", paysim::Act::kReply,
                              {{"h_errorcode", "SUCCESS"}, {"code", "AUTH"}, {"ttid", "T1"}}, 1));
  fake_->add_rule(on_h_action("txnquick", paysim::Act::kReply,
                              {{"h_errorcode", "SUCCESS"}, {"code", "DENY"}, {"ttid", "T2"}}));
  click("returnBtn");
  find<QTableWidget>("kvsTable")->item(1, 1)->setText("5.00");
  EXPECT_EQ(value_of(send("txnquick").pairs, "amount"), "5.00");
  for (const char* button : {"saleBtn", "preauthBtn", "returnBtn"}) {
    click(button);
    EXPECT_EQ(kvs().at(1), (std::pair<std::string, std::string>("amount", "5.00"))) << button;
  }
  // An approval, then a decline: the follow-ups keep the approved ttid.
  for (int i = 0; i < 2; ++i) {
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
    type_into(edit, "12");
    QTest::keyClick(edit, Qt::Key_Return);
  });
  click("quickSaleFinishBtn");
  EXPECT_EQ(action(), "txnfinish");
  EXPECT_EQ(kvs(), (KvRows{{"amount", "12"}, {"h_id", start_id}}));
}

class WindowUpload : public WindowForms {
 protected:
  // Clicks Upload File choosing `file` (empty: the file dialog is cancelled) under its own name;
  // `dir` receives the directory the file dialog started in.
  void upload(const std::string& file, QString* dir) {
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
      static_cast<QDialog*>(files)->accept();
    });
    click("uploadFileBtn");
  }

  // A file of `size` zero bytes.
  std::string sized(const char* name, qint64 size) {
    const std::string path = files_.file(name);
    QFile f(QString::fromStdString(path));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    EXPECT_TRUE(f.resize(size));
    return path;
  }

  TempDir files_;
};

TEST_F(WindowUpload, SendsTheFileAtOnceUnderItsOwnNameAndStartsNextTimeInItsDirectory) {
  fake_->add_rule(on_h_action("deviceupload", paysim::Act::kReply, {{"h_errorcode", "SUCCESS"}}));
  window_->KVSInsert("left", "over");
  write_file(files_.file("abc.txt"), "abc");
  QString dir;
  upload(files_.file("abc.txt"), &dir);
  EXPECT_EQ(dir, QDir::homePath());
  EXPECT_EQ(action(), "deviceupload");
  EXPECT_TRUE(kvs().empty());
  ASSERT_TRUE(run_until([&] { return !requests_of(*fake_, "deviceupload").empty(); }));
  const paysim::Pairs sent = requests_of(*fake_, "deviceupload")[0].pairs;
  EXPECT_EQ(value_of(sent, "h_filename"), "abc.txt");
  EXPECT_EQ(value_of(sent, "h_b64data"), "YWJj");
  EXPECT_FALSE(value_of(sent, "username").empty());
  EXPECT_TRUE(is_u32(value_of(sent, "h_id")));
  EXPECT_EQ(value_of(sent, "left"), "");
  ASSERT_TRUE(run_until([&] { return window_->currentPage() == TesterView::kResultPage; }));
  window_->setInputPage();

  upload("", &dir);
  EXPECT_EQ(dir.toStdString(), files_.path());
  EXPECT_EQ(requests_of(*fake_, "deviceupload").size(), 1u);
}

TEST_F(WindowUpload, AnEmptyFileSendsNothingAndOneOverTheLimitIsRefused) {
  QString dir;
  upload(sized("empty.bin", 0), &dir);
  EXPECT_EQ(window_->currentPage(), TesterView::kInputPage);
  EXPECT_TRUE(window_->engine().currentId.isEmpty());

  QString shown;
  answer_message(&shown);
  upload(sized("big.bin", 78594049), &dir);
  EXPECT_EQ(shown, "File is too large to upload");
  EXPECT_EQ(window_->currentPage(), TesterView::kInputPage);
  EXPECT_TRUE(window_->engine().currentId.isEmpty());
  EXPECT_EQ(fake_->requests().size(), 1u);
}

TEST_F(WindowUpload, AFileAtTheLimitIsSent) {
  QString shown;
  QPointer<QTimer> box = answer_message(&shown);
  QString dir;
  upload(sized("limit.bin", 78594048), &dir);
  EXPECT_EQ(window_->currentPage(), TesterView::kProgressPage);
  // Over the fake's own frame limit: it notes the frame in its log and answers nothing.
  ASSERT_TRUE(run_until([&] {
    fake_->flush_log();
    return read_file(fake_->log_file()).find("Message too large") != std::string::npos;
  }));
  EXPECT_TRUE(shown.isEmpty());
  delete box;
}

}  // namespace
}  // namespace tester_test
