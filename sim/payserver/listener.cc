// The listener on lane 0, or in its place a socket that is bound but not listening, and the
// hand-over of accepted connections to the lanes in turn.

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kbase/reactor.hpp"
#include "server_impl.h"

namespace paysim {
namespace {

// A socket bound to the port but not listening: connections to it are refused by the system.
int bind_refusing(const std::string& address, int port, int* bound_port, std::string* err) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(address.empty() ? nullptr : address.c_str(), service.c_str(), &hints, &res) != 0 ||
      !res) {
    *err = "cannot resolve " + address;
    return -1;
  }
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
    *err = "cannot bind " + address + ":" + service;
    if (fd >= 0) close(fd);
    freeaddrinfo(res);
    return -1;
  }
  freeaddrinfo(res);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *bound_port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// Requests longer than this are dropped as too large.
constexpr size_t kMaxFrame = 1 << 20;

}  // namespace

bool Server::Impl::listen_now(std::string* err) {
  char buf[256] = "";
  listener = K_io_tcp_listen(opts.address.c_str(), port, K_IO_NET_ANY, buf, sizeof buf);
  if (!listener) {
    *err = "cannot listen on " + opts.address + ":" + std::to_string(port) + ": " + buf;
    return false;
  }
  port = K_io_local_port(listener);
  if (K_io_add_to_loop(listener, lane0().el, &Impl::on_listener, this) != K_IO_OK) {
    K_io_destroy(listener);
    listener = nullptr;
    *err = "cannot add the listener to the loop";
    return false;
  }
  return true;
}

bool Server::Impl::refuse_now(std::string* err) {
  int bound = 0;
  refuse_fd = bind_refusing(opts.address, port, &bound, err);
  if (refuse_fd < 0) return false;
  port = bound;
  return true;
}

void Server::Impl::set_refuse(bool on) {
  std::string err;
  if (!on) {
    run_on(lane0(), [&] {
      if (refuse_fd >= 0) close(refuse_fd);
      refuse_fd = -1;
      if (!listener && !listen_now(&err)) log.malformed(0, "listen: " + err);
    });
    return;
  }
  run_on(lane0(), [&] {
    K_io_destroy(listener);
    listener = nullptr;
  });
  // The listener's socket is closed by the loop in a later turn; until then the port cannot
  // be bound again. Each attempt is a turn of its own.
  bool bound = false;
  for (int i = 0; i < 1000 && !bound; ++i)
    run_on(lane0(), [&] { bound = refuse_fd >= 0 || refuse_now(&err); });
  if (!bound) log.malformed(0, "refuse: " + err);
}

void Server::Impl::on_listener(K_event_loop_t*, int event, K_io_t* io, void* arg) {
  auto* self = static_cast<Impl*>(arg);
  if (event != K_EVENT_ACCEPTED) return;
  for (;;) {
    K_io_t* c = nullptr;
    if (K_io_accept(io, &c) != K_IO_OK || !c) break;
    self->adopt(c);
  }
}

// Sets the connection up and hands it to the next lane in turn.
void Server::Impl::adopt(K_io_t* io) {
  auto conn = std::make_unique<Conn>(kMaxFrame);
  conn->id = ++accepted;
  conn->io = io;
  char peer[64] = "";
  K_io_peer_addr(io, peer, sizeof peer);
  conn->peer = std::string(peer) + ":" + std::to_string(K_io_peer_port(io));
  bool client_auth = rules.require_client_cert();
  char buf[256] = "";
  if (K_io_tls_server_add(io, client_auth ? ctx_client_auth : ctx_plain, buf, sizeof buf) !=
      K_TLS_OK) {
    log.connection(conn->id, conn->peer, std::string("refused: ") + buf);
    return;  // the connection goes with `conn`
  }
  ++open;
  log.connection(conn->id, conn->peer,
                 client_auth ? "accepted (client certificate required)" : "accepted");
  Lane* lane = lanes[next_lane++ % lanes.size()].get();
  conn->lane = lane;
  if (lane == &lane0()) {
    start_conn(std::move(conn));
    return;
  }
  uint64_t id = conn->id;
  std::string peer_text = conn->peer;
  if (!k::ev::post(lane->el, 0,
                   [this, c = std::move(conn)]() mutable { start_conn(std::move(c)); })) {
    --open;  // the lane has ended; the connection went with the task
    log.connection(id, peer_text, "refused: the server is stopping");
  }
}

}  // namespace paysim
