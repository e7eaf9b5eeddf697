#pragma once
// The RSA key pair of the standin key the simulator serves, and the decryption of stored
// uploads: the "VEILSTRAND|id|..." wrap of a per-transaction AES key (RSA-OAEP, SHA-1) and the
// e_* values (base64 of a 16-byte IV and the AES-256-CBC ciphertext under that key).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "payserver.h"

namespace paysim {

class StandinKey {
 public:
  // A new 2048-bit key pair.
  static std::unique_ptr<StandinKey> generate(std::string* err);
  // The private key of a PEM file.
  static std::unique_ptr<StandinKey> load(const std::string& pem_file, std::string* err);
  ~StandinKey();
  StandinKey(const StandinKey&) = delete;
  StandinKey& operator=(const StandinKey&) = delete;

  // The key's id: `id` when set, else the first 16 hex digits of the SHA-256 of the public key.
  const std::string& id() const { return id_; }
  void set_id(std::string id) { id_ = std::move(id); }
  // The public key as a PEM "PUBLIC KEY" text, as it is served.
  const std::string& public_pem() const { return public_pem_; }
  // Writes the private key to `path` (mode 0600).
  bool write_private(const std::string& path, std::string* err) const;

  // Unwraps the per-transaction key of an e_id value; false with the reason.
  bool unwrap(std::string_view e_id, std::vector<uint8_t>* key, std::string* err) const;

 private:
  struct Pkey;
  explicit StandinKey(std::unique_ptr<Pkey> pkey);
  std::unique_ptr<Pkey> pkey_;
  std::string id_;
  std::string public_pem_;
};

// Decrypts one e_* value under the per-transaction key; false with the reason.
bool decrypt_value(std::span<const uint8_t> key, std::string_view value, std::string* out,
                   std::string* err);

// For a request whose e_id is a wrap of `key`: the clear values of its other e_* pairs into
// req->decrypted ("" for one that fails, and the first failure in req->error; a wrap that does
// not unwrap: its reason in req->error).
void decrypt_request(const StandinKey& key, Request* req);

}  // namespace paysim
