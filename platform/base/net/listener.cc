// TCP listeners.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "kbase/io.h"
#include "net/conn.h"
#include "net/fd_watch.h"
#include "net/io_api.h"
#include "net/resolver.h"
#include "net/sockaddr.h"
#include "net/tcp.h"

namespace k::net {
namespace {

// Wraps a bound, listening TCP socket as the transport of a connection that carries no bytes.
// Readiness of the socket is raised as K_EVENT_ACCEPTED, and accept then makes a new connection
// with its own copies of the listener's layers. K_io_tcp_listen resolves, binds and listens; start
// hands the socket to an FdWatch. Since stop_listening may run on another thread, the stopped flag
// and the live socket number are guarded by stop_mu_.
class ListenTransport : public Transport, public FdHandler {
 public:
  ListenTransport(int fd, std::string where) : Transport("TCP"), fd_(fd), where_(std::move(where)) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // The address is read back from the socket, so a listener asked for port 0 reports the port
    // the system chose. The peer fields hold the listener's own address here.
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    auto* sa = reinterpret_cast<const sockaddr*>(&ss);
    set_peer(addr_text(sa), addr_family(sa), 0, addr_port(sa));
    set_state(K_IO_STATE_CONNECTED);
  }
  ~ListenTransport() override {
    // This closes the socket only if start never handed it on, for instance because the listener
    // was stopped first.
    if (fd_ >= 0) ::close(fd_);
  }

  bool is_listener() const override { return true; }
  int read(void*, size_t*) override { return K_IO_INVALID; }
  int write(const void*, size_t*) override { return K_IO_INVALID; }

  void start() override {
    Status s;
    {
      std::lock_guard<std::mutex> lk(stop_mu_);
      if (stopped_) return;
      int fd = fd_;
      // Cleared before the watch takes the socket, so the destructor cannot close the same number
      // a second time.
      fd_ = -1;
      s = FdWatch::open(conn(), fd, k::ev::kRead, this, &watch_);
      // Set under the same lock as the handover, so stop_listening finds the socket in either fd_
      // or live_fd_ and never misses it in between.
      live_fd_ = s.ok() ? fd : -1;
    }
    // Called after the lock is released, because end may reach close, which takes stop_mu_ again,
    // and a std::mutex is not recursive.
    if (!s.ok()) end(K_EVENT_ERROR, "listen on " + where_ + ": " + s.message());
  }

  // The socket leaves the listening state (a shut-down socket stays open, so its number is not
  // reused meanwhile): the port can be bound again while the lane has yet to close it.
  void stop_listening() override {
    std::lock_guard<std::mutex> lk(stop_mu_);
    stopped_ = true;
    const int fd = live_fd_ >= 0 ? live_fd_ : fd_;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  void on_fd(uint32_t ready) override {
    // The shutdown in stop_listening may itself make the socket ready; that must show up neither
    // as an error nor as a client.
    if (stopped()) return;
    if (ready & k::ev::kError) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(watch_->fd(), SOL_SOCKET, SO_ERROR, &err, &len);
      // SO_ERROR may read as 0, and then EIO stands in so that the text still names a failure.
      end(K_EVENT_ERROR, "listen on " + where_ + ": " + std::strerror(err ? err : EIO));
      return;
    }
    raise(K_EVENT_ACCEPTED);
  }

  int accept(K_io_s** out) override {
    *out = nullptr;
    if (stopped()) return K_IO_WOULDBLOCK;  // nothing waits any more
    // Before start the socket is still in fd_, and the constructor has already set CONNECTED, so
    // accepting works then too. After close both sources are gone and the answer is K_IO_CLOSED.
    int lfd = watch_ ? watch_->fd() : fd_;
    if (lfd < 0 || state() != K_IO_STATE_CONNECTED) return K_IO_CLOSED;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd;
    do {
      fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      // A client that gave up before it was taken is as good as none waiting.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
        return K_IO_WOULDBLOCK;
      }
      // The state is left alone here, so a failed accept does not end the listener and can be
      // tried again.
      set_error("accept on " + where_ + ": " + std::strerror(errno));
      return K_IO_ERR;
    }
    auto t = std::make_unique<TcpTransport>(fd, reinterpret_cast<const sockaddr*>(&ss));
    auto* c = new (std::nothrow) K_io_s(std::move(t));
    // When the allocation gives null the K_io_s constructor does not run, so t still owns the
    // transport and destroys it on return.
    if (!c) {
      set_error("accept on " + where_ + ": out of memory");
      return K_IO_ERR;
    }
    // Starts at 1 because the accepted connection brings its own transport. Going upwards keeps
    // the layers in the listener's order.
    for (int i = 1; i < conn()->num_layers(); ++i) {
      std::unique_ptr<Layer> l = conn()->layer(i)->instantiate();
      Status s = l ? c->add_layer(std::move(l), nullptr)
                   : Status::Error("layer '" + conn()->layer(i)->name() + "' cannot be copied");
      if (!s.ok()) {
        set_error("accept on " + where_ + ": " + s.message());
        // A client gets all the layers or none: a connection with only some of them is destroyed,
        // and the caller's pointer stays null.
        c->destroy();
        return K_IO_ERR;
      }
    }
    *out = c;
    return K_IO_OK;
  }

  void disconnect() override { end(K_EVENT_DISCONNECTED, ""); }
  void abort() override { end(K_EVENT_DISCONNECTED, ""); }
  void quiesce() override { close(); }
  void close() override {
    if (watch_) {
      {
        std::lock_guard<std::mutex> lk(stop_mu_);
        // Forgotten before the watch closes the socket. Otherwise a stop_listening on another
        // thread could shut down an unrelated socket that had been given the same number.
        live_fd_ = -1;  // the watch closes it
      }
      watch_->close();
      watch_ = nullptr;
    }
  }

 private:
  void end(int event, std::string text) {
    // A listener ends once; a later disconnect, abort or error raises no second event.
    if (state() >= K_IO_STATE_DISCONNECTED) return;
    if (!text.empty()) set_error(std::move(text));
    set_state(event == K_EVENT_ERROR ? K_IO_STATE_ERROR : K_IO_STATE_DISCONNECTED);
    // The state is set and the socket closed before the event goes out, so a handler that calls
    // accept gets K_IO_CLOSED.
    close();
    raise(event);
  }

  bool stopped() {
    std::lock_guard<std::mutex> lk(stop_mu_);
    return stopped_;
  }

  int fd_;  // until start; then the watch owns it
  const std::string where_;
  FdWatch* watch_ = nullptr;
  std::mutex stop_mu_;  // a leaf: stop_listening may come from any thread
  int live_fd_ = -1;    // the watch's socket until the watch is closed
  bool stopped_ = false;
};

}  // namespace
}  // namespace k::net

extern "C" {

K_EXPORT K_io_t* K_io_tcp_listen(const char* addr, int port, int family, char* errbuf,
                                 size_t errlen) noexcept {
  using namespace k::net;
  if (port < 0 || port > 65535) {
    k::copy_text("TCP listener: port " + std::to_string(port) + " is outside 0-65535", errbuf,
                 errlen);
    return nullptr;
  }
  if (family != K_IO_NET_ANY && family != K_IO_NET_IPV4 && family != K_IO_NET_IPV6) {
    k::copy_text("TCP listener: unknown address family", errbuf, errlen);
    return nullptr;
  }
  std::string host = addr ? addr : "";
  // Every address of either family: the IPv6 wildcard, which is dual-stack where the system is.
  int fam = family;
  if (host.empty() && fam == K_IO_NET_ANY) fam = K_IO_NET_IPV6;
  Resolved r = resolve_now(host, port, fam, true);
  if (r.addrs.empty()) {
    k::copy_text("TCP listener: " + r.error, errbuf, errlen);
    return nullptr;
  }
  // Only the first resolved address is bound; a name with several addresses listens on one of
  // them.
  auto* sa = reinterpret_cast<const sockaddr*>(&r.addrs[0]);
  std::string where = endpoint_text(sa);
  socklen_t len = sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    k::copy_text("listen on " + where + ": " + std::strerror(errno), errbuf, errlen);
    return nullptr;
  }
  int one = 1;
  // Lets a restarted program bind the port while old connections on it are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, sa, len) != 0 || ::listen(fd, 511) != 0) {
    // The text is built before the socket is closed, since close may change errno.
    k::copy_text("listen on " + where + ": " + std::strerror(errno), errbuf, errlen);
    ::close(fd);
    return nullptr;
  }
  // Later messages name the address really bound, which differs from the one asked for when the
  // port was 0.
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen) == 0) {
    where = endpoint_text(reinterpret_cast<const sockaddr*>(&bound));
  }
  return new_conn(std::make_unique<ListenTransport>(fd, std::move(where)), errbuf, errlen);
}

K_EXPORT void K_io_listener_stop(K_io_t* listener) noexcept {
  // There is no owning-thread check, unlike in K_io_accept, because stop_listening does its own
  // locking.
  if (listener) listener->transport()->stop_listening();
}

K_EXPORT int K_io_accept(K_io_t* listener, K_io_t** out) noexcept {
  if (out) *out = nullptr;
  if (!listener || !out) return K_IO_INVALID;
  if (!listener->owns_thread()) return K_IO_INVALID;
  return listener->transport()->accept(out);
}

}  // extern "C"
