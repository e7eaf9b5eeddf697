// Request building and signing.

#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

#include "engine/tester_engine.h"
#include "kbase/time.h"

namespace {

// The 32-bit value is written in decimal and serves both as a transaction id and as the sequence
// number inside a signature.
QString random_u32() { return QString::number(QRandomGenerator::global()->generate()); }

// A tab request with no h_tab at all also counts, because value() yields an empty string, which
// differs from "close". So h_action "TAB" alone gives true, and with h_tab "Close" it gives false.
bool is_tab_without_close(const StringMap& map) {
  return map.value(QStringLiteral("h_action")).compare(QLatin1String("tab"), Qt::CaseInsensitive) ==
             0 &&
         map.value(QStringLiteral("h_tab")).compare(QLatin1String("close"), Qt::CaseInsensitive) !=
             0;
}

}  // namespace

// Cuts at the last colon, so "a:b:9000" gives host "a:b" and port 9000. Without a colon both
// outputs keep their old values; in the other failures they are still written, so "h:70000" leaves
// host "h" and port 0 and returns false.
bool TesterEngine::splitLocation(const QString& text, QString& host, quint16& port) {
  const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
  if (colon < 0) return false;
  bool ok = false;
  const uint n = text.mid(colon + 1).toUInt(&ok, 10);
  if (!ok || n > 65535) {
    ok = false;
    port = 0;
  } else {
    port = static_cast<quint16>(n);
  }
  host = text.left(colon);
  // Port 0 parses as a number but is refused here, as is an empty host such as in ":9000".
  return ok && !host.isEmpty() && port != 0;
}

// Refills globals, location, sharedSecret, host and port from the form. Exactly one credential set
// goes in: the API key pair when kelvaraAuth is non-zero, otherwise username and password. Both
// failure paths call clearGlobals() again and set error.
bool TesterEngine::populateGlobals(QString& error) {
  clearGlobals();
  if (form_.kelvaraAuth != 0) {
    globals.insert(QStringLiteral("auth_apikey_id"), form_.kelvaraAPIKeyID);
    globals.insert(QStringLiteral("auth_apikey_secret"), form_.kelvaraAPIKeySecret);
    // Optional values are added only when filled in, so a request carries no blank profile_id; the
    // MFA code below follows the same rule.
    if (!form_.kelvaraProfileIDK.isEmpty())
      globals.insert(QStringLiteral("profile_id"), form_.kelvaraProfileIDK);
  } else {
    globals.insert(QStringLiteral("username"), form_.kelvaraUsername);
    globals.insert(QStringLiteral("password"), form_.kelvaraPassword);
    if (!form_.kelvaraMFACode.isEmpty())
      globals.insert(QStringLiteral("mfa_code"), form_.kelvaraMFACode);
    if (!form_.kelvaraProfileIDU.isEmpty())
      globals.insert(QStringLiteral("profile_id"), form_.kelvaraProfileIDU);
  }
  location = form_.halvaniLocation;
  sharedSecret = form_.halvaniSharedSecret;
  if (location.isEmpty()) {
    clearGlobals();
    error = QStringLiteral("Error: Halvani location cannot be empty");
    return false;
  }
  if (!splitLocation(location, host, port)) {
    clearGlobals();
    error = QStringLiteral("Error: Could not parse port from Halvani location: %1").arg(location);
    return false;
  }
  return true;
}

// An empty map means failure, with the reason in error. A successful map holds at least h_id and
// h_action, which is why doSendKVS can test isEmpty().
StringMap TesterEngine::sendParamCommon(QString& error) {
  if (!populateGlobals(error)) return StringMap();
  const QString action = form_.halvaniAction.currentText();
  auto none_is_empty = [](const QString& s) {
    return s.compare(QLatin1String("None"), Qt::CaseInsensitive) == 0 ? QString() : s;
  };
  // The data behind a combo entry wins over its visible text, and the text is used only when there
  // is no data. "None" in any letter case becomes empty in both cases, and so drops the field
  // further down.
  auto data_or_text = [&](const TesterCombo& c) {
    const QString data = c.currentData();
    return none_is_empty(data.isEmpty() ? c.currentText() : data);
  };
  const QString prefix = none_is_empty(form_.deviceDeviceConnectivity.currentData());
  const QString path = data_or_text(form_.deviceDevicePath);
  const QString type = data_or_text(form_.deviceDeviceType);

  StringMap map = globals;
  map.insert(QStringLiteral("h_id"), random_u32());
  if (!form_.halvaniFlags.isEmpty()) map.insert(QStringLiteral("h_flags"), form_.halvaniFlags);
  map.insert(QStringLiteral("h_action"), action);
  // A device is named only when both a connection prefix and a type are chosen; the path may be
  // empty, leaving the prefix alone. A type without a prefix still sends h_devicetype.
  if (!prefix.isEmpty() && !type.isEmpty()) map.insert(QStringLiteral("h_device"), prefix + path);
  if (!type.isEmpty()) map.insert(QStringLiteral("h_devicetype"), type);
  return map;
}

// HMAC-SHA256 with the secret as key, both sides encoded as UTF-8. The 32-byte digest becomes 64
// uppercase hex characters.
QString TesterEngine::signature(const QString& secret, const QString& message) {
  return QString::fromLatin1(QMessageAuthenticationCode::hash(message.toUtf8(), secret.toUtf8(),
                                                              QCryptographicHash::Sha256)
                                 .toHex()
                                 .toUpper());
}

// Signs h_action, h_id, sequence and timestamp joined without separators: "sale", "12", "34" and
// "56" are signed as "sale123456". Both keys must have their final values before this call, since
// changing them later would no longer match the signature. With no shared secret the map stays as
// it is.
void TesterEngine::addSharedSecret(StringMap& map) {
  if (sharedSecret.isEmpty()) return;
  const QString sequence = random_u32();
  const QString timestamp = QString::number(K_time());
  map.insert(QStringLiteral("h_req_sequence"), sequence);
  map.insert(QStringLiteral("h_req_timestamp"), timestamp);
  map.insert(QStringLiteral("h_req_hmacsha256"),
             signature(sharedSecret, map.value(QStringLiteral("h_action")) +
                                         map.value(QStringLiteral("h_id")) + sequence +
                                         timestamp));
}

void TesterEngine::doSendKVS(const StringMap& kvs) {
  QString error;
  StringMap map = sendParamCommon(error);
  if (map.isEmpty()) {
    setResultError(error, QString());
    return;
  }
  currentId.clear();
  // insert() replaces, so the caller's pairs win over the form's: printReceipt relies on this to
  // put "deviceprint" in place of the selected action.
  for (auto it = kvs.begin(); it != kvs.end(); ++it) map.insert(it.key(), it.value());
  // The default applies when h_rcpt is missing or empty. A tab that stays open gets none, matching
  // setResult, which formats no receipt for it.
  if (map.value(QStringLiteral("h_rcpt")).isEmpty() && !is_tab_without_close(map))
    map.insert(QStringLiteral("h_rcpt"), QStringLiteral("type=plain;use_merch_lang=no"));
  // Read after the merge because the caller may supply its own h_id; updateSelect later answers
  // under this id.
  currentId = lastId = map.value(QStringLiteral("h_id"));
  const QString h_action = map.value(QStringLiteral("h_action"));
  // A request without an action forgets the previous one, except txnstart and txnfinish, which
  // leave it standing.
  if (map.contains(QStringLiteral("action")))
    lastAction = map.value(QStringLiteral("action"));
  else if (h_action != QLatin1String("txnstart") && h_action != QLatin1String("txnfinish"))
    lastAction.clear();
  if (map.contains(QStringLiteral("amount"))) lastAmount = map.value(QStringLiteral("amount"));
  // Record numbers start again in every transaction.
  lastSelectRecord.clear();
  // Signing follows the last change to h_action and h_id, and the signed map is what runTrans
  // sends.
  addSharedSecret(map);
  setProgressPage(map);
  runTrans(map);
}

void TesterEngine::doSendTableKVS() {
  StringMap map;
  // Runs from the bottom row up so that the top row wins when keys match after lowercasing:
  // "Amount"=1 above "amount"=2 sends 1.
  for (qsizetype row = form_.kvsTable.size() - 1; row >= 0; --row)
    map.insert(form_.kvsTable[row].first.toLower(), form_.kvsTable[row].second);
  doSendKVS(map);
}

void TesterEngine::doSend() {
  lastReceipt.clear();
  // Must come before the send: a version lookup ends by showing the input page, which would
  // otherwise replace the progress page of the new request.
  getHalvaniVersion();
  if (testPlanMode)
    doSendTestPlan();
  else
    doSendTableKVS();
}

// Asks once and keeps the answer in versionLabel. A failed lookup leaves the label empty, so the
// next send tries again without reporting an error.
void TesterEngine::getHalvaniVersion() {
  if (!versionLabel.isEmpty()) return;
  K_CONN conn = nullptr;
  unsigned id = 0;
  QString error;
  if (setupSingleTrans(conn, id, error, false, true)) {
    K_TransKeyVal(conn, id, "h_action", "version");
    addSharedSecret_conn(conn, id, QStringLiteral("version"), random_u32());
    if (runSingleTrans(conn, id, error, false)) {
      versionLabel = QStringLiteral("%1 - %2").arg(
          QStringLiteral("Halvani"), QString::fromUtf8(K_ResponseParam(conn, id, "verbiage")));
      view_->setVersionText(versionLabel);
    }
  }
  // Runs after success and failure alike. Both handles start out as zero and null, so only what
  // was really created is released, the transaction before its connection.
  if (id != 0) K_DeleteTrans(conn, id);
  if (conn) K_DestroyConn(conn);
  setInputPage();
}
