#pragma once
// An fd of a connection watched on its lane. The watch owns the fd from open() on and closes
// it once the loop has let go of it, so a transport can drop a watch at any time.

#include <cstdint>

#include "kbase/reactor.hpp"
#include "kbase/status.h"
#include "net/conn.h"

namespace k::net {

class FdHandler {
 public:
  virtual void on_fd(uint32_t ready) = 0;

 protected:
  ~FdHandler() = default;
};

class FdWatch final : public k::ev::IoHandler {
 public:
  // Watches `fd` on the connection's lane for `interest`, calling target->on_fd inside a Scope
  // of the connection. The fd is closed on every path, this one's failure included.
  static Status open(Conn* conn, int fd, uint32_t interest, FdHandler* target, FdWatch** out);

  int fd() const { return fd_; }
  uint32_t interest() const { return interest_; }
  Status set_interest(uint32_t interest);
  // No on_fd after this (on the lane); the watch frees itself later. Forget the pointer.
  void close();

  void on_io(uint32_t ready) override;
  void on_close() override;
  void on_disconnect(bool hard) override;

 private:
  FdWatch(Conn* conn, int fd, FdHandler* target) : conn_(conn), fd_(fd), target_(target) {}
  ~FdWatch() = default;

  Conn* conn_;
  int fd_;
  FdHandler* target_;
  k::ev::IoWatch* watch_ = nullptr;
  uint32_t interest_ = 0;
};

}  // namespace k::net
