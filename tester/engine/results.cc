// Result pages, the status of the request in flight, and the log files of each result.

#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QTextStream>

#include "core/log/hidden_reply_keys.h"
#include "engine/tester_engine.h"

namespace {

const QString kRemoved = QStringLiteral("<REMOVED>");

bool iequal(const QString& a, const char* b) {
  return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

}  // namespace

// Works on a copy, so the caller's request keeps its real values. Keys must match in full, in any
// letter case, and the value is replaced even when it is empty.
StringMap TesterEngine::maskedRequest(const StringMap& request) {
  StringMap out = request;
  for (auto it = out.begin(); it != out.end(); ++it)
    for (const char* key : {"h_b64data", "h_text", "password", "auth_apikey_secret", "mfa_code"})
      if (iequal(it.key(), key)) *it = kRemoved;
  return out;
}

StringMap TesterEngine::maskedResponse(const StringMap& response) {
  StringMap out = response;
  for (auto it = out.begin(); it != out.end(); ++it) {
    // Holds the UTF-8 bytes that the string_view below points into, so it has to live until the
    // check is done.
    const QByteArray key = it.key().toUtf8();
    if (it.key().startsWith(QLatin1String("h_rcpt"), Qt::CaseInsensitive) ||
        h::reply_key_hidden(std::string_view(key.constData(), key.size())))
      *it = kRemoved;
  }
  return out;
}

// Blanks every detail before filling in the action and amount, since a request lacking either
// would otherwise show the previous one's. The log buttons stay hidden until writeKelvaraLog or
// writeLkdLog has written a file for them to open.
void TesterEngine::setProgressPage(const StringMap& request) {
  view_->setCancelVisible(false);
  view_->setStatusText(QString());
  for (auto d : {TesterView::kStatusTest, TesterView::kStatusNotes, TesterView::kStatusAction,
                 TesterView::kStatusAmount})
    view_->setProgressDetail(d, QString());
  // Test names and notes come with test plan runs.
  if (request.contains(QStringLiteral("action")))
    view_->setProgressDetail(TesterView::kStatusAction, request.value(QStringLiteral("action")));
  if (request.contains(QStringLiteral("amount")))
    view_->setProgressDetail(TesterView::kStatusAmount,
                             Formatter::formatReceiptMoney(request.value(QStringLiteral("amount"))));
  for (auto b : {TesterView::kParamsOpenKelLog, TesterView::kParamsOpenLKDLog,
                 TesterView::kTestPlanOpenKelLog, TesterView::kTestPlanOpenLKDLog})
    view_->setButtonVisible(b, false);
  view_->setRequestMenusEnabled(false);
  view_->showPage(TesterView::kProgressPage);
}

// Writes the files of one result, builds the text to display from the same pieces, then hands it
// to the test plan or to the result page. The request and response sections use the masked copies,
// while decisions and the receipt read the originals.
void TesterEngine::setResult(const StringMap& request, const StringMap& result,
                             const QString& kellog, const QString& lkdlog) {
  const StringMap req = maskedRequest(request);
  const StringMap rsp = maskedResponse(result);
  lastReceipt.clear();
  QStringList display;
  const QString req_text = Formatter::formatKVS(req);
  writeLog(req_text, QStringLiteral("_req"));
  display << QStringLiteral("--- REQUEST ---") << req_text << QString();
  const QString rsp_text = Formatter::formatKVS(rsp);
  writeLog(rsp_text, QStringLiteral("_rsp"));
  display << QStringLiteral("--- RESPONSE ---") << rsp_text;
  // A tab that stays open has no receipt to show, so lastReceipt remains empty for it.
  const bool tab_kept_open = iequal(request.value(QStringLiteral("h_action")), "tab") &&
                             !iequal(request.value(QStringLiteral("h_tab")), "close");
  if (!tab_kept_open) {
    display << QString();
    // Formatted from the unmasked result, because the masked copy has its h_rcpt values replaced.
    QString receipt = Formatter::formatReceipt(result);
    // Carriage returns go first so that the later change of every "\n" to "\r\n" cannot double
    // them. "A\r\nB" is logged as "A\nB" and kept for printing as "A\r\nB" plus four more "\r\n".
    receipt.remove(QLatin1Char('\r'));
    if (!receipt.isEmpty()) {
      writeLog(receipt, QStringLiteral("_rct"));
      writeLogJPG(receipt, QStringLiteral("_rct"));
      display << QStringLiteral("--- Example Receipt ---") << receipt;
      lastReceipt = receipt + QStringLiteral("\n\n\n\n");
      lastReceipt.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    }
  }
  writeKelvaraLog(kellog);
  writeLkdLog(lkdlog);
  // Test plan files are named after the test, so this path neither advances logCounter nor touches
  // lastApprovedTtid.
  if (testPlanMode) {
    showTestPlanResult(display.join(QLatin1Char('\n')));
    return;
  }
  // Only an approval replaces the stored ttid; after any other code the last approved one remains.
  if (iequal(result.value(QStringLiteral("code")), "auth"))
    lastApprovedTtid = result.value(QStringLiteral("ttid"));
  view_->setResultText(TesterView::kResultPage, display.join(QLatin1Char('\n')));
  setResultPage(true);
  // Advanced only after all files are written, so that they share one number: 7_req, 7_rsp, 7_rct
  // and 7_kel, then 8 for the next result.
  ++logCounter;
}

// Shows the error and keeps whatever server log came with it. With no log text no file is written,
// so the number stays free for the next result.
void TesterEngine::setResultError(const QString& result, const QString& kellog) {
  view_->setResultText(TesterView::kResultPage, result);
  writeKelvaraLog(kellog);
  setResultPage(!kellog.isEmpty());
  if (!testPlanMode && !kellog.isEmpty()) ++logCounter;
}

void TesterEngine::setDonePage(const QString& message) {
  if (message.isEmpty()) {
    setInputPage();
    return;
  }
  view_->setResultText(TesterView::kResultPage, message);
  setResultPage(false);
}

// An empty status keeps the text already shown, but the cancel button still follows cancelable.
void TesterEngine::updateStatus(const QString& status, bool cancelable) {
  view_->setCancelVisible(cancelable);
  if (!status.isEmpty()) view_->setStatusText(status);
}

// Asks the user to pick one of the offered items and sends the choice as a separate transaction
// beside the running one. Each status poll can deliver the same record again; lastSelectRecord
// lets only the first through.
void TesterEngine::updateSelect(const QString& record, const QString& select) {
  // Polls queued before the request ended may still arrive; there is nothing left to answer.
  if (currentId.isEmpty() || record == lastSelectRecord) return;
  // Noted before the question is put, so that repeats arriving while it is open are dropped. A
  // record with unreadable JSON or no items stays noted and is not parsed again.
  lastSelectRecord = record;
  const QJsonDocument doc = QJsonDocument::fromJson(select.toLatin1());
  if (!doc.isObject()) return;
  const QJsonObject obj = doc.object();
  const QString title = obj.value(QStringLiteral("title")).toString();
  QStringList names;
  // askItem returns only the chosen name, and this map leads back to the id that has to be sent.
  QHash<QString, QString> ids;
  for (const QJsonValue& v : obj.value(QStringLiteral("request")).toArray()) {
    const QJsonObject item = v.toObject();
    const QString name = item.value(QStringLiteral("name")).toString();
    names << name;
    ids.insert(name, item.value(QStringLiteral("id")).toString());
  }
  if (names.isEmpty()) return;
  bool ok = false;
  const QString chosen = view_->askItem(QStringLiteral("Select"), title, names, 0, &ok);
  if (!ok || chosen.isEmpty() || ids.value(chosen).isEmpty()) {
    // Forgetting the record lets the next poll that carries it ask again after a dismissed
    // question.
    lastSelectRecord.clear();
    return;
  }
  const QString selection = ids.value(chosen);
  // The answer runs while the request is in flight: its page stays.
  const TesterView::Page page = view_->currentPage();
  K_CONN conn = nullptr;
  unsigned id = 0;
  QString error;
  if (setupSingleTrans(conn, id, error, true, false)) {
    for (auto it = globals.begin(); it != globals.end(); ++it)
      K_TransKeyVal(conn, id, it.key().toLatin1().constData(), it.value().toLatin1().constData());
    K_TransKeyVal(conn, id, "h_action", "externalselect");
    // The answer uses the id of the request in flight, and the signature below is made over that
    // same id.
    K_TransKeyVal(conn, id, "h_id", currentId.toLatin1().constData());
    K_TransKeyVal(conn, id, "h_selection", selection.toLatin1().constData());
    addSharedSecret_conn(conn, id, QStringLiteral("externalselect"), currentId);
    const bool sent = runSingleTrans(conn, id, error, false);
    // Both a failed exchange and an answer other than SUCCESS count as failure; the record is then
    // forgotten so that a later poll can ask again.
    if (!sent || !iequal(QString::fromUtf8(K_ResponseParam(conn, id, "h_errorcode")), "SUCCESS")) {
      view_->showMessage(TesterView::kCritical, QStringLiteral("Error"),
                         QStringLiteral("Failed to set selection: %1")
                             .arg(QString::fromUtf8(K_ResponseParam(conn, id, "verbiage"))));
      lastSelectRecord.clear();
    }
  }
  if (id != 0) K_DeleteTrans(conn, id);
  if (conn) K_DestroyConn(conn);
  // Restores the remembered page only if the progress page is showing. Any other page that came up
  // in the meantime, such as a result, is left alone.
  if (view_->currentPage() == TesterView::kProgressPage) view_->showPage(page);
}

// An empty name means that nothing is logged: no directory is set, or a test plan has no test
// queued. Both writers below check for it and return false.
QString TesterEngine::logBaseName() const {
  if (logDirPath.isEmpty()) return QString();
  // Test plan runs name their files after the test.
  if (testPlanMode) return testQueue.isEmpty() ? QString() : testQueue.first().name;
  return QString::number(logCounter);
}

bool TesterEngine::writeLog(const QString& text, const QString& suffix) {
  const QString base = logBaseName();
  if (base.isEmpty()) return false;
  // With directory "logs", number 7 and suffix "_req" this gives logs/7_req.txt. The
  // three-argument arg() fills all places in one pass, so a "%2" inside a directory or test name
  // stays plain text. An existing file is overwritten.
  QFile file(QStringLiteral("%1/%2%3.txt").arg(logDirPath, base, suffix));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  QTextStream out(&file);
  out << text << '\n';
  return true;
}

bool TesterEngine::writeLogJPG(const QString& text, const QString& suffix) {
  const QString base = logBaseName();
  if (base.isEmpty()) return false;
  QImage image(550, 2000, QImage::Format_RGB32);
  // A new QImage has undefined pixels, so the background must be painted before the text.
  image.fill(Qt::white);
  {
    // The inner block ends the painter before the image is saved.
    QPainter painter(&image);
    QFont font = painter.font();
    // The hint makes Qt look for another monospaced font if Courier New is absent, which keeps
    // receipt columns aligned. A size in pixels keeps the layout independent of screen resolution.
    font.setStyleHint(QFont::Monospace);
    font.setFamily(QStringLiteral("Courier New"));
    font.setPixelSize(18);
    painter.setFont(font);
    painter.drawText(QRect(50, 20, 550, 2000), Qt::AlignLeft, text);
  }
  // QImage takes the file format from the .png ending.
  image.save(QStringLiteral("%1/%2%3.png").arg(logDirPath, base, suffix));
  return true;
}

// The buttons appear only once the file exists, on both the parameter and the test plan side;
// writeLkdLog works the same way.
void TesterEngine::writeKelvaraLog(const QString& text) {
  if (text.isEmpty() || !writeLog(text, QStringLiteral("_kel"))) return;
  view_->setButtonVisible(TesterView::kTestPlanOpenKelLog, true);
  view_->setButtonVisible(TesterView::kParamsOpenKelLog, true);
}

void TesterEngine::writeLkdLog(const QString& text) {
  if (text.isEmpty() || !writeLog(text, QStringLiteral("_lkd"))) return;
  view_->setButtonVisible(TesterView::kTestPlanOpenLKDLog, true);
  view_->setButtonVisible(TesterView::kParamsOpenLKDLog, true);
}

// Cancelling the question does nothing. "Device" starts a complete new request with the receipt as
// h_text, a key that maskedRequest hides in the log.
void TesterEngine::printReceipt() {
  bool ok = false;
  const QString where = view_->askItem(QStringLiteral("Print to..."), QStringLiteral("Location:"),
                                       {QStringLiteral("Printer"), QStringLiteral("Device")}, 0,
                                       &ok);
  if (!ok) return;
  if (iequal(where, "printer")) {
    view_->printText(QStringLiteral("Print Receipt"), lastReceipt);
  } else if (where == QLatin1String("Device")) {
    doSendKVS({{QStringLiteral("h_action"), QStringLiteral("deviceprint")},
               {QStringLiteral("h_text"), lastReceipt}});
  }
}

void TesterEngine::openKelLog(const QString& name) { openLog(name, QStringLiteral("_kel")); }

void TesterEngine::openLKDLog(const QString& name) { openLog(name, QStringLiteral("_lkd")); }

void TesterEngine::openLog(const QString& name, const QString& suffix) {
  // Test plan runs pass the test's name.
  QString base = name;
  if (base.isEmpty()) base = renamePrefix;
  // logCounter already points at the next result, so the latest files carry one less: after
  // writing 7_kel.txt it is 8, and this opens 7. This fallback applies only when neither a name
  // nor renamePrefix is given.
  if (base.isEmpty()) base = QString::number(logCounter - 1);
  const QString path = QStringLiteral("%1/%2%3.txt").arg(logDirPath, base, suffix);
  if (QFile::exists(path)) view_->openFile(path);
}
