/*
 * Runs a TCP connection over the stream transport, either made here or accepted by a listener. A
 * client goes from begin() to a lookup, then through the addresses found one at a time until one
 * connects; connected() reports the peer and brings the stream up. An accepted socket skips all
 * that and is only watched. gen_ numbers the attempts, so that a lookup's answer from an abandoned
 * one is ignored.
 */
#include "net/tcp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "kbase/io.h"
#include "net/io_api.h"
#include "net/sockaddr.h"

namespace k::net {

TcpTransport::TcpTransport(std::string host, int port, int family)
    : StreamTransport("TCP", false),
      client_(true),
      host_(std::move(host)),
      port_(port),
      family_(family) {}

// The state is CONNECTED before there is a watch, so anything written before start() is kept and
// goes out afterwards.
TcpTransport::TcpTransport(int fd, const sockaddr* peer)
    : StreamTransport("TCP", false), client_(false), accepted_fd_(fd) {
  // As on the connecting side: a small message written right after another (a frame after its
  // ACK) goes out at once, not after the peer's delayed acknowledgement.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  set_peer(addr_text(peer), addr_family(peer), addr_port(peer), bound_port(fd));
  set_state(K_IO_STATE_CONNECTED);
}

// Closes an accepted socket that start() never took; after start() the member is -1.
TcpTransport::~TcpTransport() {
  if (accepted_fd_ >= 0) ::close(accepted_fd_);
}

ssize_t TcpTransport::sys_read(int fd, void* buf, size_t n) { return ::recv(fd, buf, n, 0); }

// MSG_NOSIGNAL turns a write to a closed connection into EPIPE, where a plain write would raise
// SIGPIPE and by default end the process.
ssize_t TcpTransport::sys_write(int fd, const void* data, size_t n) {
  return ::send(fd, data, n, MSG_NOSIGNAL);
}

// Reading SO_ERROR also clears it. EIO fills in when the socket names no error, so the text never
// says "Success".
std::string TcpTransport::pending_error(int fd) const {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err == 0) err = EIO;
  return std::string("connection: ") + std::strerror(err);
}

void TcpTransport::start() {
  if (!client_) {
    int fd = accepted_fd_;
    accepted_fd_ = -1;
    if (watch(fd, k::ev::kRead)) go_up();
    return;
  }
  begin();
}

void TcpTransport::begin() {
  uint64_t gen = ++gen_;
  set_state(K_IO_STATE_CONNECTING);
  addrs_.clear();
  next_ = 0;
  last_error_.clear();
  // The answer is bound to this attempt's number. It comes back on the connection's lane, later
  // than this call even for a numeric host.
  bool ok = resolve_async(conn(), host_, port_, family_,
                          [this, gen](Resolved r) { resolved(gen, std::move(r)); });
  if (!ok) fail("cannot resolve '" + host_ + "': no resolver");
}

void TcpTransport::resolved(uint64_t gen, Resolved r) {
  // If attempt 1 is disconnected (2) and then reconnected (3), the answer still carrying 1 stops
  // here and cannot start a second connect.
  if (gen != gen_ || state() != K_IO_STATE_CONNECTING) return;
  if (r.addrs.empty()) {
    fail(r.error);
    return;
  }
  addrs_ = std::move(r.addrs);
  next_ = 0;
  try_next();
}

// next_ moves on before the attempt, so on_connecting() can call this again after a failure and
// carry on with the following address.
void TcpTransport::try_next() {
  while (next_ < addrs_.size()) {
    trying_ = addrs_[next_++];
    auto* sa = reinterpret_cast<const sockaddr*>(&trying_);
    socklen_t len = sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      last_error_ = "connect to " + endpoint_text(sa) + ": " + std::strerror(errno);
      continue;
    }
    int rc;
    do {
      rc = ::connect(fd, sa, len);
    } while (rc != 0 && errno == EINTR);
    // EINPROGRESS is the usual answer of a non-blocking connect: the outcome comes later through
    // on_connecting().
    if (rc != 0 && errno != EINPROGRESS) {
      last_error_ = "connect to " + endpoint_text(sa) + ": " + std::strerror(errno);
      ::close(fd);
      continue;
    }
    // A connect in progress shows its end by the socket becoming writable. If the watch fails the
    // transport has failed already, and the other addresses are not tried.
    if (!watch(fd, k::ev::kWrite)) return;
    if (rc == 0) connected();
    return;
  }
  // The text is that of the last address tried; failures of earlier ones are overwritten.
  fail(last_error_.empty() ? "connect to " + host_ + ": no address" : last_error_);
}

void TcpTransport::on_connecting(uint32_t ready) {
  int err = 0;
  socklen_t len = sizeof err;
  // SO_ERROR holds the result of the connect, as a refused one can report the socket writable too.
  if (getsockopt(watch_->fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err == 0 && (ready & k::ev::kWrite)) {
    connected();
    return;
  }
  if (err == 0) err = EIO;
  last_error_ = "connect to " + endpoint_text(reinterpret_cast<const sockaddr*>(&trying_)) + ": " +
                std::strerror(err);
  // The failed socket's watch is let go before try_next() puts a new one in watch_.
  stop_watch();
  try_next();
}

void TcpTransport::connected() {
  int fd = watch_->fd();
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_storage peer{};
  socklen_t plen = sizeof peer;
  // A peer that has already gone makes getpeername fail; the address that was dialled is reported
  // instead.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) peer = trying_;
  auto* sa = reinterpret_cast<const sockaddr*>(&peer);
  set_peer(addr_text(sa), addr_family(sa), addr_port(sa), bound_port(fd));
  go_up();
}

void TcpTransport::disconnect() {
  ++gen_;  // a lookup still running is dropped
  StreamTransport::disconnect();
}

void TcpTransport::abort() {
  ++gen_;
  StreamTransport::abort();
}

void TcpTransport::close() {
  ++gen_;
  StreamTransport::close();
}

// gen_ is not raised here because begin() does it, which also drops a lookup of the earlier
// attempt.
void TcpTransport::reconnect() {
  stop_watch();
  reset_buffers();
  begin();
}

}  // namespace k::net

using k::net::TcpTransport;

extern "C" {

// Only the arguments are checked here. A host that does not resolve or a refused connect shows up
// later as an ERROR event, not as null.
K_EXPORT K_io_t* K_io_tcp_client(const char* host, int port, int family, char* errbuf,
                                 size_t errlen) noexcept {
  if (!host || !*host) {
    k::copy_text("TCP client: no host", errbuf, errlen);
    return nullptr;
  }
  if (port < 1 || port > 65535) {
    k::copy_text("TCP client: port " + std::to_string(port) + " is outside 1-65535", errbuf,
                 errlen);
    return nullptr;
  }
  if (family != K_IO_NET_ANY && family != K_IO_NET_IPV4 && family != K_IO_NET_IPV6) {
    k::copy_text("TCP client: unknown address family", errbuf, errlen);
    return nullptr;
  }
  return k::net::new_conn(std::make_unique<TcpTransport>(host, port, family), errbuf, errlen);
}

}  // extern "C"
