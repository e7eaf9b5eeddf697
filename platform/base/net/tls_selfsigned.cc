// Self-signed certificates: an RSA key and a certificate for it, signed by itself.

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kbase/fs.h"
#include "kbase/status.h"
#include "kbase/tls.h"
#include "net/tls_ctx.h"

namespace {

using k::net::ssl_errors;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)>;

constexpr int kKeyBits = 2048;

// The value is in OpenSSL's configuration syntax, so a leading "critical," in it marks the
// extension critical. X509_add_ext stores a copy, appended at the end because of the -1, which is
// why e is freed whether or not the call succeeds.
bool add_ext(X509* x, X509V3_CTX* v3, int nid, const char* value) {
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, v3, nid, value);
  if (!e) return false;
  int ok = X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
  return ok == 1;
}

// Gathers all names into a single subjectAltName extension. A bad IP address is the one failure
// that sets *err; the others leave it empty, and generate fills in a general message.
bool add_names(X509* x, const K_tls_selfsigned_t& o, std::string* err) {
  NamesPtr names(GENERAL_NAMES_new(), GENERAL_NAMES_free);
  if (!names) return false;
  for (size_t i = 0; i < o.dns_count; ++i) {
    const char* dns = o.dns_names[i];
    // Empty or null DNS entries are skipped, while a null or unparsable IP entry below fails the
    // whole call.
    if (!dns || !*dns) continue;
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    // The name's bytes are copied into s. Both free functions accept null, so this branch serves
    // whichever of the steps failed.
    if (!g || !s || ASN1_STRING_set(s, dns, static_cast<int>(std::strlen(dns))) != 1) {
      GENERAL_NAME_free(g);
      ASN1_IA5STRING_free(s);
      return false;
    }
    // From here g owns s, so s must no longer be freed on its own.
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(names.get(), g);
  }
  for (size_t i = 0; i < o.ip_count; ++i) {
    const char* ip = o.ip_addrs[i];
    ASN1_OCTET_STRING* a = ip ? a2i_IPADDRESS(ip) : nullptr;
    if (!a) {
      *err = std::string("self-signed certificate: bad IP address '") + (ip ? ip : "") + "'";
      return false;
    }
    GENERAL_NAME* g = GENERAL_NAME_new();
    if (!g) {
      ASN1_OCTET_STRING_free(a);
      return false;
    }
    GENERAL_NAME_set0_value(g, GEN_IPADD, a);
    sk_GENERAL_NAME_push(names.get(), g);
  }
  // With no usable names the extension is left out altogether, and that counts as success.
  if (sk_GENERAL_NAME_num(names.get()) == 0) return true;
  // The list is encoded into the certificate rather than handed over, so names still frees it. The
  // 0 makes the extension non-critical.
  return X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

// The data pointer refers to the BIO's own buffer, which has no terminator to rely on, so exactly
// n bytes are copied while the BIO is alive. An empty BIO counts as a failure.
bool to_pem(BIO* b, std::string* out) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  if (n <= 0 || !p) return false;
  out->assign(p, static_cast<size_t>(n));
  return true;
}

// Makes the key and the certificate as PEM texts.
int generate(const K_tls_selfsigned_t& o, std::string* cert_pem, std::string* key_pem,
             std::string* err) {
  // Drops errors that earlier calls left in this thread's OpenSSL queue, so that it holds just
  // what goes wrong below.
  ERR_clear_error();
  PkeyPtr key(EVP_RSA_gen(kKeyBits), EVP_PKEY_free);
  X509Ptr x(X509_new(), X509_free);
  if (!key || !x) {
    *err = ssl_errors("self-signed certificate: cannot make the key");
    return K_TLS_ERR_GENERATE;
  }
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(x.get(), 2);
  // A random positive serial number of 64 bits.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  // X509_get_serialNumber returns the certificate's own field, so the conversion writes straight
  // into it.
  if (!serial || BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get()))) {
    *err = ssl_errors("self-signed certificate: serial number");
    return K_TLS_ERR_GENERATE;
  }
  // Both times are offsets from the present: with valid_seconds at 86400 the certificate is valid
  // from now until one day later.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(o.valid_seconds));
  // This points into the certificate, so entries added to it change the subject directly.
  X509_NAME* name = X509_get_subject_name(x.get());
  if (o.organisation && *o.organisation &&
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(o.organisation), -1, -1,
                                 0) != 1) {
    *err = ssl_errors("self-signed certificate: organisation");
    return K_TLS_ERR_GENERATE;
  }
  // The issuer is a copy of the subject, so it is set after the last entry; one added later would
  // make the two names differ.
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(o.common_name), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(x.get(), name) != 1 || X509_set_pubkey(x.get(), key.get()) != 1) {
    *err = ssl_errors("self-signed certificate: common name");
    return K_TLS_ERR_GENERATE;
  }
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is passed as both issuer and subject, since it signs itself.
  X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
  // "hash" computes the identifier from the certificate's public key, so X509_set_pubkey must have
  // run before this.
  if (!add_ext(x.get(), &v3, NID_subject_key_identifier, "hash") ||
      !add_ext(x.get(), &v3, NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !add_ext(x.get(), &v3, NID_ext_key_usage, "serverAuth") || !add_names(x.get(), o, err)) {
    // Keeps the more exact message add_names gives for a bad IP address.
    if (err->empty()) *err = ssl_errors("self-signed certificate: extensions");
    return K_TLS_ERR_GENERATE;
  }
  // The signature covers everything set above, so no field may change after it. X509_sign returns
  // the signature's length, hence the test for a positive value instead of 1.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) {
    *err = ssl_errors("self-signed certificate: signing");
    return K_TLS_ERR_GENERATE;
  }
  BioPtr cb(BIO_new(BIO_s_mem()), BIO_free);
  BioPtr kb(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher is given, so the private key's PEM text is unencrypted.
  if (!cb || !kb || PEM_write_bio_X509(cb.get(), x.get()) != 1 ||
      PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      !to_pem(cb.get(), cert_pem) || !to_pem(kb.get(), key_pem)) {
    *err = ssl_errors("self-signed certificate: PEM");
    return K_TLS_ERR_GENERATE;
  }
  return K_TLS_OK;
}

// Checks what generate takes for granted: a non-empty common name, a positive lifetime, and arrays
// that are null only when their count is 0.
bool valid_opts(const K_tls_selfsigned_t* o) {
  return o && o->common_name && *o->common_name && o->valid_seconds > 0 &&
         (o->dns_count == 0 || o->dns_names) && (o->ip_count == 0 || o->ip_addrs);
}

// Copies the terminator too. The memory comes from malloc, so it is released with free; null means
// the allocation failed.
char* dup_text(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

}  // namespace

extern "C" {

// Gives both texts or neither: the outputs are cleared before any check, so an error leaves them
// null. On success the caller owns two malloc'd strings.
K_EXPORT int K_tls_selfsigned_pem(const K_tls_selfsigned_t* opts, char** cert_pem, char** key_pem,
                                  char* errbuf, size_t errlen) noexcept {
  if (cert_pem) *cert_pem = nullptr;
  if (key_pem) *key_pem = nullptr;
  if (!valid_opts(opts) || !cert_pem || !key_pem) {
    k::copy_text("self-signed certificate: invalid argument", errbuf, errlen);
    return K_TLS_ERR_INVALID;
  }
  std::string cert, key, err;
  int rc = generate(*opts, &cert, &key, &err);
  if (rc != K_TLS_OK) {
    k::copy_text(err, errbuf, errlen);
    return rc;
  }
  *cert_pem = dup_text(cert);
  *key_pem = dup_text(key);
  // Wipes the local copy before the allocation check, so that it happens on both paths.
  OPENSSL_cleanse(key.data(), key.size());
  if (!*cert_pem || !*key_pem) {
    // One of the two copies may have succeeded; free ignores the null one.
    std::free(*cert_pem);
    std::free(*key_pem);
    *cert_pem = *key_pem = nullptr;
    k::copy_text("out of memory", errbuf, errlen);
    return K_TLS_ERR_GENERATE;
  }
  return K_TLS_OK;
}

// Writes the certificate first and then the key. If the key cannot be written, the certificate is
// removed again, so that it does not stay behind without its key.
K_EXPORT int K_tls_selfsigned_write(const K_tls_selfsigned_t* opts, const char* cert_file,
                                    const char* key_file, char* errbuf, size_t errlen) noexcept {
  if (!valid_opts(opts) || !cert_file || !*cert_file || !key_file || !*key_file) {
    k::copy_text("self-signed certificate: invalid argument", errbuf, errlen);
    return K_TLS_ERR_INVALID;
  }
  std::string cert, key, err;
  int rc = generate(*opts, &cert, &key, &err);
  if (rc != K_TLS_OK) {
    k::copy_text(err, errbuf, errlen);
    return rc;
  }
  if (K_fs_file_write_atomic(cert_file, cert.data(), cert.size(), 0644) != K_FS_OK) {
    OPENSSL_cleanse(key.data(), key.size());
    k::copy_text(std::string("cannot write certificate '") + cert_file + "'", errbuf, errlen);
    return K_TLS_ERR_WRITE_CERT;
  }
  // Just the owner may read the key file. The result is kept so the key can be wiped before either
  // outcome is handled.
  int wk = K_fs_file_write_atomic(key_file, key.data(), key.size(), 0600);
  OPENSSL_cleanse(key.data(), key.size());
  if (wk != K_FS_OK) {
    ::unlink(cert_file);
    k::copy_text(std::string("cannot write key '") + key_file + "'", errbuf, errlen);
    return K_TLS_ERR_WRITE_KEY;
  }
  return K_TLS_OK;
}

}  // extern "C"
