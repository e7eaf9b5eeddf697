#include "engine/client_link.h"

#include <QByteArray>

ClientLink::Open ClientLink::open(const QString& host, quint16 port, const TlsTrust& trust) {
  close();
  if (!K_InitConn(&conn_)) conn_ = nullptr;
  if (!conn_ || !K_SetSSL(conn_, host.toLatin1().constData(), port)) return Open::kSslRefused;
  K_SetSSLVerify(conn_, trust.verify);
  if (!trust.cafile.isEmpty()) K_SetSSLCA(conn_, trust.cafile.toLocal8Bit().constData());
  if (!K_SetBlocking(conn_, 0)) return Open::kBlockingRefused;
  if (!K_Connect(conn_)) return Open::kConnectFailed;
  return Open::kOk;
}

bool ClientLink::newTrans() {
  deleteTrans();
  if (conn_) id_ = K_TransNew(conn_);
  return id_ != 0;
}

void ClientLink::add(const QString& key, const QString& value) {
  K_TransKeyVal(conn_, id_, key.toLatin1().constData(), value.toLatin1().constData());
}

bool ClientLink::send() { return id_ != 0 && K_TransSend(conn_, id_); }

ClientLink::Wait ClientLink::wait(const std::function<void()>& events,
                                  const std::function<bool()>& keep_going) {
  return wait(conn_, id_, events, keep_going);
}

ClientLink::Wait ClientLink::wait(K_CONN conn, unsigned id, const std::function<void()>& events,
                                  const std::function<bool()>& keep_going) {
  int status = K_CheckStatus(conn, id);
  while (status == K_TRANS_PENDING) {
    if (events) events();
    const bool alive = K_Monitor_ex(conn, 100000) == 1;
    status = K_CheckStatus(conn, id);
    if (!alive && status != K_TRANS_DONE) return Wait::kLost;
    if (keep_going && !keep_going()) return Wait::kStopped;
  }
  return status == K_TRANS_TIMEOUT ? Wait::kTimedOut : Wait::kDone;
}

bool ClientLink::isCommaDelimited() const { return K_IsCommaDelimited(conn_, id_); }

QString ClientLink::commaDelimited() const {
  return QString::fromUtf8(K_GetCommaDelimited(conn_, id_));
}

QMap<QString, QString> ClientLink::replyMap() const {
  QMap<QString, QString> map;
  size_t n = 0;
  char** keys = K_ResponseKeys(conn_, id_, &n);
  for (size_t i = 0; i < n; ++i)
    map.insert(QString::fromUtf8(keys[i]).toLower(),
               QString::fromUtf8(K_ResponseParam(conn_, id_, keys[i])));
  K_FreeResponseKeys(keys, n);
  return map;
}

QString ClientLink::param(const char* key) const {
  return QString::fromUtf8(K_ResponseParam(conn_, id_, key));
}

QString ClientLink::connectionError() const {
  return conn_ ? QString::fromUtf8(K_ConnectionError(conn_)) : QString();
}

void ClientLink::deleteTrans() {
  if (conn_ && id_ != 0) K_DeleteTrans(conn_, id_);
  id_ = 0;
}

void ClientLink::close() {
  deleteTrans();
  if (conn_) K_DestroyConn(conn_);
  conn_ = nullptr;
}

K_CONN ClientLink::release() {
  deleteTrans();
  K_CONN c = conn_;
  conn_ = nullptr;
  return c;
}

QString ClientLink::openFailure(Open o, const QString& host, quint16 port,
                                const char* connect_failed) const {
  switch (o) {
    case Open::kSslRefused:
      return QStringLiteral("Error: Could not set connection method to SSL: connection to: %1:%2")
          .arg(host)
          .arg(port);
    case Open::kBlockingRefused:
      return QStringLiteral("Error: Could not set non-blocking mode");
    case Open::kConnectFailed:
      return QString::fromLatin1(connect_failed).arg(connectionError(), host).arg(port);
    case Open::kOk:
      break;
  }
  return QString();
}

QString ClientLink::waitFailure(Wait w) const {
  // The engine gives up after 600 s with the link still up; that is no result either.
  return w == Wait::kTimedOut ? QStringLiteral("No reply within 600 seconds") : connectionError();
}
