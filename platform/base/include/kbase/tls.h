#pragma once
// TLS: contexts (K_tls_ctx_t) for clients and servers, the TLS layer of a connection, and a
// self-signed certificate generator.
//
// A context is set up once, then shared by any number of connections on any threads; it is
// reference counted: every connection and listener using it keeps its own reference, so the
// creator may drop its own (K_tls_ctx_destroy) whenever it is done with it. Set it up before
// the first connection uses it.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kbase/export.h"
#include "kbase/io.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct K_tls_ctx_s K_tls_ctx_t;

// Results of the calls below that answer an int.
enum K_tls_result_e {
  K_TLS_OK = 0,
  K_TLS_ERR = 1,           // the TLS library refused; text in errbuf
  K_TLS_ERR_INVALID = 2,   // a bad argument, or a call for the other kind of context
  K_TLS_ERR_UNKNOWN = 3,   // a word that is not known
  K_TLS_ERR_GENERATE = 4,  // making the key or the certificate failed
  K_TLS_ERR_WRITE_CERT = 5,
  K_TLS_ERR_WRITE_KEY = 6,
};

// How a client checks the server's certificate.
enum K_tls_verify_e {
  K_TLS_VERIFY_NONE = 0,      // no check
  K_TLS_VERIFY_VALIDATE = 1,  // the chain of trust only
  K_TLS_VERIFY_FUZZY = 2,     // the chain, and the host name, wildcards allowed to span labels
  K_TLS_VERIFY_FULL = 3,      // the chain, and the host name exactly, no partial wildcards
};

// Protocol sets: a bit per protocol version.
enum K_tls_protocol_e {
  K_TLS_TLSV1 = 1,
  K_TLS_TLSV1_1 = 2,
  K_TLS_TLSV1_2 = 4,
  K_TLS_TLSV1_3 = 8,
  K_TLS_PROTOCOLS_ALL = 15,
};

// A client context: full verification, the library's default protocols and ciphers; with
// `default_trust` it trusts the system's certificate store. NULL on failure.
K_EXPORT K_tls_ctx_t* K_tls_ctx_client_create(bool default_trust, char* errbuf,
                                              size_t errlen) K_NOEXCEPT;
// A server context with the certificate (chain) and key of two PEM files, or of two PEM texts.
// It offers TLS 1.2 suites with ECDHE key exchange and AEAD ciphers only (ECDHE-ECDSA and
// ECDHE-RSA with AES-GCM or ChaCha20-Poly1305) until K_tls_ctx_set_ciphers names others; TLS
// 1.3's suites stay the library's.
K_EXPORT K_tls_ctx_t* K_tls_ctx_server_create(const char* cert_file, const char* key_file,
                                              char* errbuf, size_t errlen) K_NOEXCEPT;
K_EXPORT K_tls_ctx_t* K_tls_ctx_server_create_pem(const char* cert_pem, const char* key_pem,
                                                  char* errbuf, size_t errlen) K_NOEXCEPT;
// Another reference to `ctx` (returned); K_tls_ctx_destroy drops one and frees the context
// with the last. NULL does nothing.
K_EXPORT K_tls_ctx_t* K_tls_ctx_ref(K_tls_ctx_t* ctx) K_NOEXCEPT;
K_EXPORT void K_tls_ctx_destroy(K_tls_ctx_t* ctx) K_NOEXCEPT;
K_EXPORT bool K_tls_ctx_is_server(const K_tls_ctx_t* ctx) K_NOEXCEPT;

// A client's own certificate and key (for servers that ask for one), from files or PEM texts.
K_EXPORT int K_tls_ctx_use_cert(K_tls_ctx_t* ctx, const char* cert_file, const char* key_file,
                                char* errbuf, size_t errlen) K_NOEXCEPT;
K_EXPORT int K_tls_ctx_use_cert_pem(K_tls_ctx_t* ctx, const char* cert_pem, const char* key_pem,
                                    char* errbuf, size_t errlen) K_NOEXCEPT;
// Trusts every certificate in the PEM files of directory `dir`, or in one PEM file. On a
// client these anchor the server's chain; on a server they anchor client certificates, and a
// server with trusted certificates asks every client for one and refuses clients without.
K_EXPORT int K_tls_ctx_set_ca_dir(K_tls_ctx_t* ctx, const char* dir, char* errbuf,
                                  size_t errlen) K_NOEXCEPT;
K_EXPORT int K_tls_ctx_set_ca_file(K_tls_ctx_t* ctx, const char* file, char* errbuf,
                                   size_t errlen) K_NOEXCEPT;
// Allows exactly the protocols of `set` (1-15, K_tls_protocol_e bits).
K_EXPORT int K_tls_ctx_set_protocols(K_tls_ctx_t* ctx, int set, char* errbuf,
                                     size_t errlen) K_NOEXCEPT;
// The set named by `words`, separated by blanks or commas: "tlsv1", "tlsv1.1", "tlsv1.2",
// "tlsv1.3" (letter case ignored). K_TLS_ERR_UNKNOWN at a word that is none of these (named in
// errbuf; *set is then 0); an empty text is the empty set 0.
K_EXPORT int K_tls_protocols_parse(const char* words, int* set, char* errbuf,
                                   size_t errlen) K_NOEXCEPT;
// An OpenSSL cipher list; names beginning with "TLS_" are TLS 1.3 suites, the rest apply to
// the older protocols.
K_EXPORT int K_tls_ctx_set_ciphers(K_tls_ctx_t* ctx, const char* list, char* errbuf,
                                   size_t errlen) K_NOEXCEPT;
// The verification level (K_tls_verify_e) of a client context, for connections made after.
K_EXPORT int K_tls_ctx_set_verify(K_tls_ctx_t* ctx, int level) K_NOEXCEPT;
K_EXPORT int K_tls_ctx_verify(const K_tls_ctx_t* ctx) K_NOEXCEPT;
// The level named by `word`: "none", "validate", "fuzzy" or "full" (letter case ignored).
// Any other word, NULL included, gives K_TLS_VERIFY_FULL and answers K_TLS_ERR_UNKNOWN, so
// that the caller can warn: an unknown word never turns checking off.
K_EXPORT int K_tls_verify_parse(const char* word, int* level) K_NOEXCEPT;
// Adds server context `alt` (its own certificate and key) as a name-based alternative of
// server context `ctx`: a client asking (SNI) for a name that `alt`'s certificate carries gets
// `alt`'s certificate. `ctx` keeps a reference to `alt`.
K_EXPORT int K_tls_ctx_add_alternative(K_tls_ctx_t* ctx, K_tls_ctx_t* alt, char* errbuf,
                                       size_t errlen) K_NOEXCEPT;

// ---- The TLS layer of a connection ----------------------------------------------------------

// Adds a TLS client layer over client context `ctx` on `io`. `host` is the name sent (SNI) and
// checked against the certificate; NULL takes the TCP client's host. The connection reports
// K_EVENT_CONNECTED once the handshake is done; a failed handshake or verification ends it with
// K_EVENT_ERROR and the layer in K_IO_STATE_ERROR. The layer is named "TLS".
K_EXPORT int K_io_tls_client_add(K_io_t* io, K_tls_ctx_t* ctx, const char* host, char* errbuf,
                                 size_t errlen) K_NOEXCEPT;
// Adds a TLS server layer over server context `ctx`; on a listener, every accepted connection
// gets one.
K_EXPORT int K_io_tls_server_add(K_io_t* io, K_tls_ctx_t* ctx, char* errbuf,
                                 size_t errlen) K_NOEXCEPT;
// Bounds the handshake of the TLS layer of connection `io` to `ms` from its start (0: no bound,
// the default): one not completed by then fails as a handshake does, K_EVENT_ERROR with the
// layer in K_IO_STATE_ERROR and "TLS handshake not completed within <ms> ms" as its error.
// Call on the connection's lane or before it is on a loop; a handshake under way is bounded
// from the call. K_TLS_ERR_INVALID without a TLS layer or for ms < 0.
K_EXPORT int K_io_tls_handshake_timeout(K_io_t* io, int64_t ms) K_NOEXCEPT;
// After the handshake: how long it took (ms on the loop's clock), the protocol and cipher names
// (constant texts; "" before), and whether a session was resumed. -1, "" and false without a
// TLS layer.
K_EXPORT int64_t K_io_tls_handshake_ms(const K_io_t* io) K_NOEXCEPT;
K_EXPORT const char* K_io_tls_protocol(const K_io_t* io) K_NOEXCEPT;
K_EXPORT const char* K_io_tls_cipher(const K_io_t* io) K_NOEXCEPT;
K_EXPORT bool K_io_tls_session_reused(const K_io_t* io) K_NOEXCEPT;

// ---- Self-signed certificates ----------------------------------------------------------------

typedef struct K_tls_selfsigned_s {
  const char* common_name;       // subject CN
  const char* organisation;      // subject O; NULL or "" leaves it out
  const char* const* dns_names;  // subject alternative names
  size_t dns_count;
  const char* const* ip_addrs;  // IPv4 or IPv6 texts
  size_t ip_count;
  int64_t valid_seconds;  // from now
} K_tls_selfsigned_t;

// An RSA 2048 key and a certificate for it signed by itself, as PEM texts (malloc'ed; the
// caller frees both). K_TLS_OK, K_TLS_ERR_INVALID or K_TLS_ERR_GENERATE.
K_EXPORT int K_tls_selfsigned_pem(const K_tls_selfsigned_t* opts, char** cert_pem, char** key_pem,
                                  char* errbuf, size_t errlen) K_NOEXCEPT;
// The same written to two files: the certificate (mode 0644), then the key (mode 0600). On
// K_TLS_ERR_WRITE_KEY the certificate just written is removed again.
K_EXPORT int K_tls_selfsigned_write(const K_tls_selfsigned_t* opts, const char* cert_file,
                                    const char* key_file, char* errbuf, size_t errlen) K_NOEXCEPT;

#ifdef __cplusplus
}
#endif
