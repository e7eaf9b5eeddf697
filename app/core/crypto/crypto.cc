/*
 * Computes SHA-256 and HMAC texts, makes and checks password records, and encrypts values with
 * AES-256-CBC, all through OpenSSL. Both sides of the password work end in derive:
 * h_pbkdf2_generate gives it a random salt and the configured iterations, and h_pbkdf2_verify
 * takes both from the parsed record and compares the outcome. An AES value gets its IV from a
 * per-thread pool and runs through a context that is keyed at the first use of its direction and
 * afterwards only given new IVs. The fetched cipher is shared by the whole process, while contexts
 * belong to one Aes256Cbc object.
 */
#include "core/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <string.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/config/settings.h"
#include "core/util/dict_text.h"
#include "core/vocab/vocab.h"
#include "kbase/codec.hpp"
#include "kbase/handles.hpp"
#include "kbase/hash_dict.h"

namespace {

constexpr size_t kDigestLen = 32;
constexpr size_t kSaltLen = 16;
constexpr uint64_t kDefaultIterations = 10000;
constexpr int kAlgoSha256 = 1;

using DictPtr = k::DictPtr;

// The cipher, fetched once: the implicit fetch of EVP_aes_256_cbc() searches the provider store
// under its lock at every use, and encrypted dictionaries encrypt and decrypt several values per
// request.
const EVP_CIPHER* aes256cbc() {
  // Initialization of a function-local static is thread-safe, so concurrent first callers still
  // fetch once. The object is kept for the life of the process; if the fetch fails, the built-in
  // cipher stands in.
  static EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return fetched ? fetched : EVP_aes_256_cbc();
}

// A malloc'd NUL-terminated copy, for the char* results of this file.
char* dup_text(std::string_view s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) return nullptr;
  memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

char* hex_text(const uint8_t* bytes, size_t n) {
  return dup_text(k::hex_encode(std::span<const uint8_t>(bytes, n)));
}

// Wipes a vector's bytes before it is freed or reused.
struct Wipe {
  // A reference, so the Wipe must be declared after its vector: locals are destroyed in reverse
  // order, and the bytes are then cleared before the vector frees them.
  std::vector<uint8_t>& v;
  ~Wipe() { OPENSSL_cleanse(v.data(), v.size()); }
};

// An ASCII letter folded to lower case without a data-dependent branch.
inline unsigned fold(unsigned char c) {
  // The unsigned subtraction wraps for characters below 'A', so one comparison covers both ends:
  // 'F' gives 5 and becomes 'f', while '9' gives a huge number and stays as it is.
  unsigned upper = static_cast<unsigned>(c - 'A') < 26u;
  return c + upper * 32u;
}

bool is_positive_number(std::string_view s, uint64_t* out) {
  // UINT64_MAX has 20 digits, so longer text is refused at once, even if it only has leading
  // zeros.
  if (s.empty() || s.size() > 20) return false;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests n * 10 + d for overflow before computing it. For 18446744073709551616 the last step
    // has n = 1844674407370955161 against a limit of 1844674407370955160 and is refused; with a
    // final 5 the limit is one higher and the number passes.
    if (n > (UINT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  if (n == 0) return false;
  *out = n;
  return true;
}

uint64_t configured_iterations() {
  if (!h_settings_has_value(H_SETTINGS_HALVANI_PASSWORD_ITERATIONS)) return kDefaultIterations;
  int64_t n = h_settings_get_int(H_SETTINGS_HALVANI_PASSWORD_ITERATIONS,
                                 static_cast<int64_t>(kDefaultIterations));
  return n < 1 ? 1 : static_cast<uint64_t>(n);
}

bool derive(std::string_view password, std::span<const uint8_t> salt, uint64_t iterations,
            uint8_t out[kDigestLen]) {
  if (iterations == 0) return false;
  // OpenSSL takes the count as an int. Making and checking a record both pass through this cut, so
  // a larger count gives the same key on both sides.
  int iter = iterations > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(iterations);
  if (password.size() > static_cast<size_t>(INT_MAX) || salt.size() > static_cast<size_t>(INT_MAX))
    return false;
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                           static_cast<int>(salt.size()), iter, EVP_sha256(),
                           static_cast<int>(kDigestLen), out) == 1;
}

}  // namespace

char* h_sha256(const char* text) {
  if (!text || !*text) return nullptr;
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text, strlen(text), md, &len, EVP_sha256(), nullptr) != 1) return nullptr;
  return hex_text(md, len);
}

char* h_hmac_sha256(const char* secret, const char* message) {
  if (!secret || !*secret || !message || !*message) return nullptr;
  size_t secret_len = strlen(secret);
  // HMAC takes the key length as an int, so the cast below needs this bound.
  if (secret_len > static_cast<size_t>(INT_MAX)) return nullptr;
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), secret, static_cast<int>(secret_len),
            reinterpret_cast<const unsigned char*>(message), strlen(message), md, &len))
    return nullptr;
  return hex_text(md, len);
}

bool h_digest_equal(const char* a, const char* b) {
  size_t na = a ? strlen(a) : 0;
  size_t nb = b ? strlen(b) : 0;
  if (na == 0 || na != nb) return false;
  // Differences are gathered over the whole text with no early exit, so the time does not show
  // where the first mismatch is. "a1" against "A2" leaves 0x31 ^ 0x32 = 3, which is no match.
  unsigned diff = 0;
  for (size_t i = 0; i < na; ++i)
    diff |= fold(static_cast<unsigned char>(a[i])) ^ fold(static_cast<unsigned char>(b[i]));
  return diff == 0;
}

char* h_pbkdf2_generate(const char* password) {
  if (!password || !*password) return nullptr;
  uint8_t salt[kSaltLen];
  if (!h::random_bytes(salt)) return nullptr;
  uint64_t iterations = configured_iterations();
  // The same cut as in derive, made here too so that num_iter records the count really used.
  if (iterations > static_cast<uint64_t>(INT_MAX)) iterations = INT_MAX;
  uint8_t key[kDigestLen];
  if (!derive(password, salt, iterations, key)) {
    OPENSSL_cleanse(key, sizeof key);
    return nullptr;
  }
  DictPtr pairs(K_hash_dict_create(4, 0));
  std::string hash_hex = k::hex_encode(key);
  OPENSSL_cleanse(key, sizeof key);
  K_hash_dict_insert(pairs.get(), "hash", hash_hex.c_str());
  K_hash_dict_insert(pairs.get(), "salt", k::hex_encode(salt).c_str());
  K_hash_dict_insert(pairs.get(), "algo", "SHA256");
  K_hash_dict_insert(pairs.get(), "num_iter", std::to_string(iterations).c_str());
  return h_dict_serialize(pairs.get());
}

bool h_pbkdf2_verify(const char* password, const char* record) {
  if (!password || !*password || !record || !*record) return false;
  // The views returned by field point into this dictionary, so it has to outlive them.
  DictPtr pairs(h_dict_deserialize(record));
  if (!pairs) return false;
  auto field = [&](const char* key) -> std::string_view {
    const char* v = K_hash_dict_get(pairs.get(), key);
    return v ? std::string_view(v) : std::string_view();
  };
  std::string_view hash_hex = field("hash"), salt_hex = field("salt"), algo = field("algo"),
                   num_iter = field("num_iter");
  if (hash_hex.empty() || salt_hex.empty() || algo.empty() || num_iter.empty()) return false;
  std::vector<uint8_t> hash, salt;
  Wipe wipe_hash{hash};
  if (!k::hex_decode(hash_hex, &hash).ok() || hash.empty()) return false;
  if (!k::hex_decode(salt_hex, &salt).ok() || salt.empty()) return false;
  if (!h::iequals(algo, "SHA256")) return false;
  uint64_t iterations = 0;
  if (!is_positive_number(num_iter, &iterations)) return false;
  size_t len = 0;
  uint8_t* derived = h_pbkdf2_generate_raw_int(password, salt.data(), salt.size(), iterations,
                                               kAlgoSha256, &len);
  if (!derived) return false;
  // The length is tested first: a record's hash may decode to any number of bytes, and
  // CRYPTO_memcmp must not read past the shorter buffer.
  bool same = len == hash.size() && CRYPTO_memcmp(derived, hash.data(), len) == 0;
  OPENSSL_cleanse(derived, len);
  std::free(derived);
  return same;
}

uint8_t* h_pbkdf2_generate_raw_int(const char* password, const uint8_t* salt, size_t salt_len,
                                   uint64_t iterations, int algo, size_t* len) {
  // Set before any check, so every failure leaves a length of 0 beside the NULL result.
  if (len) *len = 0;
  if (algo != kAlgoSha256 || !password || !salt) return nullptr;
  auto* out = static_cast<uint8_t*>(std::malloc(kDigestLen));
  if (!out) return nullptr;
  if (!derive(password, std::span<const uint8_t>(salt, salt_len), iterations, out)) {
    OPENSSL_cleanse(out, kDigestLen);
    std::free(out);
    return nullptr;
  }
  if (len) *len = kDigestLen;
  return out;
}

namespace h {

bool random_bytes(std::span<uint8_t> buf) {
  if (buf.empty()) return true;
  if (buf.size() > static_cast<size_t>(INT_MAX) ||
      RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    // A failed fill may have written part of the buffer; clearing it keeps half-random bytes from
    // being used as a key or salt.
    OPENSSL_cleanse(buf.data(), buf.size());
    return false;
  }
  return true;
}

namespace {

// IVs are public (stored beside their ciphertext) but must be unpredictable: drawn from the
// random generator, a block of them at a time.
bool next_iv(uint8_t* iv) {
  thread_local std::array<uint8_t, 64 * kAesIvLen> pool;
  // Starting at the end makes a thread's first call fill the pool. One fill serves 64 IVs of 16
  // bytes, and each is handed out once. If the fill fails, used stays at the end and the next call
  // tries again.
  thread_local size_t used = pool.size();
  if (used == pool.size()) {
    if (!random_bytes(pool)) return false;
    used = 0;
  }
  memcpy(iv, pool.data() + used, kAesIvLen);
  used += kAesIvLen;
  return true;
}

// A context keyed for one direction; NULL on failure.
EVP_CIPHER_CTX* keyed(std::span<const uint8_t, kAesKeyLen> key, int enc) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The IV is left out here because encrypt and decrypt set it for each value.
  if (ctx && EVP_CipherInit_ex(ctx, aes256cbc(), nullptr, key.data(), nullptr, enc) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

Aes256Cbc::~Aes256Cbc() {
  // Freeing a context wipes its key schedule.
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

k::Status Aes256Cbc::encrypt(std::span<const uint8_t> plain, std::vector<uint8_t>* out) {
  // Leaves room for the IV and a padding block, so the whole buffer length still fits an int.
  if (plain.size() > static_cast<size_t>(INT_MAX) - 2 * kAesIvLen)
    return k::Status::Error("value too long to encrypt");
  // Padding adds 1 to 16 bytes, so one extra block is always enough. A 5-byte value reserves 37
  // bytes and ends as 16 + 16 = 32; a 16-byte value gets a full block of padding and ends as 48.
  std::vector<uint8_t> buf(kAesIvLen + plain.size() + kAesIvLen);
  if (!next_iv(buf.data())) return k::Status::Error("random generator failed");
  if (!enc_ && !(enc_ = keyed(key_, 1))) return k::Status::Error("AES-256-CBC encryption failed");
  int n1 = 0, n2 = 0;
  // With a null cipher and key the context keeps its key schedule and only restarts with the new
  // IV, so nothing of the previous value carries over.
  if (EVP_CipherInit_ex(enc_, nullptr, nullptr, nullptr, buf.data(), 1) != 1 ||
      EVP_EncryptUpdate(enc_, buf.data() + kAesIvLen, &n1, plain.data(),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(enc_, buf.data() + kAesIvLen + n1, &n2) != 1)
    return k::Status::Error("AES-256-CBC encryption failed");
  buf.resize(kAesIvLen + static_cast<size_t>(n1) + static_cast<size_t>(n2));
  *out = std::move(buf);
  return k::Status::OK();
}

k::Status Aes256Cbc::decrypt(std::span<const uint8_t> in, std::vector<uint8_t>* out) {
  // The shortest valid input is the IV plus one block, since padding gives even an empty value a
  // block of ciphertext.
  if (in.size() < 2 * kAesIvLen || in.size() % kAesIvLen != 0 ||
      in.size() > static_cast<size_t>(INT_MAX))
    return k::Status::Error("ciphertext of a bad length");
  const size_t ct_len = in.size() - kAesIvLen;
  // EVP_DecryptUpdate may write up to a block more than it is given, hence the spare block.
  std::vector<uint8_t> buf(ct_len + kAesIvLen, 0);
  if (!dec_ && !(dec_ = keyed(key_, 0))) return k::Status::Error("AES-256-CBC decryption failed");
  int n1 = 0, n2 = 0;
  bool ok = EVP_CipherInit_ex(dec_, nullptr, nullptr, nullptr, in.data(), 0) == 1 &&
            EVP_DecryptUpdate(dec_, buf.data(), &n1, in.data() + kAesIvLen,
                              static_cast<int>(ct_len)) == 1 &&
            EVP_DecryptFinal_ex(dec_, buf.data() + n1, &n2) == 1;
  if (!ok) {
    // Earlier blocks may already be decrypted when the padding turns out bad, so they are cleared,
    // and *out is not touched.
    OPENSSL_cleanse(buf.data(), buf.size());
    return k::Status::Error("AES-256-CBC decryption failed");
  }
  // Shrinking a vector does not clear what it drops, so the tail is wiped while it is still within
  // the size.
  OPENSSL_cleanse(buf.data() + n1 + n2, buf.size() - static_cast<size_t>(n1 + n2));
  buf.resize(static_cast<size_t>(n1 + n2));
  *out = std::move(buf);
  return k::Status::OK();
}

k::Status aes256cbc_encrypt(std::span<const uint8_t, kAesKeyLen> key,
                            std::span<const uint8_t> plain, std::vector<uint8_t>* out) {
  return Aes256Cbc(key).encrypt(plain, out);
}

k::Status aes256cbc_decrypt(std::span<const uint8_t, kAesKeyLen> key, std::span<const uint8_t> in,
                            std::vector<uint8_t>* out) {
  return Aes256Cbc(key).decrypt(in, out);
}

}  // namespace h
