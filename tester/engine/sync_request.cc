// Short requests run on the GUI thread, the window's events processed while they wait.

#include <QCoreApplication>
#include <QRandomGenerator>

#include "engine/client_link.h"
#include "engine/tester_engine.h"
#include "kbase/time.h"

// On success the caller owns conn and id. On failure the connection has been destroyed and both
// are back to null and 0, so the caller has nothing to release.
bool TesterEngine::setupSingleTrans(K_CONN& conn, unsigned& id, QString& error, bool keepError,
                                    bool interactive) {
  error.clear();
  conn = nullptr;
  id = 0;
  setProgressPage(StringMap());
  // A non-interactive call skips populateGlobals, so host and port must already be set.
  bool ok = !interactive || populateGlobals(error);
  if (ok) {
    ClientLink link;
    const ClientLink::Open opened = link.open(host, port, settings_.halvaniTrust());
    error = link.openFailure(opened, host, port, "Error: Connection failed: %1 host=%2:%3");
    if (opened == ClientLink::Open::kOk) {
      conn = link.release();
      id = K_TransNew(conn);
      if (id != 0) return true;
      error = QStringLiteral("Error: Failed to send data");
    }
  }
  if (id != 0) K_DeleteTrans(conn, id);
  if (conn) K_DestroyConn(conn);
  conn = nullptr;
  id = 0;
  // Cleared before the done page is set, so without keepError an interactive failure shows an
  // empty message there.
  if (!keepError) error.clear();
  if (interactive) setDonePage(error);
  return false;
}

// Without a shared secret the request goes out unsigned and none of these fields is added.
void TesterEngine::addSharedSecret_conn(K_CONN& conn, unsigned& id, const QString& action,
                                        const QString& requestId) {
  if (sharedSecret.isEmpty()) return;
  const QString sequence = QString::number(QRandomGenerator::global()->generate());
  const QString timestamp = QString::number(K_time());
  K_TransKeyVal(conn, id, "h_req_sequence", sequence.toLatin1().constData());
  K_TransKeyVal(conn, id, "h_req_timestamp", timestamp.toLatin1().constData());
  K_TransKeyVal(conn, id, "h_id", requestId.toLatin1().constData());
  // The signed text is the four parts joined without separators, in this order: action "version",
  // id "7", sequence "12" and timestamp "1700000000" give "version7121700000000". Sequence and
  // timestamp must be the very strings sent above, or the signature would not match the request.
  K_TransKeyVal(conn, id, "h_req_hmacsha256",
                signature(sharedSecret, action + requestId + sequence + timestamp)
                    .toLatin1()
                    .constData());
}

// conn and id stay with the caller on every path, including the failures.
bool TesterEngine::runSingleTrans(K_CONN& conn, unsigned& id, QString& error, bool expectCsv) {
  error.clear();
  if (!K_TransSend(conn, id)) {
    error = QStringLiteral("Error: Failed to send data");
    return false;
  }
  // Handling window events here means other slots can run before this call returns, so engine
  // state may differ afterwards.
  const ClientLink::Wait w =
      ClientLink::wait(conn, id, [] { QCoreApplication::processEvents(); }, {});
  if (w == ClientLink::Wait::kLost || w == ClientLink::Wait::kTimedOut) {
    const QString reason = w == ClientLink::Wait::kTimedOut
                               ? QStringLiteral("No reply within 600 seconds")
                               : QString::fromUtf8(K_ConnectionError(conn));
    error = QStringLiteral("Error: Unexpected disconnect: %1").arg(reason);
    return false;
  }
  const bool csv = K_IsCommaDelimited(conn, id);
  if (expectCsv) {
    if (!csv) {
      error = QStringLiteral("Error: Data was not returned as CSV:\n\n%1")
                  .arg(QString::fromUtf8(K_ResponseParam(conn, id, "verbiage")));
      return false;
    }
    // Splits the reply into cells, which parseStandinLists then reads by column and row number.
    if (!K_ParseCommaDelimited(conn, id)) {
      error = QStringLiteral("Error: Could not parse CSV response data");
      return false;
    }
    return true;
  }
  if (csv) {
    error = QStringLiteral("Error: Data was returned as CSV");
    return false;
  }
  return true;
}
