/*
 * Keeps an RSA key pair and uses its private half to open the encrypted values of stored uploads.
 * Generated and loaded keys go through the same constructor, which derives the public PEM and the
 * default id that the factories then check. For a request, the wrapped e_id is opened first to get
 * the AES key, and that key then decrypts the other e_ values one by one. Failures end up as text
 * in the request's error rather than stopping the caller.
 */
#include "standin_key.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdio>

#include "kbase/codec.hpp"
#include "scenario.h"

namespace paysim {
namespace {

constexpr std::string_view kWrapPrefix = "VEILSTRAND|";
constexpr size_t kAesKeyLen = 32;
// One AES block; the IV stands in front of the ciphertext.
constexpr size_t kIvLen = 16;

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

// Owns the OpenSSL key and frees it once; the header only names this type and so needs no OpenSSL
// include.
struct StandinKey::Pkey {
  explicit Pkey(EVP_PKEY* k) : key(k) {}
  ~Pkey() { EVP_PKEY_free(key); }
  EVP_PKEY* key;
};

// A constructor cannot return an error, so a failed step leaves public_pem_ or id_ empty, and
// generate() and load() reject such a key.
StandinKey::StandinKey(std::unique_ptr<Pkey> pkey) : pkey_(std::move(pkey)) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  if (bio && PEM_write_bio_PUBKEY(bio.get(), pkey_->key) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    // data points into the BIO's own memory, so the text is copied before the BIO is freed.
    public_pem_.assign(data, static_cast<size_t>(n));
  }
  unsigned char* der = nullptr;
  // With a null pointer passed in, i2d_PUBKEY allocates the buffer itself, which is why it is
  // released with OPENSSL_free below.
  int der_len = i2d_PUBKEY(pkey_->key, &der);
  if (der_len > 0) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<size_t>(der_len), md);
    // The first 8 bytes of the digest make 16 hex digits.
    id_ = k::hex_encode(std::span<const uint8_t>(md, 8));
  }
  OPENSSL_free(der);
}

// Defined here because unique_ptr needs the complete Pkey type to delete it.
StandinKey::~StandinKey() = default;

std::unique_ptr<StandinKey> StandinKey::generate(std::string* err) {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  if (!k) {
    *err = "standin key generation failed";
    return nullptr;
  }
  auto key = std::unique_ptr<StandinKey>(new StandinKey(std::make_unique<Pkey>(k)));
  if (key->public_pem_.empty() || key->id_.empty()) {
    *err = "standin key: cannot write the public key";
    return nullptr;
  }
  return key;
}

std::unique_ptr<StandinKey> StandinKey::load(const std::string& pem_file, std::string* err) {
  FILE* f = fopen(pem_file.c_str(), "r");
  if (!f) {
    *err = "cannot read standin key " + pem_file;
    return nullptr;
  }
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  // A failed PEM read leaves entries in the thread's OpenSSL error queue, where a later TLS call
  // could take them for its own.
  ERR_clear_error();
  // Other key types, such as EC, parse well but cannot do the RSA unwrap. EVP_PKEY_free accepts
  // the null of a failed read.
  if (!k || EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) {
    EVP_PKEY_free(k);
    *err = "standin key " + pem_file + " is not an RSA private key";
    return nullptr;
  }
  auto key = std::unique_ptr<StandinKey>(new StandinKey(std::make_unique<Pkey>(k)));
  if (key->public_pem_.empty() || key->id_.empty()) {
    *err = "standin key: cannot write the public key";
    return nullptr;
  }
  return key;
}

bool StandinKey::write_private(const std::string& path, std::string* err) const {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!f) {
    // After a successful fdopen the FILE owns the descriptor; it is closed by hand only when
    // fdopen failed.
    if (fd >= 0) close(fd);
    *err = "cannot write " + path;
    return false;
  }
  bool ok = PEM_write_PrivateKey(f, pkey_->key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose stands first so that it runs even after a failed write. Its result counts, because
  // buffered data may reach the disk only now.
  ok = (fclose(f) == 0) && ok;
  if (!ok) *err = "cannot write " + path;
  return ok;
}

// Takes the value apart as prefix, key id up to the next bar, and base64 of the wrapped key. The
// id is compared before RSA work starts, so a wrap made for another key gets a message naming that
// key. *key is written only on success.
bool StandinKey::unwrap(std::string_view e_id, std::vector<uint8_t>* key, std::string* err) const {
  if (e_id.substr(0, kWrapPrefix.size()) != kWrapPrefix) {
    *err = "e_id is not a VEILSTRAND wrap";
    return false;
  }
  std::string_view rest = e_id.substr(kWrapPrefix.size());
  size_t bar = rest.find('|');
  if (bar == std::string_view::npos) {
    *err = "e_id has no key id";
    return false;
  }
  if (rest.substr(0, bar) != id_) {
    *err = "e_id names key '" + std::string(rest.substr(0, bar)) + "', not the served key";
    return false;
  }
  std::vector<uint8_t> wrapped;
  if (!k::base64_decode(rest.substr(bar + 1), &wrapped).ok() || wrapped.empty()) {
    *err = "e_id wrap is not base64";
    return false;
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey_->key, nullptr), EVP_PKEY_CTX_free);
  size_t out_len = 0;
  // The decrypt call with a null output only asks for the room needed: 256 bytes for a 2048-bit
  // key. The second call sets out_len to the real length, which must be 32. No OAEP digest is
  // chosen, so OpenSSL's default, SHA-1, applies.
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &out_len, wrapped.data(), wrapped.size()) <= 0) {
    ERR_clear_error();
    *err = "e_id: RSA set-up failed";
    return false;
  }
  std::vector<uint8_t> plain(out_len);
  if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &out_len, wrapped.data(), wrapped.size()) <= 0) {
    ERR_clear_error();
    *err = "e_id: the wrapped key does not decrypt with the served key";
    return false;
  }
  if (out_len != kAesKeyLen) {
    *err = "e_id: the unwrapped key is not 32 bytes";
    return false;
  }
  plain.resize(out_len);
  *key = std::move(plain);
  return true;
}

bool decrypt_value(std::span<const uint8_t> key, std::string_view value, std::string* out,
                   std::string* err) {
  std::vector<uint8_t> raw;
  if (!k::base64_decode(value, &raw).ok()) {
    *err = "not base64";
    return false;
  }
  // The least is 32 bytes, the IV and one block, since padding makes even an empty text fill a
  // block.
  if (key.size() != kAesKeyLen || raw.size() < kIvLen + 16 || (raw.size() - kIvLen) % 16 != 0) {
    *err = "not an IV and whole AES blocks";
    return false;
  }
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string plain(raw.size() - kIvLen, '\0');
  int n1 = 0, n2 = 0;
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  // Update holds back the last block until Final has checked its padding. For 48 raw bytes, 32 are
  // ciphertext: n1 is 16 and n2 is 0 to 15, so the text has 16 to 31 bytes.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), raw.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), dst, &n1, raw.data() + kIvLen,
                        static_cast<int>(raw.size() - kIvLen)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + n1, &n2) != 1) {
    ERR_clear_error();
    *err = "does not decrypt under the transaction key";
    return false;
  }
  plain.resize(static_cast<size_t>(n1 + n2));
  *out = std::move(plain);
  return true;
}

// A request without a wrapped e_id is left untouched. If the wrap does not open, nothing is
// decrypted and only the reason is recorded.
void decrypt_request(const StandinKey& key, Request* req) {
  const std::string* e_id = find_pair(req->pairs, "e_id");
  if (!e_id || e_id->rfind(kWrapPrefix, 0) != 0) return;
  std::vector<uint8_t> aes;
  std::string why;
  if (!key.unwrap(*e_id, &aes, &why)) {
    req->error = why;
    return;
  }
  for (const auto& [k, v] : req->pairs) {
    std::string_view name = k;
    // At least one character must follow the e_ prefix, whose letter case does not matter.
    if (name.size() < 3 || !iequals(name.substr(0, 2), "e_")) continue;
    // e_id is the wrap itself; an e_e_id came from a device and stays as it was.
    if (name.size() >= 4 && iequals(name.substr(name.size() - 4), "e_id")) continue;
    std::string clear;
    if (decrypt_value(aes, v, &clear, &why)) {
      req->decrypted[k] = std::move(clear);
    } else {
      // The empty entry shows that the value was there but failed. The loop goes on with the other
      // values, and error keeps the first failure.
      req->decrypted[k] = "";
      if (req->error.empty()) req->error = k + ": " + why;
    }
  }
}

}  // namespace paysim
