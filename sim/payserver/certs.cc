/*
 * Makes three RSA key pairs, issues a CA, a server and a client certificate from them, and writes
 * the results as PEM files. The CA is built first because its key signs the other two; that key is
 * never written, so nothing more can be issued under this CA once the call returns. All
 * certificates exist in memory before the first file is opened, so a failure in OpenSSL leaves no
 * files, while a failed write may leave some behind. Smart pointers free the OpenSSL objects on
 * every early return.
 */
#include "certs.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace paysim {
namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)>;
using FilePtr = std::unique_ptr<FILE, decltype(&fclose)>;

constexpr int kKeyBits = 2048;
// Ten years of 365 days, 315,360,000 seconds, counted from the moment of generation.
constexpr long kValidSeconds = 10L * 365 * 86400;

// Reports the oldest error in OpenSSL's queue and empties the rest, so that a later message does
// not pick up a stale one.
std::string ssl_error(const char* what) {
  char buf[256];
  unsigned long e = ERR_get_error();
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + ": " + (e ? buf : "failed");
}

// The context gives OpenSSL the subject and issuer certificates, from which values such as "hash"
// and "keyid" are computed. X509_add_ext stores a copy, so the local extension is still freed
// here.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value), X509_EXTENSION_free);
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A CA must not repeat a serial number; 64 random bits avoid that without a counter. The value is
// written into the certificate's own serial field, so there is nothing to free.
bool random_serial(X509* cert) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_new(), BN_free);
  if (!bn || !BN_rand(bn.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY)) return false;
  return BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

// The value uses OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical.
struct Extension {
  int nid;
  const char* value;
};

// A certificate for `key` named `cn`, signed by `issuer_key` (itself when issuer is null).
X509Ptr make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                  const Extension* exts, size_t n) {
  X509Ptr cert(X509_new(), X509_free);
  // Versions count from zero, so 2 means X.509 v3, which extensions require. The start lies an
  // hour back so that a peer with a slightly slow clock accepts the certificate at once.
  if (!cert || !X509_set_version(cert.get(), 2) || !random_serial(cert.get()) ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds) ||
      !X509_set_pubkey(cert.get(), key))
    return X509Ptr(nullptr, X509_free);
  // This name belongs to the certificate: entries added to it take effect directly, and it must
  // not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("payserver-sim"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject must be filled in before it is
  // copied as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  if (!X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)))
    return X509Ptr(nullptr, X509_free);
  // Needs the public key already set, because the key identifier is a hash of it.
  for (size_t i = 0; i < n; ++i)
    if (!add_ext(cert.get(), signer, exts[i].nid, exts[i].value)) return X509Ptr(nullptr, X509_free);
  // Last, since the signature covers everything set above.
  if (!X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()))
    return X509Ptr(nullptr, X509_free);
  return cert;
}

bool write_cert(const std::string& path, X509* cert, std::string* err) {
  FilePtr f(fopen(path.c_str(), "w"), fclose);
  if (!f || PEM_write_X509(f.get(), cert) != 1) {
    *err = "cannot write " + path;
    return false;
  }
  return true;
}

bool write_key(const std::string& path, EVP_PKEY* key, std::string* err) {
  // Created with mode 0600 so that the key is never readable by others, not even briefly.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // On success the stream owns the descriptor, and fclose closes both.
  FILE* raw = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!raw) {
    // When fdopen fails the descriptor is still ours to close.
    if (fd >= 0) close(fd);
    *err = "cannot write " + path;
    return false;
  }
  FilePtr f(raw, fclose);
  // No cipher is given, so the key is stored unencrypted and loads without a passphrase.
  if (PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    *err = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace

// `dir` must already exist, as only caroots is created below it. `*out` is set only on success.
bool generate_cert_files(const std::string& dir, CertFiles* out, std::string* err) {
  // Drops errors left by earlier OpenSSL calls on this thread, which ssl_error would otherwise
  // report first.
  ERR_clear_error();
  PkeyPtr ca_key(EVP_RSA_gen(kKeyBits), EVP_PKEY_free);
  PkeyPtr srv_key(EVP_RSA_gen(kKeyBits), EVP_PKEY_free);
  PkeyPtr cli_key(EVP_RSA_gen(kKeyBits), EVP_PKEY_free);
  if (!ca_key || !srv_key || !cli_key) {
    *err = ssl_error("key generation");
    return false;
  }
  const Extension ca_exts[] = {{NID_basic_constraints, "critical,CA:TRUE"},
                               {NID_key_usage, "critical,keyCertSign,cRLSign"},
                               {NID_subject_key_identifier, "hash"}};
  X509Ptr ca = make_cert(ca_key.get(), "payserver-sim CA", nullptr, nullptr, ca_exts, 3);
  if (!ca) {
    *err = ssl_error("CA certificate");
    return false;
  }
  // Clients match the host they dialled against the alternative names, so the name and both
  // loopback addresses are listed.
  const Extension srv_exts[] = {{NID_basic_constraints, "critical,CA:FALSE"},
                                {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                                {NID_ext_key_usage, "serverAuth"},
                                {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
                                {NID_authority_key_identifier, "keyid"}};
  X509Ptr srv = make_cert(srv_key.get(), "localhost", ca.get(), ca_key.get(), srv_exts, 5);
  const Extension cli_exts[] = {{NID_basic_constraints, "critical,CA:FALSE"},
                                {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                                {NID_ext_key_usage, "clientAuth"},
                                {NID_authority_key_identifier, "keyid"}};
  X509Ptr cli = make_cert(cli_key.get(), "payserver-sim client", ca.get(), ca_key.get(), cli_exts, 4);
  if (!srv || !cli) {
    *err = ssl_error("certificate");
    return false;
  }
  // The CA sits alone in its directory, so that a client may trust that directory as a whole.
  std::string ca_dir = dir + "/caroots";
  // An existing directory is fine: a second run writes new files over the old ones.
  if (mkdir(ca_dir.c_str(), 0755) != 0 && errno != EEXIST) {
    *err = "cannot create " + ca_dir;
    return false;
  }
  CertFiles f{ca_dir + "/ca.pem", dir + "/server.pem", dir + "/server.key", dir + "/client.pem",
              dir + "/client.key"};
  // Stops at the first failure, whose writer has already filled in *err.
  if (!write_cert(f.ca_cert, ca.get(), err) || !write_cert(f.server_cert, srv.get(), err) ||
      !write_key(f.server_key, srv_key.get(), err) || !write_cert(f.client_cert, cli.get(), err) ||
      !write_key(f.client_key, cli_key.get(), err))
    return false;
  *out = f;
  return true;
}

}  // namespace paysim
