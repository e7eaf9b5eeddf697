/*
 * Builds the TLS contexts that connections share, and sets their certificates, trusted CAs,
 * protocol versions, ciphers and verification level. The C functions at the end check arguments,
 * do the OpenSSL work through the local helpers, and report failure as a code or null plus a text
 * in the caller's buffer. A context is counted by reference, and the last release frees its
 * SSL_CTX, saved sessions and hold on alternatives. During handshakes OpenSSL calls back into it:
 * a server may switch to an alternative's certificate by the name asked for, and a client files
 * new sessions under a key that the TLS layer attached to the SSL. One mutex guards the
 * alternatives and sessions, since connections may use them from several threads.
 */
#include "net/tls_ctx.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <memory>
#include <new>
#include <utility>

#include "kbase/ascii.hpp"
#include "kbase/status.h"

namespace k::net {

// Drains the thread's OpenSSL error queue, oldest first, into one line: with two errors queued,
// "TLS read" becomes "TLS read: first; second". With none queued the text comes back unchanged.
std::string ssl_errors(std::string_view what) {
  std::string m(what);
  bool first = true;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(e);
    m += first ? ": " : "; ";
    // OpenSSL has no reason text for some codes; the formatted code in `buf` stands in for it.
    m += reason ? reason : buf;
    first = false;
  }
  return m;
}

// The function-local static makes the slot once per process, even with threads racing here, so the
// layer that sets the key and the callback that reads it agree on the index.
int ssl_session_key_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace k::net

namespace {

using k::net::ssl_errors;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Returns the code it is given, so a caller can write the message and return in one statement.
int fail(const std::string& text, char* errbuf, size_t errlen, int code = K_TLS_ERR) {
  k::copy_text(text, errbuf, errlen);
  return code;
}

// OpenSSL calls this for each new client session, and under TLS 1.3 that is after the handshake,
// possibly several times. The return value settles ownership: 0 leaves the reference with OpenSSL,
// 1 means save_session has kept it.
int new_session_cb(SSL* ssl, SSL_SESSION* sess) {
  auto* key =
      static_cast<const std::string*>(SSL_get_ex_data(ssl, k::net::ssl_session_key_index()));
  auto* ctx = static_cast<K_tls_ctx_s*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (!key || key->empty() || !ctx) return 0;
  ctx->save_session(*key, sess);
  return 1;  // the reference is ours now
}

// Every path returns OK, so a client that sends no name, or one that no alternative carries, goes
// on with this context's own certificate instead of being refused.
int servername_cb(SSL* ssl, int*, void* arg) {
  auto* ctx = static_cast<K_tls_ctx_s*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (!name || !*name) return SSL_TLSEXT_ERR_OK;
  if (K_tls_ctx_s* alt = ctx->alternative_for(name)) SSL_set_SSL_CTX(ssl, alt->ssl_ctx());
  return SSL_TLSEXT_ERR_OK;
}

// Certificate (with its chain) and key from PEM texts.
bool use_pem(SSL_CTX* ctx, const char* cert_pem, const char* key_pem, std::string* err) {
  // Errors left by earlier calls on this thread would otherwise show up in this call's message.
  ERR_clear_error();
  BioPtr cb(BIO_new_mem_buf(cert_pem, -1), BIO_free);
  // The first certificate in the text must be the leaf; whatever follows is taken as its chain.
  // The -1 has OpenSSL measure the text up to its terminating NUL.
  X509Ptr leaf(cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    *err = ssl_errors("cannot read the certificate");
    return false;
  }
  // Installing the leaf made it the current certificate, whose chain is cleared here. Without
  // this, replacing a certificate would append the new intermediates to the old ones.
  SSL_CTX_clear_chain_certs(ctx);
  while (X509* extra = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) {
    // On success the context owns `extra`, so it is freed here only when the call fails.
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      *err = ssl_errors("cannot use the certificate chain");
      return false;
    }
  }
  ERR_clear_error();  // the end of the PEM text reads as an error
  BioPtr kb(BIO_new_mem_buf(key_pem, -1), BIO_free);
  PkeyPtr key(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr,
              EVP_PKEY_free);
  if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    *err = ssl_errors("cannot read the key");
    return false;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    *err = ssl_errors("the key does not belong to the certificate");
    return false;
  }
  return true;
}

// The certificate file holds the leaf first, then its intermediates. It is loaded before the key
// so that the final check has both halves of the pair to compare.
bool use_files(SSL_CTX* ctx, const char* cert_file, const char* key_file, std::string* err) {
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file) != 1) {
    *err = ssl_errors(std::string("cannot load certificate '") + cert_file + "'");
    return false;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file, SSL_FILETYPE_PEM) != 1) {
    *err = ssl_errors(std::string("cannot load key '") + key_file + "'");
    return false;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    *err = ssl_errors(std::string("key '") + key_file + "' does not belong to certificate '" +
                      cert_file + "'");
    return false;
  }
  return true;
}

// Trusts the certificates of one PEM file; a server also names them to clients as the CAs it
// accepts. Returns how many it found (files without any are skipped).
size_t trust_file(K_tls_ctx_s* ctx, const std::string& path) {
  BioPtr b(BIO_new_file(path.c_str(), "r"), BIO_free);
  if (!b) {
    // A file that cannot be opened counts as one without certificates, and its error must not leak
    // into a later message.
    ERR_clear_error();
    return 0;
  }
  size_t n = 0;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx->ssl_ctx());
  while (X509* x = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)) {
    // The store takes its own reference and the client CA list copies the name, so the one from
    // the PEM reader is released on each round.
    X509Ptr owned(x, X509_free);
    if (X509_STORE_add_cert(store, x) == 1) ++n;
    if (ctx->server()) SSL_CTX_add_client_CA(ctx->ssl_ctx(), x);
  }
  // The loop ends on a read error even at a normal end of file, so the queue is emptied.
  ERR_clear_error();
  return n;
}

// Having CAs makes a server insist on a client certificate; with the peer flag alone, a client
// that sends none would still get in. Client contexts are left as they are, because the TLS layer
// sets their verification per connection from the verify level.
void require_client_cert(K_tls_ctx_s* ctx) {
  if (ctx->server()) {
    SSL_CTX_set_verify(ctx->ssl_ctx(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
}

// What a server offers over TLS 1.2 until told otherwise: ECDHE key exchange (forward secrecy)
// with AEAD ciphers only; no static RSA, no CBC. TLS 1.3's suites are all of that kind already.
constexpr const char* kServerCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The result carries one reference, which belongs to the caller. On null the reason is already in
// `errbuf`, so callers add no message of their own.
K_tls_ctx_t* make_ctx(bool server, char* errbuf, size_t errlen) {
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!raw) {
    fail(ssl_errors("cannot make a TLS context"), errbuf, errlen);
    return nullptr;
  }
  auto* ctx = new (std::nothrow) K_tls_ctx_s(raw, server);
  if (!ctx) {
    // No K_tls_ctx_s owns `raw` yet, so it is freed directly; after this point unref() frees both.
    SSL_CTX_free(raw);
    fail("out of memory", errbuf, errlen);
    return nullptr;
  }
  // The way back from an SSL to its K_tls_ctx_s, which new_session_cb needs. It is a plain pointer
  // and holds no reference.
  SSL_CTX_set_app_data(raw, ctx);
  if (server) {
    static const unsigned char kSid[] = "k-net";
    // OpenSSL refuses to resume sessions on a server that verifies clients unless an id context is
    // set. The size leaves out the terminating NUL, giving 5 bytes.
    SSL_CTX_set_session_id_context(raw, kSid, sizeof kSid - 1);
    SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_set_cipher_list(raw, kServerCiphers) != 1) {
      fail(ssl_errors("cannot set the TLS ciphers"), errbuf, errlen);
      ctx->unref();
      return nullptr;
    }
    SSL_CTX_set_tlsext_servername_callback(raw, servername_cb);
    SSL_CTX_set_tlsext_servername_arg(raw, ctx);
  } else {
    // Sessions are kept only in the context's own map, by host and port; OpenSSL's internal cache
    // would hold them a second time. The callback still runs with the internal store off.
    SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(raw, new_session_cb);
  }
  return ctx;
}

}  // namespace

K_tls_ctx_s::K_tls_ctx_s(SSL_CTX* ctx, bool server) : ctx_(ctx), server_(server) {}

// Private, so reached only through unref(). Freeing the SSL_CTX drops one reference; an SSL made
// from it holds its own.
K_tls_ctx_s::~K_tls_ctx_s() {
  for (K_tls_ctx_s* a : alts_) a->unref();
  for (auto& [key, s] : sessions_) SSL_SESSION_free(s);
  SSL_CTX_free(ctx_);
}

void K_tls_ctx_s::add_alternative(K_tls_ctx_s* alt) {
  alt->ref();
  std::lock_guard<std::mutex> lk(mu_);
  alts_.push_back(alt);
}

K_tls_ctx_s* K_tls_ctx_s::alternative_for(const char* name) {
  std::lock_guard<std::mutex> lk(mu_);
  for (K_tls_ctx_s* a : alts_) {
    X509* cert = SSL_CTX_get0_certificate(a->ctx_);
    if (cert &&
        X509_check_host(cert, name, 0, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1) {
      return a;
    }
  }
  return nullptr;
}

SSL_SESSION* K_tls_ctx_s::find_session(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return nullptr;
  // Taken under the lock: otherwise save_session on another thread could free the session before
  // the caller had its reference.
  SSL_SESSION_up_ref(it->second);
  return it->second;
}

void K_tls_ctx_s::save_session(const std::string& key, SSL_SESSION* s) {
  std::lock_guard<std::mutex> lk(mu_);
  // A new key starts with a null slot. One session is kept per key, so a newer one replaces and
  // frees the older.
  SSL_SESSION*& slot = sessions_[key];
  if (slot) SSL_SESSION_free(slot);
  slot = s;
}

extern "C" {

// Without `default_trust` the store starts empty, and CAs have to come from K_tls_ctx_set_ca_file
// or K_tls_ctx_set_ca_dir before a verifying handshake can succeed.
K_EXPORT K_tls_ctx_t* K_tls_ctx_client_create(bool default_trust, char* errbuf,
                                              size_t errlen) noexcept {
  K_tls_ctx_t* ctx = make_ctx(false, errbuf, errlen);
  if (ctx && default_trust && SSL_CTX_set_default_verify_paths(ctx->ssl_ctx()) != 1) {
    fail(ssl_errors("cannot load the default trust store"), errbuf, errlen);
    ctx->unref();
    return nullptr;
  }
  return ctx;
}

K_EXPORT K_tls_ctx_t* K_tls_ctx_server_create(const char* cert_file, const char* key_file,
                                              char* errbuf, size_t errlen) noexcept {
  if (!cert_file || !*cert_file || !key_file || !*key_file) {
    fail("TLS server: certificate and key files are needed", errbuf, errlen);
    return nullptr;
  }
  K_tls_ctx_t* ctx = make_ctx(true, errbuf, errlen);
  std::string err;
  // When `ctx` is null, make_ctx has already written the reason, so this step is skipped and null
  // is returned.
  if (ctx && !use_files(ctx->ssl_ctx(), cert_file, key_file, &err)) {
    fail(err, errbuf, errlen);
    ctx->unref();
    return nullptr;
  }
  return ctx;
}

// Takes the PEM texts themselves rather than file paths; otherwise it works as
// K_tls_ctx_server_create does.
K_EXPORT K_tls_ctx_t* K_tls_ctx_server_create_pem(const char* cert_pem, const char* key_pem,
                                                  char* errbuf, size_t errlen) noexcept {
  if (!cert_pem || !key_pem) {
    fail("TLS server: certificate and key are needed", errbuf, errlen);
    return nullptr;
  }
  K_tls_ctx_t* ctx = make_ctx(true, errbuf, errlen);
  std::string err;
  if (ctx && !use_pem(ctx->ssl_ctx(), cert_pem, key_pem, &err)) {
    fail(err, errbuf, errlen);
    ctx->unref();
    return nullptr;
  }
  return ctx;
}

K_EXPORT K_tls_ctx_t* K_tls_ctx_ref(K_tls_ctx_t* ctx) noexcept {
  if (ctx) ctx->ref();
  return ctx;
}

// Gives up one reference. TLS layers and contexts that list this one as an alternative hold their
// own, so the object may outlive this call.
K_EXPORT void K_tls_ctx_destroy(K_tls_ctx_t* ctx) noexcept {
  if (ctx) ctx->unref();
}

K_EXPORT bool K_tls_ctx_is_server(const K_tls_ctx_t* ctx) noexcept { return ctx && ctx->server(); }

// Client contexts are accepted too; the certificate is then what they present when a server asks
// for one.
K_EXPORT int K_tls_ctx_use_cert(K_tls_ctx_t* ctx, const char* cert_file, const char* key_file,
                                char* errbuf, size_t errlen) noexcept {
  if (!ctx || !cert_file || !key_file)
    return fail("invalid argument", errbuf, errlen, K_TLS_ERR_INVALID);
  std::string err;
  return use_files(ctx->ssl_ctx(), cert_file, key_file, &err) ? K_TLS_OK
                                                              : fail(err, errbuf, errlen);
}

K_EXPORT int K_tls_ctx_use_cert_pem(K_tls_ctx_t* ctx, const char* cert_pem, const char* key_pem,
                                    char* errbuf, size_t errlen) noexcept {
  if (!ctx || !cert_pem || !key_pem)
    return fail("invalid argument", errbuf, errlen, K_TLS_ERR_INVALID);
  std::string err;
  return use_pem(ctx->ssl_ctx(), cert_pem, key_pem, &err) ? K_TLS_OK : fail(err, errbuf, errlen);
}

K_EXPORT int K_tls_ctx_set_ca_dir(K_tls_ctx_t* ctx, const char* dir, char* errbuf,
                                  size_t errlen) noexcept {
  if (!ctx || !dir || !*dir) return fail("invalid argument", errbuf, errlen, K_TLS_ERR_INVALID);
  DIR* d = opendir(dir);
  if (!d)
    return fail(k::errno_status(std::string("CA directory '") + dir + "'", errno).message(), errbuf,
                errlen);
  size_t n = 0;
  while (dirent* e = readdir(d)) {
    std::string path = std::string(dir) + "/" + e->d_name;
    struct stat st;
    // The dot test drops "." and ".." along with hidden files. stat follows symbolic links, so a
    // link to a certificate file counts, while subdirectories are not entered.
    if (e->d_name[0] == '.' || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    n += trust_file(ctx, path);
  }
  closedir(d);
  // Checked before client certificates are demanded, so a server does not start requiring them
  // with no CA found here to check them against.
  if (n == 0)
    return fail(std::string("no certificates in CA directory '") + dir + "'", errbuf, errlen);
  require_client_cert(ctx);
  return K_TLS_OK;
}

K_EXPORT int K_tls_ctx_set_ca_file(K_tls_ctx_t* ctx, const char* file, char* errbuf,
                                   size_t errlen) noexcept {
  if (!ctx || !file || !*file) return fail("invalid argument", errbuf, errlen, K_TLS_ERR_INVALID);
  if (trust_file(ctx, file) == 0) {
    return fail(std::string("no certificates in CA file '") + file + "'", errbuf, errlen);
  }
  require_client_cert(ctx);
  return K_TLS_OK;
}

// OpenSSL takes a version range, so the set becomes its lowest and highest member plus "no"
// options for the gaps. For TLS 1.0 and 1.3 the range is 1.0 to 1.3, with 1.1 and 1.2 switched off
// as holes.
K_EXPORT int K_tls_ctx_set_protocols(K_tls_ctx_t* ctx, int set, char* errbuf,
                                     size_t errlen) noexcept {
  if (!ctx || set < 1 || set > K_TLS_PROTOCOLS_ALL) {
    return fail("TLS protocols: the set must name at least one protocol", errbuf, errlen,
                K_TLS_ERR_INVALID);
  }
  // Rows must stay in ascending version order: the loop below takes the first match as the lowest
  // and the last match as the highest.
  static const struct {
    int bit;
    int version;
    uint64_t no_option;
  } kVersions[] = {{K_TLS_TLSV1, TLS1_VERSION, SSL_OP_NO_TLSv1},
                   {K_TLS_TLSV1_1, TLS1_1_VERSION, SSL_OP_NO_TLSv1_1},
                   {K_TLS_TLSV1_2, TLS1_2_VERSION, SSL_OP_NO_TLSv1_2},
                   {K_TLS_TLSV1_3, TLS1_3_VERSION, SSL_OP_NO_TLSv1_3}};
  int lo = 0, hi = 0;
  uint64_t holes = 0, all = 0;
  for (const auto& v : kVersions) {
    all |= v.no_option;
    if (set & v.bit) {
      if (!lo) lo = v.version;
      hi = v.version;
    }
  }
  // Versions between the lowest and highest that the set leaves out.
  for (const auto& v : kVersions) {
    if (!(set & v.bit) && v.version > lo && v.version < hi) holes |= v.no_option;
  }
  SSL_CTX* c = ctx->ssl_ctx();
  ERR_clear_error();
  // Drops the holes of an earlier call, which would otherwise keep a version off although the new
  // set names it.
  SSL_CTX_clear_options(c, all);
  if (SSL_CTX_set_min_proto_version(c, lo) != 1 || SSL_CTX_set_max_proto_version(c, hi) != 1) {
    return fail(ssl_errors("TLS protocols"), errbuf, errlen);
  }
  if (holes) SSL_CTX_set_options(c, holes);
  return K_TLS_OK;
}

// Words are split at spaces, tabs and commas, and case is ignored, so "tlsv1.2, TLSv1.3" gives
// both bits; repeats do no harm. A text without words succeeds with an empty set, which
// K_tls_ctx_set_protocols then refuses. On an unknown word `*set` stays 0.
K_EXPORT int K_tls_protocols_parse(const char* words, int* set, char* errbuf,
                                   size_t errlen) noexcept {
  if (set) *set = 0;
  if (!words || !set) return fail("invalid argument", errbuf, errlen, K_TLS_ERR_INVALID);
  static const struct {
    const char* word;
    int bit;
  } kWords[] = {{"tlsv1", K_TLS_TLSV1},
                {"tlsv1.1", K_TLS_TLSV1_1},
                {"tlsv1.2", K_TLS_TLSV1_2},
                {"tlsv1.3", K_TLS_TLSV1_3}};
  int bits = 0;
  std::string_view rest(words);
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \t,");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \t,");
    std::string_view w = rest.substr(0, end);
    // For the last word `end` is npos, which substr accepts as "to the end" but remove_prefix does
    // not.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    int bit = 0;
    for (const auto& known : kWords) {
      if (k::iequals(w, known.word)) bit = known.bit;
    }
    if (!bit) {
      return fail("unknown TLS protocol '" + std::string(w) + "'", errbuf, errlen,
                  K_TLS_ERR_UNKNOWN);
    }
    bits |= bit;
  }
  *set = bits;
  return K_TLS_OK;
}

// One list serves two OpenSSL settings: names starting with "TLS_" go to the TLS 1.3 suites, the
// rest to the list for older versions. "ECDHE-RSA-AES128-GCM-SHA256, TLS_AES_128_GCM_SHA256"
// therefore puts one name in each. A group that the list does not mention keeps its current
// setting.
K_EXPORT int K_tls_ctx_set_ciphers(K_tls_ctx_t* ctx, const char* list, char* errbuf,
                                   size_t errlen) noexcept {
  if (!ctx || !list) return fail("invalid argument", errbuf, errlen, K_TLS_ERR_INVALID);
  std::string old_suites, tls13;
  std::string_view rest(list);
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" :,");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" :,");
    std::string_view w = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    std::string& to = w.substr(0, 4) == "TLS_" ? tls13 : old_suites;
    if (!to.empty()) to += ':';
    to += w;
  }
  if (old_suites.empty() && tls13.empty()) {
    return fail("TLS ciphers: the list is empty", errbuf, errlen, K_TLS_ERR_INVALID);
  }
  ERR_clear_error();
  if (!old_suites.empty() && SSL_CTX_set_cipher_list(ctx->ssl_ctx(), old_suites.c_str()) != 1) {
    return fail(ssl_errors("TLS ciphers '" + old_suites + "'"), errbuf, errlen);
  }
  if (!tls13.empty() && SSL_CTX_set_ciphersuites(ctx->ssl_ctx(), tls13.c_str()) != 1) {
    return fail(ssl_errors("TLS 1.3 cipher suites '" + tls13 + "'"), errbuf, errlen);
  }
  return K_TLS_OK;
}

// Client layers read the level when their handshake begins, so a change affects later handshakes
// and not those already started.
K_EXPORT int K_tls_ctx_set_verify(K_tls_ctx_t* ctx, int level) noexcept {
  if (!ctx || level < K_TLS_VERIFY_NONE || level > K_TLS_VERIFY_FULL) return K_TLS_ERR_INVALID;
  ctx->set_verify(level);
  return K_TLS_OK;
}

K_EXPORT int K_tls_ctx_verify(const K_tls_ctx_t* ctx) noexcept {
  return ctx ? ctx->verify() : K_TLS_VERIFY_FULL;
}

// For an unknown or null word the level is still set, to full, so a caller that ignores the result
// ends up with the strictest check. `level` may be null to test a word only.
K_EXPORT int K_tls_verify_parse(const char* word, int* level) noexcept {
  static const struct {
    const char* word;
    int level;
  } kLevels[] = {{"none", K_TLS_VERIFY_NONE},
                 {"validate", K_TLS_VERIFY_VALIDATE},
                 {"fuzzy", K_TLS_VERIFY_FUZZY},
                 {"full", K_TLS_VERIFY_FULL}};
  int found = K_TLS_VERIFY_FULL;
  int rc = K_TLS_ERR_UNKNOWN;
  for (const auto& l : kLevels) {
    if (word && k::iequals(word, l.word)) {
      found = l.level;
      rc = K_TLS_OK;
    }
  }
  if (level) *level = found;
  return rc;
}

K_EXPORT int K_tls_ctx_add_alternative(K_tls_ctx_t* ctx, K_tls_ctx_t* alt, char* errbuf,
                                       size_t errlen) noexcept {
  // A context listed as its own alternative would hold a reference to itself and never be freed.
  if (!ctx || !alt || ctx == alt || !ctx->server() || !alt->server()) {
    return fail("TLS alternative: two different server contexts are needed", errbuf, errlen,
                K_TLS_ERR_INVALID);
  }
  // Alternatives are chosen by the names in their certificate, so one without a certificate could
  // never match.
  if (!SSL_CTX_get0_certificate(alt->ssl_ctx())) {
    return fail("TLS alternative: the context has no certificate", errbuf, errlen,
                K_TLS_ERR_INVALID);
  }
  ctx->add_alternative(alt);
  return K_TLS_OK;
}

}  // extern "C"
