#pragma once
// The workers of an asynchronous request, each on a thread of its own: TransRunner sends the
// request (bracketed by the payment server's log capture), StatusRunner polls its status,
// CancelRunner sends one cancel. Each works on copies taken when it is made, owns its own
// connection and reaches the window only through queued signals.

#include <QObject>
#include <QString>
#include <atomic>
#include <memory>

#include "engine/formatter.h"
#include "engine/settings.h"

Q_DECLARE_METATYPE(StringMap)

// Where a request goes: the terminal application's host, port and trust.
struct LinkTarget {
  QString host;
  quint16 port = 0;
  TlsTrust trust;
};

// The payment server account whose log is captured around a request.
struct KadminCapture {
  QString user;
  QString password;
  QString host;
  quint16 port = 0;
  QString logLevel;
  TlsTrust trust;
};

class TransRunner : public QObject {
  Q_OBJECT

 public:
  TransRunner(const StringMap& request, const LinkTarget& target, const KadminCapture& kadmin);

  void startKelvaraLogBuffer();
  QString pullKelvaraLogBuffer();

 signals:
  void badKadmin(const QString& error);
  void finished(const StringMap& request, const StringMap& response, const QString& kellog,
                const QString& lkdlog);
  void finished(const QString& error, const QString& kellog);
  void finished();

 public slots:
  void doWork();

 private:
  // One KADMIN request; the reply map, or the failure text of `texts` (start or pull).
  struct KadminTexts;
  bool kadminRequest(const StringMap& pairs, const KadminTexts& texts, StringMap* reply,
                     QString* error);
  // Forgets the account, so that no log is fetched after the request.
  void skipKadminPull();

  StringMap request_;
  LinkTarget target_;
  KadminCapture kadmin_;
};

class StatusRunner : public QObject {
  Q_OBJECT

 public:
  StatusRunner(const StringMap& globals, const QString& id, const LinkTarget& target);

  static bool isTrue(const QString& text);
  // A stop that holds without touching the runner, which deletes itself once it has finished:
  // whoever keeps the flag can stop it at any time.
  std::shared_ptr<std::atomic<bool>> stopFlag() const { return stopped_; }

 signals:
  void updateStatus(const QString& text, bool cancelable);
  void updateSelect(const QString& record, const QString& selection);
  void finished();

 public slots:
  void doWork();
  void stopStatus();

 private:
  bool running();
  // Waits the pause before a poll, handling the thread's events; false once stopped.
  bool pause();

  StringMap globals_;
  QString id_;
  LinkTarget target_;
  // Clear from the start and only ever set, so that a stop that comes before the work has begun
  // still holds; shared with whoever took stopFlag().
  const std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
};

class CancelRunner : public QObject {
  Q_OBJECT

 public:
  CancelRunner(const StringMap& globals, const QString& id, const LinkTarget& target);

 signals:
  void finished();

 public slots:
  void doWork();

 private:
  StringMap globals_;
  QString id_;
  LinkTarget target_;
};
