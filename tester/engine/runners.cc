/*
 * Carries out a request, its status polls and its cancel, all built on the same ClientLink steps:
 * open, newTrans, add, send, wait. TransRunner reports either an error text or a reply map, each
 * together with the captured log, while StatusRunner turns replies into updateStatus and
 * updateSelect. Status and cancel messages carry the h_id they were given, which ties them to the
 * request they concern. On every path a worker's last signal is the finished() without arguments.
 * Failures of log capture go out through badKadmin and do not stop the request.
 */
#include "engine/runners.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include "engine/client_link.h"

namespace {

// Kept as text because it goes straight into the string map; the value is 20 x 1024 x 1024.
constexpr char kBufferSize[] = "20971520";
// Between two status polls, and before the first.
constexpr qint64 kPollPauseMs = 100;

void process_events() { QCoreApplication::processEvents(); }

bool equal_nocase(const QString& a, const char* b) {
  return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

}  // namespace

// kStart and kPull fill these by position, so the order of the fields matters. The send text has
// no placeholders and serves both when no transaction can be made and when sending fails.
struct TransRunner::KadminTexts {
  const char* connect;     // %1 reason, %2 host, %3 port
  const char* send;
  const char* disconnect;  // %1 reason, %2 host, %3 port
};

TransRunner::TransRunner(const StringMap& request, const LinkTarget& target,
                         const KadminCapture& kadmin)
    : request_(request), target_(target), kadmin_(kadmin) {}

// Each call makes its own link, which ends with the call. On success reply is filled and error is
// empty; on failure error holds the text and reply is untouched.
bool TransRunner::kadminRequest(const StringMap& pairs, const KadminTexts& texts,
                                StringMap* reply, QString* error) {
  ClientLink link;
  *error = link.openFailure(link.open(kadmin_.host, kadmin_.port, kadmin_.trust), kadmin_.host,
                            kadmin_.port, texts.connect);
  if (!error->isEmpty()) return false;
  if (!link.newTrans()) {
    *error = QString::fromLatin1(texts.send);
    return false;
  }
  for (auto it = pairs.begin(); it != pairs.end(); ++it) link.add(it.key(), it.value());
  if (!link.send()) {
    *error = QString::fromLatin1(texts.send);
    return false;
  }
  const ClientLink::Wait w = link.wait(process_events);
  // The first arg() fills %1 and %2, the second puts the port into %3, giving for example "...
  // reason host=h:8443".
  if (w != ClientLink::Wait::kDone) {
    *error = QString::fromLatin1(texts.disconnect)
                 .arg(link.waitFailure(w), kadmin_.host)
                 .arg(kadmin_.port);
    return false;
  }
  // Comma-separated data has no key and value pairs to return, so it counts as a failure here.
  if (link.isCommaDelimited()) {
    *error = QStringLiteral("Unexpected CSV data returned");
    return false;
  }
  *reply = link.replyMap();
  return true;
}

// Asks the payment server to start buffering its log before the request goes out. A missing
// setting silently turns capture off; a failed attempt is also reported through badKadmin.
void TransRunner::startKelvaraLogBuffer() {
  if (kadmin_.user.isEmpty() || kadmin_.password.isEmpty() || kadmin_.host.isEmpty() ||
      kadmin_.logLevel.isEmpty() || kadmin_.port == 0) {
    // Needed although the pull checks the account itself: it does not look at logLevel, so an
    // empty level alone would still let it fetch a log.
    skipKadminPull();
    return;
  }
  static const KadminTexts kStart = {
      "Error: Kelvara start log connection failed: %1 host=%2:%3",
      "Error: Failed to request log buffering",
      "Error: Kelvara start log unexpected disconnect: %1 host=%2:%3"};
  const StringMap pairs = {{"username", kadmin_.user},     {"password", kadmin_.password},
                           {"action", "setlogging"},       {"setlogging", "buffer"},
                           {"buffer_size", kBufferSize},   {"debug", kadmin_.logLevel}};
  StringMap reply;
  QString error;
  if (kadminRequest(pairs, kStart, &reply, &error)) {
    // A buffer that already exists is as good as a new one, since the pull can read it either way.
    if (!equal_nocase(reply.value("code"), "AUTH") &&
        !equal_nocase(reply.value("verbiage"), "A buffer already exists"))
      error = QStringLiteral("Kelvara log buffering could not be started");
  }
  if (error.isEmpty()) return;
  emit badKadmin(error);
  skipKadminPull();
}

void TransRunner::skipKadminPull() {
  kadmin_.user.clear();
  kadmin_.password.clear();
  kadmin_.host.clear();
  kadmin_.port = 0;
}

// Returns the buffer on AUTH. "No current buffer" is returned as if it were the log, so the user
// sees why there is none; any other reply goes to badKadmin and gives an empty string.
QString TransRunner::pullKelvaraLogBuffer() {
  if (kadmin_.user.isEmpty() || kadmin_.password.isEmpty() || kadmin_.host.isEmpty() ||
      kadmin_.port == 0)
    return QString();
  static const KadminTexts kPull = {
      "Error: Kelvara pull log connection failed: %1, host=%2:%3",
      "Error: Failed to pull log data from Kelvara",
      "Error: Kelvara pull log unexpected disconnect: %1, host=%2:%3"};
  const StringMap pairs = {{"username", kadmin_.user},
                           {"password", kadmin_.password},
                           {"action", "setlogging"},
                           {"setlogging", "getbuffer"}};
  StringMap reply;
  QString error;
  if (!kadminRequest(pairs, kPull, &reply, &error)) {
    emit badKadmin(error);
    return QString();
  }
  if (equal_nocase(reply.value("code"), "AUTH")) return reply.value("buffer");
  if (equal_nocase(reply.value("verbiage"), "No current buffer")) return reply.value("verbiage");
  emit badKadmin(QStringLiteral("%1\n%2").arg(reply.value("code"), reply.value("verbiage")));
  return QString();
}

// Buffering has to start before the request and be read after it, or the log would miss the
// request. The pull happens even when the request failed, so an error can be delivered with its
// log.
void TransRunner::doWork() {
  startKelvaraLogBuffer();
  QString error;
  StringMap response;
  {
    // The block destroys this link before the log is pulled over another one.
    ClientLink link;
    const QString& host = target_.host;
    error = link.openFailure(link.open(host, target_.port, target_.trust), host, target_.port,
                             "Error: Halvani connection failed: %1, host=%2:%3");
    if (error.isEmpty()) {
      const bool made = link.newTrans();
      for (auto it = request_.begin(); made && it != request_.end(); ++it)
        link.add(it.key(), it.value());
      if (!made || !link.send()) error = QStringLiteral("Error: Failed to send transaction to Halvani");
    }
    if (error.isEmpty()) {
      const ClientLink::Wait w = link.wait(process_events);
      if (w == ClientLink::Wait::kLost || w == ClientLink::Wait::kTimedOut) {
        error = QStringLiteral("Error: Halvani unexpected disconnect: %1 host=%2:%3")
                    .arg(link.waitFailure(w), host)
                    .arg(target_.port);
      } else if (link.isCommaDelimited()) {
        // A table has no reply map, so its text travels in error and is delivered by the
        // two-argument finished signal.
        error = link.commaDelimited();
      } else {
        response = link.replyMap();
      }
    }
  }
  const QString kellog = pullKelvaraLogBuffer();
  if (!error.isEmpty()) {
    emit finished(error, kellog);
  } else {
    // take() also removes the log from the response, so it is passed on separately and does not
    // appear among the reply fields.
    const QString lkdlog = response.take(QStringLiteral("h_lkdlog"));
    emit finished(request_, response, kellog, lkdlog);
  }
  emit finished();
}

StatusRunner::StatusRunner(const StringMap& globals, const QString& id, const LinkTarget& target)
    : globals_(globals), id_(id), target_(target) {}

// The whole word must match, in any letter case: "Yes" and "1" are true, while "", "0" and "yes
// please" are false.
bool StatusRunner::isTrue(const QString& text) {
  for (const char* word : {"yes", "y", "true", "t", "1"})
    if (equal_nocase(text, word)) return true;
  return false;
}

bool StatusRunner::running() { return !stopped_->load(); }

void StatusRunner::stopStatus() { stopped_->store(true); }

// Any event can end the wait early, so the remaining time is worked out again each round: an event
// after 30 ms leaves a timer of 70 ms. Without the timer, a thread with no events would sleep past
// the deadline.
bool StatusRunner::pause() {
  QDeadlineTimer due(kPollPauseMs);
  QTimer wake;
  wake.setSingleShot(true);
  wake.setTimerType(Qt::PreciseTimer);
  // Every event ends the wait below: stopStatus, the timer, or a quit of the thread.
  while (running()) {
    const qint64 left = due.remainingTime();
    if (left <= 0) break;
    wake.start(static_cast<int>(left));
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return running();
}

// Polls until stopped or until the link fails; an incomplete target ends it at once. A failed link
// is not reopened, so the status text simply stops changing.
void StatusRunner::doWork() {
  if (globals_.isEmpty() || id_.isEmpty() || target_.host.isEmpty() || target_.port == 0) {
    emit finished();
    return;
  }
  ClientLink link;
  // Every poll is a password check on the other side: never spin, tables included. The link is
  // made when the first poll is due, so a request answered within the first pause costs no
  // second connection.
  while (pause()) {
    // The link is opened on the first round only and reused by later polls.
    if (!link.conn() &&
        link.open(target_.host, target_.port, target_.trust) != ClientLink::Open::kOk)
      break;
    if (!link.newTrans()) break;
    for (auto it = globals_.begin(); it != globals_.end(); ++it) link.add(it.key(), it.value());
    link.add(QStringLiteral("h_id"), id_);
    link.add(QStringLiteral("h_action"), QStringLiteral("status"));
    if (!link.send()) break;
    // The second callback lets a stop end the wait for a reply as well, not only the pause between
    // polls.
    if (link.wait(process_events, [this] { return running(); }) != ClientLink::Wait::kDone) break;
    if (link.isCommaDelimited()) continue;
    const StringMap reply = link.replyMap();
    // A poll without SUCCESS does not end the loop; it shows a neutral text, withdraws the cancel
    // button and tries again after the next pause.
    if (!equal_nocase(reply.value("h_errorcode"), "SUCCESS")) {
      emit updateStatus(QStringLiteral("WORKING..."), false);
      continue;
    }
    const bool cancelable = isTrue(reply.value("h_cancelable"));
    QStringList parts;
    // Only fields present in the reply are joined, in this order: h_status "A" and verbiage "B"
    // give "A - B". With none of them no signal is sent, and the cancel button keeps its state.
    for (const char* key : {"h_status", "verbiage", "h_represent"})
      if (reply.contains(QLatin1String(key))) parts << reply.value(QLatin1String(key));
    if (!parts.isEmpty()) emit updateStatus(parts.join(QStringLiteral(" - ")), cancelable);
    const QString record = reply.value("h_external_select_rec");
    const QString select = reply.value("h_external_select");
    // Sent on every poll that carries both values; the receiver filters out repeated records.
    if (!record.isEmpty() && !select.isEmpty()) emit updateSelect(record, select);
  }
  link.close();
  emit finished();
}

CancelRunner::CancelRunner(const StringMap& globals, const QString& id, const LinkTarget& target)
    : globals_(globals), id_(id), target_(target) {}

// With an incomplete target or a failed link it goes straight to finished(), without an error.
void CancelRunner::doWork() {
  if (!globals_.isEmpty() && !id_.isEmpty() && !target_.host.isEmpty() && target_.port != 0) {
    ClientLink link;
    if (link.open(target_.host, target_.port, target_.trust) == ClientLink::Open::kOk &&
        link.newTrans()) {
      for (auto it = globals_.begin(); it != globals_.end(); ++it) link.add(it.key(), it.value());
      link.add(QStringLiteral("h_id"), id_);
      link.add(QStringLiteral("h_action"), QStringLiteral("cancel"));
      // Waits so that the link is not torn down right after sending. The outcome is not looked at,
      // so a refused cancel is not reported here.
      if (link.send()) link.wait();
    }
  }
  emit finished();
}
