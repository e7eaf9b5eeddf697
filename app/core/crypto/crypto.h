#pragma once
// Digests, MACs and password records of the core, on OpenSSL's libcrypto. Every function may be
// called from any thread. Hexadecimal text is written in lower case; digests and MACs that come
// from outside are compared with h_digest_equal (any case, constant time). Texts returned as
// char* are malloc'd; the caller frees them with free().

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <span>
#include <string_view>
#include <vector>

#include "kbase/status.h"

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

// SHA-256 of the text's bytes as 64 hex digits, or NULL for a NULL or empty text.
char* h_sha256(const char* text);
// HMAC-SHA256 of `message` under the bytes of `secret`, as 64 hex digits; NULL when either is
// NULL or empty or the MAC fails.
char* h_hmac_sha256(const char* secret, const char* message);

// True when two hex digests are the same bytes: equal length and equal digits without regard to
// case, compared in constant time for texts of equal length. NULL reads as empty; two empty
// texts are not a match.
bool h_digest_equal(const char* a, const char* b);

// A new password record of `password` (PBKDF2-HMAC-SHA256, 16 random salt bytes, iterations from
// halvani.password_iterations, default 10000): serialized pairs "hash", "salt", "algo" = "SHA256"
// and "num_iter". NULL for an empty password or when the random generator fails.
char* h_pbkdf2_generate(const char* password);
// True when `password` derives the record's hash with the record's salt and iterations. False
// for an empty password or record, a record that does not parse, a missing or empty pair, an
// algorithm other than SHA256 (any case) or an iteration count that is not a positive number.
// The hashes are compared in constant time.
bool h_pbkdf2_verify(const char* password, const char* record);
// The derived key of PBKDF2-HMAC with algorithm 1 (SHA-256): a new malloc'd buffer of 32 bytes,
// its length in *len. NULL for any other algorithm, a NULL password or salt, or a failure.
// Iteration counts above INT32_MAX are cut to it; 0 is refused.
uint8_t* h_pbkdf2_generate_raw_int(const char* password, const uint8_t* salt, size_t salt_len,
                                   uint64_t iterations, int algo, size_t* len);

namespace h {

inline constexpr size_t kAesKeyLen = 32;
inline constexpr size_t kAesIvLen = 16;

// AES-256-CBC with PKCS#7 padding of exactly the bytes of `plain` (add a NUL yourself when a
// layout wants one) under `key`, with a fresh random IV: *out = IV (16 bytes) + ciphertext.
k::Status aes256cbc_encrypt(std::span<const uint8_t, kAesKeyLen> key,
                            std::span<const uint8_t> plain, std::vector<uint8_t>* out);
// The reverse: `in` is IV + ciphertext; *out = the plain bytes (padding removed). Fails on a
// short input, a length that is not whole blocks, or bad padding.
k::Status aes256cbc_decrypt(std::span<const uint8_t, kAesKeyLen> key, std::span<const uint8_t> in,
                            std::vector<uint8_t>* out);

// The same two for many values under one key (an encrypted dictionary's): each direction's key
// schedule is made at its first use and wiped when the object goes, and each value only sets
// its IV. `key` must outlive the object. Not for concurrent use.
class Aes256Cbc {
 public:
  explicit Aes256Cbc(std::span<const uint8_t, kAesKeyLen> key) : key_(key) {}
  ~Aes256Cbc();
  Aes256Cbc(const Aes256Cbc&) = delete;
  Aes256Cbc& operator=(const Aes256Cbc&) = delete;

  k::Status encrypt(std::span<const uint8_t> plain, std::vector<uint8_t>* out);
  k::Status decrypt(std::span<const uint8_t> in, std::vector<uint8_t>* out);

 private:
  std::span<const uint8_t, kAesKeyLen> key_;
  ::evp_cipher_ctx_st* enc_ = nullptr;
  ::evp_cipher_ctx_st* dec_ = nullptr;
};

// Fills `buf` from OpenSSL's random generator; false (buffer wiped) when it fails.
bool random_bytes(std::span<uint8_t> buf);

}  // namespace h
