#pragma once
// A TLS client for the tests and the load tools: one connection on a loop of its own, what it
// sends going out in one write and what comes back collected. Waits are bounded by kGuard.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "kbase/buf.h"
#include "kbase/event.h"
#include "kbase/io.h"
#include "kbase/tls.h"
#include "process.h"

namespace support {

// A TLS client to `host` (an IPv4 or IPv6 loopback address) on a loop of its own: what it
// sends goes out in one write, what comes back is collected.
class TlsClient {
 public:
  explicit TlsClient(int port, const char* host = "127.0.0.1") {
    char err[256] = "";
    el_ = K_event_loop_create(1);
    ctx_ = K_tls_ctx_client_create(false, err, sizeof err);
    K_tls_ctx_set_verify(ctx_, K_TLS_VERIFY_NONE);
    const int family =
        std::string(host).find(':') == std::string::npos ? K_IO_NET_IPV4 : K_IO_NET_IPV6;
    io_ = K_io_tcp_client(host, port, family, err, sizeof err);
    if (!el_ || !ctx_ || !io_) return;
    K_io_tls_client_add(io_, ctx_, "localhost", err, sizeof err);
    K_io_add_to_loop(io_, el_, on_event, this);
    loop_ = std::thread([this] { K_event_loop_run(el_); });
  }
  ~TlsClient() {
    K_io_destroy(io_);
    if (el_) K_event_loop_finish(el_);
    if (loop_.joinable()) loop_.join();
    K_event_loop_destroy(el_);
    K_tls_ctx_destroy(ctx_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // Waits for the handshake (or the end of the connection): true when it is up.
  bool connected() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, kGuard, [&] { return connected_ || closed_; });
    return connected_;
  }
  // Waits until the server has closed the connection.
  bool closed() {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, kGuard, [&] { return closed_; });
  }
  // Sends `bytes` in one write once the handshake is done; false when it never was.
  bool send(const std::string& bytes) {
    return connected() && K_io_write(io_, bytes.data(), bytes.size()) == K_IO_OK;
  }

  // Waits until what came back holds `end`; returns it up to and with the first `end`, which
  // is no longer kept. Empty when the connection ended or kGuard passed first.
  std::string take_through(char end) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, kGuard, [&] { return in_.find(end) != std::string::npos || closed_; });
    const size_t at = in_.find(end);
    if (at == std::string::npos) return "";
    std::string out = in_.substr(0, at + 1);
    in_.erase(0, at + 1);
    return out;
  }

  // Waits until what came back satisfies `pred` (or the connection ended); returns it.
  std::string wait(const std::function<bool(const std::string&)>& pred) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, kGuard, [&] { return pred(in_) || closed_; });
    return in_;
  }

 private:
  static void on_event(K_event_loop_t*, int event, K_io_t* io, void* arg) {
    auto* self = static_cast<TlsClient*>(arg);
    std::lock_guard<std::mutex> lk(self->mu_);
    if (event == K_EVENT_CONNECTED) {
      self->connected_ = true;
    } else if (event == K_EVENT_READ) {
      K_buf_t* b = K_buf_create(0);
      K_io_read(io, b);
      self->in_.append(reinterpret_cast<const char*>(K_buf_data(b)), K_buf_len(b));
      K_buf_destroy(b);
    } else if (event == K_EVENT_DISCONNECTED || event == K_EVENT_ERROR) {
      self->closed_ = true;
    }
    self->cv_.notify_all();
  }

  K_event_loop_t* el_ = nullptr;
  K_tls_ctx_t* ctx_ = nullptr;
  K_io_t* io_ = nullptr;
  std::thread loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string in_;
  bool connected_ = false;
  bool closed_ = false;
};

}  // namespace support
