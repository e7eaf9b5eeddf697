#pragma once
// TCP connections: clients that resolve and connect, and connections a listener accepted.

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/resolver.h"
#include "net/stream.h"

namespace k::net {

class TcpTransport : public StreamTransport {
 public:
  // A client to host:port, started once on a loop.
  TcpTransport(std::string host, int port, int family);
  // A connection accepted on `fd` (taken over).
  TcpTransport(int fd, const sockaddr* peer);
  ~TcpTransport() override;

  void start() override;
  void disconnect() override;
  void abort() override;
  void close() override;
  bool can_reconnect() const override { return client_; }
  void reconnect() override;
  std::string host() const override { return host_; }

 protected:
  ssize_t sys_read(int fd, void* buf, size_t n) override;
  ssize_t sys_write(int fd, const void* data, size_t n) override;
  void on_connecting(uint32_t ready) override;
  std::string pending_error(int fd) const override;

 private:
  void begin();
  void resolved(uint64_t gen, Resolved r);
  void try_next();
  void connected();

  const bool client_;
  const std::string host_;
  const int port_ = 0;
  const int family_ = K_IO_NET_ANY;
  int accepted_fd_ = -1;  // until start
  uint64_t gen_ = 0;      // bumped by every start; a stale lookup answer is dropped
  std::vector<sockaddr_storage> addrs_;
  size_t next_ = 0;
  sockaddr_storage trying_{};
  std::string last_error_;
};

}  // namespace k::net
