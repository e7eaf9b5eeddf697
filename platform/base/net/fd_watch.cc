/*
 * Ties an fd's loop callbacks to a connection, which a reference keeps alive until on_close.
 * Events reach the target inside a Scope, and close() only detaches it; on_close does the freeing.
 */
#include "net/fd_watch.h"

#include <unistd.h>

#include <new>

namespace k::net {

Status FdWatch::open(Conn* conn, int fd, uint32_t interest, FdHandler* target, FdWatch** out) {
  *out = nullptr;
  auto* w = new (std::nothrow) FdWatch(conn, fd, target);
  if (!w) {
    ::close(fd);
    return Status::Error("out of memory");
  }
  w->interest_ = interest;
  conn->ref();  // dropped in on_close
  Status s = k::ev::io_register(conn->loop(), conn->lane(), fd, interest, w, &w->watch_);
  if (!s.ok()) {
    ::close(fd);
    conn->unref();
    delete w;
    return s;
  }
  *out = w;
  return Status::OK();
}

Status FdWatch::set_interest(uint32_t interest) {
  if (!watch_ || interest == interest_) return Status::OK();
  Status s = k::ev::io_set_interest(watch_, interest);
  if (s.ok()) interest_ = interest;
  return s;
}

void FdWatch::close() {
  target_ = nullptr;
  k::ev::io_close(watch_);
}

void FdWatch::on_io(uint32_t ready) {
  if (!target_) return;
  Conn::Scope scope(conn_);
  // Checked again because entering the scope comes in between, and the target may be gone or the
  // connection torn down by then.
  if (target_ && !conn_->torn_down()) target_->on_fd(ready);
}

void FdWatch::on_close() {
  ::close(fd_);
  // Copied out because conn_ is gone after delete this.
  Conn* c = conn_;
  delete this;
  c->unref();
}

void FdWatch::on_disconnect(bool hard) {
  if (!target_) return;
  Conn::Scope scope(conn_);
  if (!conn_->torn_down()) conn_->loop_disconnect(hard);
}

}  // namespace k::net
