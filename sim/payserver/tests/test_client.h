#pragma once
// A plain TLS client of the payment server wire for the simulator's tests, written on kbase's
// connections, TLS layer and STX codec only (never the payment server client layer, whose
// faults these tests must not share). Each client runs its own event loop on its own thread;
// the test thread waits for frames and for the connection's end.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kbase/buf.h"
#include "kbase/event.h"
#include "kbase/hash_dict.h"
#include "kbase/io.h"
#include "kbase/stx.h"
#include "kbase/tls.h"
#include "payserver.h"
#include "scenario.h"

namespace paysim::test {

// A deadline against hangs only: no test asserts on how long anything takes.
constexpr auto kWait = std::chrono::seconds(30);

struct Frame {
  std::string id;
  std::string body;
  Pairs kv() const {
    Pairs out;
    K_hash_dict_t* d = K_hash_dict_create_request();
    K_stx_parse_kv(body.data(), body.size(), d);
    size_t pos = 0;
    const char *k = nullptr, *v = nullptr;
    while (K_hash_dict_next(d, &pos, &k, &v)) out.emplace_back(k, v);
    K_hash_dict_destroy(d);
    return out;
  }
  std::string get(const std::string& key) const {
    Pairs p = kv();
    const std::string* v = find_pair(p, key);
    return v ? *v : std::string();
  }
  bool has(const std::string& key) const {
    Pairs p = kv();
    return find_pair(p, key) != nullptr;
  }
};

struct ClientOptions {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string ca_file;
  int verify = K_TLS_VERIFY_FULL;
  std::string cert_file, key_file;  // a client certificate, when set
};

class Client {
 public:
  explicit Client(const ClientOptions& o) {
    el_ = K_event_loop_create(1);
    char err[256] = "";
    ctx_ = K_tls_ctx_client_create(false, err, sizeof err);
    if (ctx_ && !o.ca_file.empty()) K_tls_ctx_set_ca_file(ctx_, o.ca_file.c_str(), err, sizeof err);
    if (ctx_) K_tls_ctx_set_verify(ctx_, o.verify);
    if (ctx_ && !o.cert_file.empty())
      K_tls_ctx_use_cert(ctx_, o.cert_file.c_str(), o.key_file.c_str(), err, sizeof err);
    io_ = K_io_tcp_client(o.host.c_str(), o.port, K_IO_NET_ANY, err, sizeof err);
    reader_ = K_stx_reader_create(0);
    in_ = K_buf_create(4096);
    if (!el_ || !ctx_ || !io_ || K_io_tls_client_add(io_, ctx_, o.host.c_str(), err, sizeof err) ||
        K_io_add_to_loop(io_, el_, &Client::on_event, this) != K_IO_OK) {
      std::scoped_lock lock(mu_);
      ended_ = true;
      error_ = err;
    }
    thread_ = std::thread([this] { K_event_loop_run(el_); });
  }
  ~Client() {
    // The connection goes on its own loop thread, so that it is torn down before the loop ends.
    auto bye = [](K_event_loop_t* el, int, K_io_t*, void* arg) {
      K_io_destroy(static_cast<Client*>(arg)->io_);
      K_event_loop_finish(el);
    };
    if (!K_event_task_add(el_, bye, this)) K_io_destroy(io_);
    thread_.join();
    K_event_loop_destroy(el_);
    K_tls_ctx_destroy(ctx_);
    K_stx_reader_destroy(reader_);
    K_buf_destroy(in_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Waits until the handshake is done (true) or the connection has ended (false).
  bool wait_connected() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWait, [this] { return connected_ || ended_; });
    return connected_ && !ended_;
  }
  // Waits for the next reply frame; false when the connection ends (or hangs) before one.
  bool next(Frame* out) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWait, [this] { return !frames_.empty() || ended_; });
    if (frames_.empty()) return false;
    *out = std::move(frames_.front());
    frames_.pop_front();
    return true;
  }
  // Waits for the end of the connection; true when it ended.
  bool wait_ended() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [this] { return ended_; });
  }
  std::string error() {
    std::scoped_lock lock(mu_);
    return error_;
  }

  void send_raw(const std::string& bytes) { K_io_write(io_, bytes.data(), bytes.size()); }
  void send(const std::string& id, const Pairs& pairs) { send_raw(frame(id, pairs)); }

  // One request and its reply; false when none came.
  bool call(const Pairs& pairs, Frame* out) {
    std::string id = "req" + std::to_string(++seq_);
    send(id, pairs);
    return next(out) && out->id == id;
  }

  static std::string frame(const std::string& id, const Pairs& pairs) {
    K_hash_dict_t* d = K_hash_dict_create_request();
    for (const auto& [k, v] : pairs) K_hash_dict_insert(d, k.c_str(), v.c_str());
    K_buf_t* b = K_buf_create(256);
    K_stx_write(b, id.data(), id.size(), d);
    std::string out(reinterpret_cast<const char*>(K_buf_data(b)), K_buf_len(b));
    K_buf_destroy(b);
    K_hash_dict_destroy(d);
    return out;
  }

 private:
  static void on_event(K_event_loop_t*, int event, K_io_t* io, void* arg) {
    auto* self = static_cast<Client*>(arg);
    std::unique_lock lock(self->mu_);
    switch (event) {
      case K_EVENT_CONNECTED:
        self->connected_ = true;
        break;
      case K_EVENT_READ: {
        while (K_io_read(io, self->in_) == K_IO_OK) {
        }
        K_stx_reader_feed(self->reader_, K_buf_data(self->in_), K_buf_len(self->in_));
        K_buf_clear(self->in_);
        K_stx_msg_t m;
        int rc;
        while ((rc = K_stx_reader_next(self->reader_, &m)) != K_STX_INCOMPLETE) {
          if (rc != K_STX_COMPLETE) continue;
          Frame f;
          if (m.id) f.id.assign(reinterpret_cast<const char*>(m.id), m.id_len);
          if (m.body) f.body.assign(reinterpret_cast<const char*>(m.body), m.body_len);
          self->frames_.push_back(std::move(f));
        }
        break;
      }
      case K_EVENT_DISCONNECTED:
      case K_EVENT_ERROR: {
        char buf[256] = "";
        K_io_errormsg(io, buf, sizeof buf);
        self->error_ = buf;
        self->ended_ = true;
        break;
      }
      default:
        break;
    }
    lock.unlock();
    self->cv_.notify_all();
  }

  K_event_loop_t* el_ = nullptr;
  K_tls_ctx_t* ctx_ = nullptr;
  K_io_t* io_ = nullptr;
  K_stx_reader_t* reader_ = nullptr;
  K_buf_t* in_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;
  bool ended_ = false;
  std::string error_;
  std::deque<Frame> frames_;
  int seq_ = 0;
};

// A client of `server` with full verification of its certificate.
inline std::unique_ptr<Client> connect_to(const Server& server, const std::string& host = "127.0.0.1") {
  ClientOptions o;
  o.host = host;
  o.port = server.port();
  o.ca_file = server.ca_file();
  return std::make_unique<Client>(o);
}

// The shared server of a test program: started once (key generation is slow under the
// sanitizers), its scenario reset by each test.
inline Server& shared_server() {
  static std::unique_ptr<Server> server = [] {
    std::string err;
    auto s = Server::start(Options{}, &err);
    if (!s) fprintf(stderr, "cannot start the simulator: %s\n", err.c_str());
    return s;
  }();
  return *server;
}

}  // namespace paysim::test
