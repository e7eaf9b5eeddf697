// Result pages and the log files of a result: masking, the example receipt and its image, the
// numbering of log sets.

#include <QImage>
#include <cstdlib>
#include <sstream>

#include "tester_testing.h"

namespace tester_test {
namespace {

using paysim::Act;

// Sends requests to the fake and checks what a result leaves behind: the text on the result page,
// the numbered log files, the receipt and its image. A test sets the fake's reply, sends, waits
// for the result and then reads the files from logs_. The engine's logCounter holds the number of
// the next set, so the first result in an empty directory writes the files that start with 1_.
// Setting the directory counts the existing files again, and renaming acts on the set just below
// the counter.
class Results : public TesterFixture {
 protected:
  // The directory is inserted last, so it replaces any logdir the caller passed in.
  TesterEngine& engine_with_logs(const QHash<QString, QString>& more = {}) {
    QHash<QString, QString> o = more;
    o.insert("logdir", QString::fromStdString(logs_.path()));
    return engine(o);
  }
  std::string log(const std::string& name) { return read_file(logs_.file(name)); }
  // The value of `key` in a formatKVS text; "(absent)" when no line has it.
  static std::string value_in(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      // Splits at the first separator, so a value may itself contain an equals sign.
      const size_t eq = line.find(" = ");
      if (eq == std::string::npos) continue;
      std::string k = line.substr(0, eq);
      // Keys may be padded with blanks to line up the values, so trailing blanks are cut. For a
      // key of blanks only, npos + 1 wraps to 0 and the whole key is erased.
      k.erase(k.find_last_not_of(' ') + 1);
      if (k == key) return line.substr(eq + 3);
    }
    return "(absent)";
  }

  TempDir logs_;
};

// One reply that meets several treatments: account and receipt fields are masked in the log,
// h_lkdlog goes to a file of its own, and the receipt parts carry leading blanks and a CRLF to be
// converted.
const paysim::Pairs kApproval = {
    {"h_errorcode", "SUCCESS"},
    {"code", "AUTH"},
    {"ttid", "96"},
    {"account", "4111111111111111"},
    {"h_lkdlog", "device said hello"},
    {"h_rcpt_merch_merch_info", "  SHOP\r\n  MAIN STREET"},
    {"h_rcpt_merch_money", "TOTAL  $5.00"},
    {"h_rcpt_cust_merch_info", "CUSTOMER"},
};

TEST_F(Results, ApprovalWritesMaskedLogsTheReceiptAndItsImage) {
  fake_->add_rule(on_h_action("txnrequest", Act::kReply, kApproval));
  TesterEngine& e = engine_with_logs();
  e.form().halvaniAction.select("txnrequest", Qt::CaseSensitive);
  e.KVSInsert("amount", "5");
  e.KVSInsert("h_text", "secret text");
  e.doSendTableKVS();
  // The amount is shown formatted as soon as the request is sent, before any reply; the request
  // itself still carries the plain 5.
  EXPECT_EQ(view_.details[TesterView::kStatusAmount], "$5.00");
  ASSERT_TRUE(wait_result());

  const std::string req = log("1_req.txt");
  EXPECT_EQ(value_in(req, "password"), "<REMOVED>") << req;
  EXPECT_EQ(value_in(req, "h_text"), "<REMOVED>");
  EXPECT_EQ(value_in(req, "amount"), "5");
  EXPECT_EQ(value_in(req, "h_rcpt"), "type=plain;use_merch_lang=no");
  const std::string rsp = log("1_rsp.txt");
  EXPECT_EQ(value_in(rsp, "account"), "<REMOVED>") << rsp;
  EXPECT_EQ(value_in(rsp, "h_rcpt_merch_money"), "<REMOVED>");
  EXPECT_EQ(value_in(rsp, "code"), "AUTH");
  // The device log is taken out of the reply rather than masked, and its text ends up in
  // 1_lkd.txt.
  EXPECT_EQ(value_in(rsp, "h_lkdlog"), "(absent)");
  EXPECT_EQ(rsp.find("4111"), std::string::npos);
  EXPECT_EQ(log("1_lkd.txt"), "device said hello\n");
  EXPECT_FALSE(std::filesystem::exists(logs_.file("1_kel.txt")));

  // The CRLF inside the merchant text becomes a single newline and its leading blanks stay. The
  // items stand between the merchant text and the total, and the customer part follows the dashes.
  const std::string receipt =
      "  SHOP\n  MAIN STREET\n\n"
      "Example Item 1                     $#.##\n"
      "Example Item 2                     $#.##\n"
      "Example Item 3                     $#.##\n\n"
      "TOTAL  $5.00\n\n------\n\nCUSTOMER\n";
  EXPECT_EQ(log("1_rct.txt"), receipt + "\n");
  EXPECT_TRUE(view_.result.endsWith("--- Example Receipt ---\n" + QString::fromStdString(receipt)));
  EXPECT_TRUE(view_.result.startsWith("--- REQUEST ---\n"));
  EXPECT_EQ(e.lastApprovedTtid, "96");
  // The printable copy gets four more newlines and then CRLF line ends, so it finishes with five
  // CRLF pairs after CUSTOMER.
  EXPECT_EQ(e.lastReceipt, QString::fromStdString(receipt + "\n\n\n\n").replace("\n", "\r\n"));
  EXPECT_TRUE(view_.buttons[TesterView::kPrintReceipt]);
  EXPECT_TRUE(view_.buttons[TesterView::kRenameControls]);
  EXPECT_TRUE(view_.buttons[TesterView::kParamsOpenLKDLog]);
  EXPECT_EQ(e.logCounter, 2u);

  const std::string png = logs_.file("1_rct.png");
  // A non-zero status fails the test, and the shell also returns one when pngcheck is not
  // installed.
  EXPECT_EQ(std::system(("pngcheck -q " + png + " >/dev/null").c_str()), 0);
  QImage image(QString::fromStdString(png));
  ASSERT_EQ(image.size(), QSize(550, 2000));
  bool ink = false;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      // Anything but pure white counts as ink, including the grey edges of smoothed letters. Ink
      // left of column 45 or above row 15 breaks the margins and ends the test at once.
      if (image.pixel(x, y) == qRgb(255, 255, 255)) continue;
      ink = true;
      ASSERT_GE(x, 45) << "ink at " << x << "," << y;
      ASSERT_GE(y, 15) << "ink at " << x << "," << y;
    }
  // The margin checks would pass on an empty page, so at least one pixel of ink is required as
  // well.
  EXPECT_TRUE(ink) << "the receipt image is blank: no font?";
}

TEST_F(Results, TheReceiptPrintsOnThePrinterOrTheDeviceAndTheLastLogsOpen) {
  fake_->add_rule(on_h_action("txnrequest", Act::kReply, kApproval));
  fake_->add_rule(on_h_action("deviceprint", Act::kReply, {{"h_errorcode", "SUCCESS"}}));
  TesterEngine& e = engine_with_logs();
  e.form().halvaniAction.select("txnrequest", Qt::CaseSensitive);
  e.doSendTableKVS();
  ASSERT_TRUE(wait_result());
  e.openLKDLog();
  e.openKelLog();  // none was captured
  ASSERT_EQ(view_.opened.size(), 1u);
  EXPECT_EQ(view_.opened[0], QString::fromStdString(logs_.file("1_lkd.txt")));

  e.printReceipt();
  ASSERT_EQ(view_.printed.size(), 1u);
  EXPECT_EQ(view_.printed[0].title, "Print Receipt");
  EXPECT_EQ(view_.printed[0].text, e.lastReceipt);
  EXPECT_TRUE(e.lastReceipt.endsWith("\r\n\r\n\r\n\r\n"));

  // Copied first, because printing on the device is a request of its own with its own result.
  const QString receipt = e.lastReceipt;
  ASSERT_TRUE(run_until([&] { return e.currentId.isEmpty(); }));
  // The first call used the view's default answer and went to the printer; answer 1 sends the
  // receipt to the device.
  view_.answer = 1;
  view_.page = TesterView::kInputPage;
  e.printReceipt();
  ASSERT_TRUE(wait_result());
  const std::vector<paysim::Request> prints = requests_of(*fake_, "deviceprint");
  ASSERT_EQ(prints.size(), 1u);
  EXPECT_EQ(value_of(prints[0].pairs, "h_text"), receipt.toStdString());
  // The device print gets log set 2, where the receipt text is masked although the fake received
  // it in full.
  EXPECT_EQ(value_in(log("2_req.txt"), "h_text"), "<REMOVED>");
}

TEST_F(Results, ATabLeftOpenHasNoReceiptSection) {
  fake_->add_rule(on_h_action("tab", Act::kReply, kApproval));
  TesterEngine& e = engine_with_logs();
  e.form().halvaniAction.select("tab", Qt::CaseSensitive);
  // The reply carries receipt fields all the same, so the open tab alone has to suppress the
  // receipt section and file.
  e.KVSInsert("h_tab", "open");
  e.doSendTableKVS();
  ASSERT_TRUE(wait_result());
  EXPECT_FALSE(view_.result.contains("Example Receipt"));
  EXPECT_FALSE(view_.result.endsWith("\n"));
  EXPECT_FALSE(std::filesystem::exists(logs_.file("1_rct.txt")));
  EXPECT_EQ(value_in(log("1_req.txt"), "h_rcpt"), "(absent)");
}

TEST_F(Results, AFailureWithoutACapturedLogLeavesTheCounter) {
  // Port 1 on the loopback address is expected to have no listener, so the connection fails before
  // any reply. With nothing to log, number 1 stays free for the next result.
  TesterEngine& e = engine_with_logs({{"location", "127.0.0.1:1"}});
  e.doSendTableKVS();
  ASSERT_TRUE(wait_result());
  EXPECT_TRUE(view_.result.startsWith("Error: Halvani connection failed: "));
  EXPECT_TRUE(view_.result.endsWith(", host=127.0.0.1:1"));
  EXPECT_EQ(e.logCounter, 1u);
  EXPECT_FALSE(view_.buttons[TesterView::kRenameControls]);
  EXPECT_TRUE(std::filesystem::is_empty(logs_.path()));
  // The txnquick's status runner ended without a word.
  ASSERT_TRUE(run_until([&] { return e.currentId.isEmpty(); }));
  EXPECT_TRUE(view_.statuses.empty());
}

TEST_F(Results, TheCounterFollowsTheNumberedTextFilesOfTheDirectory) {
  struct Case {
    std::vector<std::string> files;
    quint64 next;
  };
  // The next number is the highest one counted plus 1: 3 and 12 give 13, and the image numbered 40
  // is not counted. The number with eleven digits does not fit in 32 bits and is passed over,
  // which leaves 1.
  const Case cases[] = {
      {{"3_req.txt", "12_rsp.txt", "40_rct.png"}, 13},
      {{"7_req.log", "x7_req.txt", "2_kel.jpg"}, 3},
      {{"5_reqXtxt"}, 6},
      {{"99999999999_req.txt"}, 1},
      {{}, 1},
  };
  TesterEngine& e = engine();
  for (const Case& c : cases) {
    TempDir dir;
    for (const std::string& f : c.files) write_file(dir.file(f), "x");
    e.form().logDir = QString::fromStdString(dir.path());
    // Changing the form field is not enough; this call takes over the directory and counts its
    // files again.
    e.setLogDir();
    SCOPED_TRACE(c.files.empty() ? "empty" : c.files[0]);
    EXPECT_EQ(e.logCounter, c.next);
  }
  e.form().logDir = QString::fromStdString(logs_.path() + "/missing");
  e.setLogDir();
  EXPECT_EQ(e.logCounter, 1u);

  // Repeats the first row with a real request, to show that the counted number is the one used in
  // the file names.
  for (const char* f : {"3_req.txt", "12_rsp.txt", "40_rct.png"}) write_file(logs_.file(f), "x");
  e.form().logDir = QString::fromStdString(logs_.path());
  e.setLogDir();
  fake_->add_rule(on_h_action("ping", Act::kReply, {{"h_errorcode", "SUCCESS"}}));
  e.form().halvaniAction.select("ping", Qt::CaseSensitive);
  e.doSendTableKVS();
  ASSERT_TRUE(wait_result());
  EXPECT_TRUE(std::filesystem::exists(logs_.file("13_req.txt")));
  EXPECT_TRUE(std::filesystem::exists(logs_.file("13_rsp.txt")));
  EXPECT_EQ(e.logCounter, 14u);
}

TEST_F(Results, RenamingMovesTheTextFilesOfTheLastSetOnly) {
  TesterEngine& e = engine_with_logs();
  for (const char* f : {"3_req.txt", "3_rsp.txt", "3_rct.png", "2_req.txt"})
    write_file(logs_.file(f), "x");
  // The files were written behind the engine's back, so it has to count again. The highest number
  // is 3, the counter becomes 4, and the last set is therefore 3.
  e.updateLogDirCnt();
  e.renameLogFiles();
  EXPECT_EQ(view_.messages.back().text, "Prefix cannot be empty");
  e.form().logFilename = "cardtest";
  e.renameLogFiles();
  EXPECT_TRUE(std::filesystem::exists(logs_.file("cardtest_req.txt")));
  EXPECT_TRUE(std::filesystem::exists(logs_.file("cardtest_rsp.txt")));
  EXPECT_TRUE(std::filesystem::exists(logs_.file("3_rct.png")));
  EXPECT_TRUE(std::filesystem::exists(logs_.file("2_req.txt")));
  EXPECT_EQ(view_.messages.back().title, "Complete");
  // Renaming does not free the number: the counter stays at 4 though the text files of set 3 have
  // new names.
  EXPECT_EQ(e.logCounter, 4u);
  EXPECT_EQ(e.renamePrefix, "cardtest");
}

}  // namespace
}  // namespace tester_test
