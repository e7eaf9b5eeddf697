#pragma once
// One request over the older client interface: a connection and a transaction, pairs sent as
// Latin-1, a wait in 100 ms slices, the reply read as a lower-cased map or as raw table text.
// Used by one thread at a time; the connection and transaction are released on destruction.

#include <QMap>
#include <QString>
#include <functional>

#include "engine/settings.h"
#include "kelvara/engine.h"

class ClientLink {
 public:
  enum class Open { kOk, kSslRefused, kBlockingRefused, kConnectFailed };
  enum class Wait { kDone, kLost, kTimedOut, kStopped };

  ClientLink() = default;
  ~ClientLink() { close(); }
  ClientLink(const ClientLink&) = delete;
  ClientLink& operator=(const ClientLink&) = delete;

  // Connects with TLS to host:port under `trust`, non-blocking.
  Open open(const QString& host, quint16 port, const TlsTrust& trust);
  // A new transaction (the previous one deleted); false when none can be made.
  bool newTrans();
  void add(const QString& key, const QString& value);
  bool send();
  // Waits while the reply is pending. `events` runs before every slice (the caller's event
  // processing); `keep_going`, read after every slice, ends the wait with kStopped when false.
  Wait wait(const std::function<void()>& events = {},
            const std::function<bool()>& keep_going = {});
  // The same wait on a transaction held elsewhere.
  static Wait wait(K_CONN conn, unsigned id, const std::function<void()>& events,
                   const std::function<bool()>& keep_going);

  bool isCommaDelimited() const;
  QString commaDelimited() const;  // the raw text, UTF-8
  // Every reply key lower-cased, values UTF-8.
  QMap<QString, QString> replyMap() const;
  QString param(const char* key) const;  // empty when absent
  // The library's reason for the last failure; empty when it has none.
  QString connectionError() const;
  // The failure text of `o` (empty for kOk); `connect_failed` has %1 the reason, %2 the host and
  // %3 the port.
  QString openFailure(Open o, const QString& host, quint16 port, const char* connect_failed) const;
  // Why a wait did not end with the reply: the engine's bound, or the lost link's reason.
  QString waitFailure(Wait w) const;

  void deleteTrans();
  void close();
  // Hands the connection (without its transaction, which is deleted) to the caller.
  K_CONN release();

  K_CONN conn() const { return conn_; }
  unsigned id() const { return id_; }

 private:
  K_CONN conn_ = nullptr;
  unsigned id_ = 0;
};
