// The pseudo-terminal endpoint: the harness reads and writes the master side on the loop.

#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "common/endpoint.h"
#include "kbase/reactor.hpp"

namespace devsim {

// Owns the master descriptor until the loop has let go of it (on_close), which may come after
// the endpoint is gone.
class PtyEndpoint::Watch : public k::ev::IoHandler {
 public:
  explicit Watch(int fd, PtyEndpoint* ep) : fd_(fd), ep_(ep) {}
  void on_io(uint32_t ready) override {
    if (ep_ != nullptr && (ready & (k::ev::kRead | k::ev::kHangup | k::ev::kError)) != 0) {
      ep_->on_readable();
    }
  }
  void on_close() override {
    ::close(fd_);
    delete this;
  }
  void detach() { ep_ = nullptr; }
  k::ev::IoWatch* watch = nullptr;

 private:
  ~Watch() override = default;
  int fd_;
  PtyEndpoint* ep_;
};

k::Status PtyEndpoint::create(K_event_loop_t* el, std::unique_ptr<PtyEndpoint>* out) {
  out->reset();
  int master = -1;
  int slave = -1;
  char name[256] = "";
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    return k::errno_status("openpty", errno);
  }
  // Raw on both sides until the code under test sets the port up: no echo, no line editing.
  termios tio{};
  if (::tcgetattr(slave, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
  }
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  std::unique_ptr<PtyEndpoint> ep(new PtyEndpoint(el));
  ep->master_ = master;
  ep->slave_ = slave;
  ep->slave_path_ = name;
  auto* w = new Watch(master, ep.get());
  k::Status s = k::ev::io_register(el, k::ev::lane_for_new_handle(el), master, k::ev::kRead, w,
                                   &w->watch);
  if (!s.ok()) {
    // Never registered: the loop will not call on_close.
    w->on_close();
    ep->master_ = -1;
    return s;
  }
  ep->watch_ = w;
  *out = std::move(ep);
  return k::Status::OK();
}

PtyEndpoint::~PtyEndpoint() {
  if (watch_ != nullptr) {
    watch_->detach();
    k::ev::io_close(watch_->watch);  // the watch closes the master in on_close
  }
  if (slave_ >= 0) ::close(slave_);
}

void PtyEndpoint::on_readable() {
  uint8_t buf[4096];
  std::vector<uint8_t> got;
  for (;;) {
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) {
      got.insert(got.end(), buf, buf + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  deliver(got);
}

bool PtyEndpoint::write(std::span<const uint8_t> bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(master_, bytes.data() + off, bytes.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace devsim
