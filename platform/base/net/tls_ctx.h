#pragma once
// The context behind K_tls_ctx_t: an SSL_CTX with what our TLS layer adds to it (verification
// level, name-based alternatives, the client's saved sessions).

#include <openssl/ssl.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kbase/tls.h"

struct K_tls_ctx_s {
 public:
  K_tls_ctx_s(SSL_CTX* ctx, bool server);
  K_tls_ctx_s(const K_tls_ctx_s&) = delete;
  K_tls_ctx_s& operator=(const K_tls_ctx_s&) = delete;

  void ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  SSL_CTX* ssl_ctx() const { return ctx_; }
  bool server() const { return server_; }
  int verify() const { return verify_.load(); }
  void set_verify(int level) { verify_.store(level); }

  void add_alternative(K_tls_ctx_s* alt);  // takes a reference
  // The alternative whose certificate carries `name`, or null.
  K_tls_ctx_s* alternative_for(const char* name);

  // A client's session for `key` (host and port), with a reference for the caller, or null.
  SSL_SESSION* find_session(const std::string& key);
  void save_session(const std::string& key, SSL_SESSION* s);  // takes the reference

 private:
  ~K_tls_ctx_s();

  std::atomic<int> refs_{1};
  SSL_CTX* const ctx_;
  const bool server_;
  std::atomic<int> verify_{K_TLS_VERIFY_FULL};
  std::mutex mu_;
  std::vector<K_tls_ctx_s*> alts_;                // guarded by mu_
  std::map<std::string, SSL_SESSION*> sessions_;  // guarded by mu_
};

namespace k::net {

// `what` and the texts of the OpenSSL errors queued on this thread (which are cleared).
std::string ssl_errors(std::string_view what);
// The SSL ex_data slot holding a client's session key (a const std::string* that lives as
// long as the SSL), under which the new-session callback saves its sessions.
int ssl_session_key_index();

}  // namespace k::net
