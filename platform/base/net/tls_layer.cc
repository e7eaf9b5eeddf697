// The TLS layer: OpenSSL over BIOs that read from and write to the layer's ciphertext queues.
// Ciphertext moves between the queues and the layer below; the application reads and writes
// plaintext through this layer.

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kbase/tls.h"
#include "net/byte_queue.h"
#include "net/conn.h"
#include "net/io_api.h"
#include "net/lane_timer.h"
#include "net/tls_ctx.h"

namespace k::net {
namespace {

// Stop pulling ciphertext from below while this much waits undecrypted.
constexpr size_t kCipherCap = 1u << 20;
constexpr size_t kChunk = 16384;
// OpenSSL's record buffers (some 34 KiB) stay with a connection that reads or writes until it
// has been quiet for this long.
constexpr int64_t kBufferIdleMs = 1000;

// A BIO over a ByteQueue: reads take from the front, writes append. A memory BIO keeps the
// largest size it ever held; the queue lets go of its storage when it runs empty, so an idle
// connection keeps no ciphertext room.
int queue_write(BIO* b, const char* in, int len) {
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  static_cast<ByteQueue*>(BIO_get_data(b))->append(in, static_cast<size_t>(len));
  return len;
}

int queue_read(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  auto* q = static_cast<ByteQueue*>(BIO_get_data(b));
  if (len <= 0) return 0;
  if (q->empty()) {
    BIO_set_retry_read(b);
    return -1;
  }
  return static_cast<int>(q->take(out, static_cast<size_t>(len)));
}

long queue_ctrl(BIO* b, int cmd, long, void*) {
  auto* q = static_cast<ByteQueue*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_PENDING:
      return static_cast<long>(q->size());
    case BIO_CTRL_EOF:
      return q->empty() ? 1 : 0;
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

const BIO_METHOD* queue_bio_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "byte queue");
    if (m) {
      BIO_meth_set_write(m, queue_write);
      BIO_meth_set_read(m, queue_read);
      BIO_meth_set_ctrl(m, queue_ctrl);
    }
    return m;
  }();
  return method;
}

// A BIO over `q`, which must outlive it; null when OpenSSL cannot make one.
BIO* new_queue_bio(ByteQueue* q) {
  const BIO_METHOD* m = queue_bio_method();
  BIO* b = m ? BIO_new(m) : nullptr;
  if (!b) return nullptr;
  BIO_set_data(b, q);
  BIO_set_init(b, 1);
  return b;
}

// Before an SSL call whose failure SSL_get_error reads: the thread's error queue must hold
// nothing older. It is nearly always empty already, and looking costs far less than clearing.
inline void clear_stale_errors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

class TlsLayer : public Layer {
 public:
  TlsLayer(K_tls_ctx_s* ctx, bool server, std::string host)
      : Layer("TLS"), ctx_(ctx), server_(server), host_(std::move(host)) {
    ctx_->ref();
  }
  ~TlsLayer() override {
    free_ssl();
    ctx_->unref();
  }

  LayerKind kind() const override { return LayerKind::kTls; }
  int state() const override { return state_.load(std::memory_order_acquire); }

  bool init() override {
    // Added on a connection that is up already: negotiate from here on.
    if (conn()->loop() && below()->state() == K_IO_STATE_CONNECTED) {
      K_io_s* c = conn();
      int i = index();
      c->post([c, i] {
        if (auto* self = static_cast<TlsLayer*>(c->layer(i))) self->begin();
      });
    }
    return true;
  }

  bool process_event(int event) override {
    int st = state();
    switch (event) {
      case K_EVENT_CONNECTED:
        begin();
        return true;
      case K_EVENT_READ:
        if (st == K_IO_STATE_NEGOTIATING) {
          pull();
          handshake();
          return true;
        }
        return st != K_IO_STATE_CONNECTED && st != K_IO_STATE_DISCONNECTING;
      case K_EVENT_WRITE_READY:
        flush_cipher();
        return st != K_IO_STATE_CONNECTED || !cipher_out_.empty();
      case K_EVENT_DISCONNECTED:
        if (st == K_IO_STATE_NEGOTIATING) {
          set_error("TLS: the connection closed during the handshake");
          state_.store(K_IO_STATE_ERROR);
        } else if (st != K_IO_STATE_ERROR) {
          state_.store(K_IO_STATE_DISCONNECTED);
        }
        return false;
      case K_EVENT_ERROR:
        if (st == K_IO_STATE_NEGOTIATING) state_.store(K_IO_STATE_ERROR);
        return false;
      default:
        return false;
    }
  }

  int read(void* buf, size_t* len) override {
    if (!buf || !len || *len == 0) return K_IO_INVALID;
    size_t room = *len;
    *len = 0;
    int st = state();
    if (st == K_IO_STATE_NONE || st == K_IO_STATE_NEGOTIATING) return K_IO_WOULDBLOCK;
    if (st == K_IO_STATE_ERROR || !ssl_) return K_IO_ERR;
    for (;;) {
      if (!has_input() && !pull()) {
        // Nothing that SSL_read could work on: it would only ask for more.
        flush_cipher();
        return below_closed_ ? K_IO_CLOSED : K_IO_WOULDBLOCK;
      }
      keep_buffers();
      clear_stale_errors();
      int n = SSL_read(ssl_, buf, static_cast<int>(room > INT32_MAX ? INT32_MAX : room));
      if (n > 0) {
        *len = static_cast<size_t>(n);
        flush_cipher();
        return K_IO_OK;
      }
      int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_WANT_READ) {
        flush_cipher();
        if (pull()) continue;
        return below_closed_ ? K_IO_CLOSED : K_IO_WOULDBLOCK;
      }
      if (e == SSL_ERROR_ZERO_RETURN) {
        // The peer's close notify: answering it ends the session cleanly, which keeps it
        // resumable.
        ERR_clear_error();
        SSL_shutdown(ssl_);
        ERR_clear_error();
        flush_cipher();
        return K_IO_CLOSED;
      }
      fail(ssl_errors("TLS read"));
      return K_IO_ERR;
    }
  }

  int write(const void* data, size_t* len) override {
    if (!len) return K_IO_INVALID;
    if (*len == 0) return K_IO_OK;
    if (!data) return K_IO_INVALID;
    int st = state();
    if (st == K_IO_STATE_NONE || st == K_IO_STATE_NEGOTIATING) {
      // Sent once the handshake is done.
      plain_out_.append(data, *len);
      return K_IO_OK;
    }
    if (st != K_IO_STATE_CONNECTED) {
      *len = 0;
      return st == K_IO_STATE_ERROR ? K_IO_ERR : K_IO_CLOSED;
    }
    int rc = encrypt(static_cast<const uint8_t*>(data), *len);
    if (rc != K_IO_OK) *len = 0;
    return rc;
  }

  void unregister() override { deadline_.reset(); }

  // Bounds the handshake to `ms` from its start (0: no bound); one under way is bounded from now.
  bool set_handshake_timeout(int64_t ms) {
    hs_timeout_ms_ = ms;
    if (state() != K_IO_STATE_NEGOTIATING) return true;
    deadline_.reset();
    return start_deadline();
  }

  void on_disconnect() override {
    if (state() != K_IO_STATE_CONNECTED || !ssl_) return;
    ERR_clear_error();
    SSL_shutdown(ssl_);  // our close notify; the peer's is not waited for
    ERR_clear_error();
    flush_cipher();
    state_.store(K_IO_STATE_DISCONNECTING);
  }

  void reset() override {
    free_ssl();
    deadline_.reset();
    if (idle_) idle_->stop();
    busy_ = holding_ = false;
    state_.store(K_IO_STATE_NONE);
    plain_out_.clear();
    cipher_in_.clear();
    cipher_out_.clear();
    below_closed_ = false;
    hs_ms_.store(-1);
    reused_.store(false);
    clear_error();
  }

  int64_t handshake_ms() const { return hs_ms_.load(); }
  const char* protocol() const { return protocol_.load(); }
  const char* cipher() const { return cipher_.load(); }
  bool reused() const { return reused_.load(); }

 private:
  void free_ssl() {
    if (ssl_) SSL_free(ssl_);  // frees both BIOs
    ssl_ = nullptr;
    rbio_ = wbio_ = nullptr;
  }

  void begin() {
    if (state() != K_IO_STATE_NONE) return;
    ERR_clear_error();
    ssl_ = SSL_new(ctx_->ssl_ctx());
    rbio_ = ssl_ ? new_queue_bio(&cipher_in_) : nullptr;
    wbio_ = rbio_ ? new_queue_bio(&cipher_out_) : nullptr;
    if (!wbio_) {
      if (rbio_) BIO_free(rbio_);
      rbio_ = nullptr;
      fail(ssl_errors("TLS: cannot start"));
      return;
    }
    SSL_set_bio(ssl_, rbio_, wbio_);
    // Until the connection carries data, and whenever it is quiet, OpenSSL's record buffers go
    // back between records instead of staying with the connection.
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    state_.store(K_IO_STATE_NEGOTIATING);
    started_ms_ = K_event_loop_now_ms(conn()->loop());
    if (!start_deadline()) return;
    if (server_) {
      SSL_set_accept_state(ssl_);
    } else if (!setup_client()) {
      return;
    }
    handshake();
  }

  bool setup_client() {
    SSL_set_connect_state(ssl_);
    std::string host = host_.empty() ? conn()->transport()->host() : host_;
    int level = ctx_->verify();
    if (!host.empty() && !is_ip_literal(host)) SSL_set_tlsext_host_name(ssl_, host.c_str());
    if (level == K_TLS_VERIFY_NONE) {
      SSL_set_verify(ssl_, SSL_VERIFY_NONE, nullptr);
    } else {
      SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
    }
    if (level == K_TLS_VERIFY_FUZZY || level == K_TLS_VERIFY_FULL) {
      if (host.empty()) {
        fail("TLS: no host name to check the certificate against");
        return false;
      }
      X509_VERIFY_PARAM* p = SSL_get0_param(ssl_);
      X509_VERIFY_PARAM_set_hostflags(p, level == K_TLS_VERIFY_FUZZY
                                             ? X509_CHECK_FLAG_MULTI_LABEL_WILDCARDS
                                             : X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      int ok = is_ip_literal(host) ? X509_VERIFY_PARAM_set1_ip_asc(p, host.c_str())
                                   : X509_VERIFY_PARAM_set1_host(p, host.c_str(), 0);
      if (ok != 1) {
        fail(ssl_errors("TLS: cannot check host '" + host + "'"));
        return false;
      }
    }
    session_key_ = host + ":" + std::to_string(conn()->transport()->peer_port());
    SSL_set_ex_data(ssl_, ssl_session_key_index(), &session_key_);
    if (SSL_SESSION* s = ctx_->find_session(session_key_)) {
      if (SSL_SESSION_is_resumable(s)) SSL_set_session(ssl_, s);
      SSL_SESSION_free(s);
    }
    return true;
  }

  void handshake() {
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl_);
    flush_cipher();
    if (rc == 1) {
      deadline_.reset();
      hs_ms_.store(K_event_loop_now_ms(conn()->loop()) - started_ms_);
      protocol_.store(SSL_get_version(ssl_));
      cipher_.store(SSL_get_cipher_name(ssl_));
      reused_.store(SSL_session_reused(ssl_) == 1);
      state_.store(K_IO_STATE_CONNECTED);
      if (!plain_out_.empty()) {
        ByteQueue q;
        q.swap(plain_out_);
        if (encrypt(q.data(), q.size()) != K_IO_OK) return;
      }
      raise(K_EVENT_CONNECTED);
      if (SSL_has_pending(ssl_) || !cipher_in_.empty()) raise(K_EVENT_READ);
      return;
    }
    int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
    std::string what = "TLS handshake failed";
    long vr = SSL_get_verify_result(ssl_);
    if (vr != X509_V_OK) what += std::string(" (") + X509_verify_cert_error_string(vr) + ")";
    fail(ssl_errors(what));
  }

  // A peer that connects and never completes the handshake would hold the connection for as long
  // as the layers above wait: the deadline fails the handshake instead.
  bool start_deadline() {
    if (hs_timeout_ms_ <= 0) return true;
    const int64_t ms = hs_timeout_ms_;
    deadline_ = std::make_unique<LaneTimer>(conn(), [this, ms] {
      if (state() == K_IO_STATE_NEGOTIATING) {
        fail("TLS handshake not completed within " + std::to_string(ms) + " ms");
      }
    });
    if (deadline_->ok() && deadline_->start(ms)) return true;
    fail("TLS: cannot start the handshake timer");
    return false;
  }

  int encrypt(const uint8_t* p, size_t n) {
    while (n > 0) {
      int chunk = static_cast<int>(n > kChunk ? kChunk : n);
      keep_buffers();
      clear_stale_errors();
      int w = SSL_write(ssl_, p, chunk);
      if (w <= 0) {
        fail(ssl_errors("TLS write"));
        return K_IO_ERR;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    flush_cipher();
    return K_IO_OK;
  }

  // Whether SSL_read may have something to do without more ciphertext from below: ciphertext
  // or plaintext it holds, a handshake under way, or the peer's close notify to report again.
  bool has_input() const {
    return !cipher_in_.empty() || SSL_has_pending(ssl_) == 1 || !SSL_is_init_finished(ssl_) ||
           (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
  }

  // Before a read or write: the record buffers stay with the connection from here until it has
  // been quiet for kBufferIdleMs. Without the timer they keep going back after each record.
  void keep_buffers() {
    busy_ = true;
    if (holding_) return;
    if (!idle_ && conn()->loop()) {
      idle_ = std::make_unique<LaneTimer>(conn(), [this] { on_idle(); });
    }
    if (!idle_ || !idle_->ok() || !idle_->start(kBufferIdleMs)) return;
    SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    holding_ = true;
  }

  void on_idle() {
    if (!holding_ || !ssl_) return;
    if (busy_) {
      busy_ = false;
      if (!idle_->start(kBufferIdleMs)) give_back_buffers();
      return;
    }
    give_back_buffers();
  }

  // Buffers that hold data still to be read or sent go back once it has been.
  void give_back_buffers() {
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    holding_ = false;
    if (SSL_has_pending(ssl_) == 0) (void)SSL_free_buffers(ssl_);
  }

  // Moves ciphertext from below into the read queue; true when some came.
  bool pull() {
    bool got = false;
    uint8_t buf[kChunk];
    while (cipher_in_.size() < kCipherCap) {
      size_t n = sizeof buf;
      int rc = below()->read(buf, &n);
      if (rc != K_IO_OK || n == 0) {
        if (rc == K_IO_CLOSED) below_closed_ = true;
        break;
      }
      cipher_in_.append(buf, n);
      got = true;
    }
    return got;
  }

  // Moves what OpenSSL wrote down to the layer below.
  void flush_cipher() {
    while (!cipher_out_.empty()) {
      size_t n = cipher_out_.size();
      int rc = below()->write(cipher_out_.data(), &n);
      if (rc != K_IO_OK || n == 0) return;
      cipher_out_.consume(n);
    }
  }

  void fail(std::string text) {
    deadline_.reset();
    set_error(std::move(text));
    state_.store(K_IO_STATE_ERROR);
    raise(K_EVENT_ERROR);
  }

  K_tls_ctx_s* const ctx_;
  const bool server_;
  const std::string host_;
  std::string session_key_;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::atomic<int> state_{K_IO_STATE_NONE};
  int64_t started_ms_ = 0;
  std::atomic<int64_t> hs_ms_{-1};
  std::atomic<const char*> protocol_{""};
  std::atomic<const char*> cipher_{""};
  std::atomic<bool> reused_{false};
  bool below_closed_ = false;
  ByteQueue plain_out_;   // written before the handshake was done
  ByteQueue cipher_in_;   // read from below, not yet taken by OpenSSL
  ByteQueue cipher_out_;  // not yet taken by the layer below

  int64_t hs_timeout_ms_ = 0;
  std::unique_ptr<LaneTimer> deadline_;  // ends a handshake that takes longer than hs_timeout_ms_
  std::unique_ptr<LaneTimer> idle_;  // gives the record buffers back once the connection is quiet
  bool busy_ = false;                // read or written since the timer last looked
  bool holding_ = false;             // the record buffers stay between records
};

// A listener's TLS: every accepted connection gets a server layer over the same context.
class TlsTemplate : public Layer {
 public:
  explicit TlsTemplate(K_tls_ctx_s* ctx) : Layer("TLS"), ctx_(ctx) { ctx_->ref(); }
  ~TlsTemplate() override { ctx_->unref(); }
  LayerKind kind() const override { return LayerKind::kTemplate; }
  int read(void*, size_t*) override { return K_IO_INVALID; }
  int write(const void*, size_t*) override { return K_IO_INVALID; }
  std::unique_ptr<Layer> instantiate() const override {
    return std::make_unique<TlsLayer>(ctx_, true, std::string());
  }

 private:
  K_tls_ctx_s* const ctx_;
};

TlsLayer* tls_of(const K_io_t* io) {
  return static_cast<TlsLayer*>(find_layer(io, LayerKind::kTls));
}

int add(K_io_t* io, std::unique_ptr<Layer> l, char* errbuf, size_t errlen) {
  if (Status s = io->add_layer(std::move(l), nullptr); !s.ok()) {
    k::copy_text("TLS: " + s.message(), errbuf, errlen);
    return K_TLS_ERR;
  }
  return K_TLS_OK;
}

}  // namespace
}  // namespace k::net

using namespace k::net;

extern "C" {

K_EXPORT int K_io_tls_client_add(K_io_t* io, K_tls_ctx_t* ctx, const char* host, char* errbuf,
                                 size_t errlen) noexcept {
  if (!io || !ctx || ctx->server() || io->transport()->is_listener() || !io->owns_thread()) {
    k::copy_text("TLS client: needs a connection and a client context", errbuf, errlen);
    return K_TLS_ERR_INVALID;
  }
  return add(io, std::make_unique<TlsLayer>(ctx, false, host ? host : ""), errbuf, errlen);
}

K_EXPORT int K_io_tls_server_add(K_io_t* io, K_tls_ctx_t* ctx, char* errbuf,
                                 size_t errlen) noexcept {
  if (!io || !ctx || !ctx->server() || !io->owns_thread()) {
    k::copy_text("TLS server: needs a connection and a server context", errbuf, errlen);
    return K_TLS_ERR_INVALID;
  }
  if (io->transport()->is_listener())
    return add(io, std::make_unique<TlsTemplate>(ctx), errbuf, errlen);
  return add(io, std::make_unique<TlsLayer>(ctx, true, std::string()), errbuf, errlen);
}

K_EXPORT int K_io_tls_handshake_timeout(K_io_t* io, int64_t ms) noexcept {
  TlsLayer* t = io && io->owns_thread() ? tls_of(io) : nullptr;
  if (!t || ms < 0) return K_TLS_ERR_INVALID;
  return t->set_handshake_timeout(ms) ? K_TLS_OK : K_TLS_ERR;
}

K_EXPORT int64_t K_io_tls_handshake_ms(const K_io_t* io) noexcept {
  TlsLayer* t = tls_of(io);
  return t ? t->handshake_ms() : -1;
}

K_EXPORT const char* K_io_tls_protocol(const K_io_t* io) noexcept {
  TlsLayer* t = tls_of(io);
  return t ? t->protocol() : "";
}

K_EXPORT const char* K_io_tls_cipher(const K_io_t* io) noexcept {
  TlsLayer* t = tls_of(io);
  return t ? t->cipher() : "";
}

K_EXPORT bool K_io_tls_session_reused(const K_io_t* io) noexcept {
  TlsLayer* t = tls_of(io);
  return t && t->reused();
}

}  // extern "C"
