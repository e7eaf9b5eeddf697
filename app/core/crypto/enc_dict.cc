/*
 * Keeps text values encrypted inside an ordinary hash dictionary and decrypts one at a time when
 * it is asked for. An insert draws the key if there is none yet, encrypts the value through enc
 * and stores the result by length; reads fetch those bytes and pass them to decrypt_value, which
 * uses dec under a mutex. Conversion, merging and duplication walk the keys and reuse the same
 * insert and lookup paths. That mutex covers only decryption, so callers must keep inserts and
 * removals apart from all other use of the dictionary.
 */
#include "core/crypto/enc_dict.h"

#include <openssl/crypto.h>
#include <string.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/crypto/enc_dict_testing.h"

struct h_enc_dict_s {
  // Key text -> IV + ciphertext of the value and its NUL. Keys match as in request dictionaries.
  K_hash_dict_t* map = nullptr;
  // Drawn at the first insert: most dictionaries of a request never hold a value, and one that
  // holds none needs no key.
  std::array<uint8_t, h::kAesKeyLen> key{};
  // Becomes true only after a successful draw, so a failed one is tried again at the next insert.
  // dec cannot be keyed too early, because nothing is stored to decrypt before then.
  bool keyed = false;
  h::Aes256Cbc enc{key};
  // Values are decrypted by const calls, which two threads may make at once.
  mutable std::mutex dec_mu;
  // Mutable because decrypting creates the context at first use and sets a new IV in it each time.
  mutable h::Aes256Cbc dec{key};

  // Declaring a copy constructor, even a deleted one, removes the implicit default constructor
  // that create needs.
  h_enc_dict_s() = default;
  // enc and dec refer to this object's own key, so a member-wise copy would go on using the key of
  // the object it came from.
  h_enc_dict_s(const h_enc_dict_s&) = delete;
  h_enc_dict_s& operator=(const h_enc_dict_s&) = delete;
  ~h_enc_dict_s() {
    K_hash_dict_destroy(map);
    OPENSSL_cleanse(key.data(), key.size());
  }
};

struct h_enc_dict_enum_s {
  // Copies of the key texts, so pointers handed out stay valid when the dictionary changes during
  // the walk.
  std::vector<std::string> keys;
  size_t pos = 0;
};

namespace {

constexpr size_t kSizeHint = 16;

// Decrypts one stored value into a new malloc'd text. The plain bytes end with the NUL that was
// encrypted with them; the text is cut at the first NUL, so a stray byte can never run past it.
char* decrypt_value(const h_enc_dict_t* d, const char* stored, size_t len) {
  std::vector<uint8_t> plain;
  {
    // Held only while the shared context is in use; the copying below works on local data.
    std::lock_guard<std::mutex> lock(d->dec_mu);
    if (!d->dec.decrypt(std::span(reinterpret_cast<const uint8_t*>(stored), len), &plain).ok())
      return nullptr;
  }
  // A stored "1234" decrypts to 5 bytes, giving n = 4 and a 5-byte copy.
  size_t n = strnlen(reinterpret_cast<const char*>(plain.data()), plain.size());
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (out) {
    memcpy(out, plain.data(), n);
    out[n] = '\0';
  }
  OPENSSL_cleanse(plain.data(), plain.size());
  return out;
}

char* lookup(const h_enc_dict_t* d, const char* key) {
  size_t len = 0;
  const char* stored = K_hash_dict_get_len(d->map, key, strlen(key), &len);
  // NULL stands for an absent key and also for a value that could not be decrypted or copied.
  return stored ? decrypt_value(d, stored, len) : nullptr;
}

}  // namespace

h_enc_dict_t* h_enc_dict_create() {
  auto d = std::make_unique<h_enc_dict_s>();
  // No key is drawn here; NULL is returned when the map cannot be made.
  d->map = K_hash_dict_create(kSizeHint, K_HASH_DICT_REQUEST);
  if (!d->map) return nullptr;
  return d.release();
}

void h_enc_dict_destroy(h_enc_dict_t* d) { delete d; }

void h_enc_dict_insert(h_enc_dict_t* d, const char* key, const char* value) {
  if (!d || !key || !*key || !value || !*value) return;
  if (!d->keyed) {
    if (!h::random_bytes(d->key)) return;
    d->keyed = true;
  }
  // The NUL goes in with the text: this dictionary's stored layout.
  std::span<const uint8_t> plain(reinterpret_cast<const uint8_t*>(value), strlen(value) + 1);
  std::vector<uint8_t> stored;
  // A failed encryption returns before the map is touched, so an earlier value of the key stays.
  if (!d->enc.encrypt(plain, &stored).ok()) return;
  // Stored by length because ciphertext may contain zero bytes, which would cut a C string short.
  K_hash_dict_insert_len(d->map, key, strlen(key), reinterpret_cast<const char*>(stored.data()),
                         stored.size());
}

bool h_enc_dict_get(const h_enc_dict_t* d, const char* key, char** value) {
  if (value) *value = nullptr;
  if (!d || !key) return false;
  size_t len = 0;
  const char* stored = K_hash_dict_get_len(d->map, key, strlen(key), &len);
  if (!stored) return false;
  // The result says only that the key is present: *value can still be NULL if decryption or
  // allocation failed.
  if (value) *value = decrypt_value(d, stored, len);
  return true;
}

char* h_enc_dict_get_direct(const h_enc_dict_t* d, const char* key) {
  if (!d || !key) return nullptr;
  return lookup(d, key);
}

void h_enc_dict_remove(h_enc_dict_t* d, const char* key) {
  if (d && key) K_hash_dict_remove(d->map, key);
}

size_t h_enc_dict_num_keys(const h_enc_dict_t* d) { return d ? K_hash_dict_count(d->map) : 0; }

K_hash_dict_t* h_enc_dict_to_unenc(const h_enc_dict_t* d) {
  if (!d) return nullptr;
  K_hash_dict_t* out = K_hash_dict_create(2 * K_hash_dict_count(d->map), K_HASH_DICT_REQUEST);
  size_t pos = 0;
  const char* key = nullptr;
  const char* ignored = nullptr;
  while (K_hash_dict_next(d->map, &pos, &key, &ignored)) {
    // The walk yields no length for the stored bytes, so each value is looked up again by key. One
    // that cannot be decrypted is left out.
    char* value = lookup(d, key);
    if (value) {
      K_hash_dict_insert(out, key, value);
      OPENSSL_cleanse(value, strlen(value));
      std::free(value);
    }
  }
  return out;
}

h_enc_dict_t* h_enc_dict_from_unenc(const K_hash_dict_t* plain) {
  h_enc_dict_t* d = h_enc_dict_create();
  if (!d || !plain) return d;
  size_t pos = 0;
  const char* key = nullptr;
  const char* value = nullptr;
  while (K_hash_dict_next(plain, &pos, &key, &value)) h_enc_dict_insert(d, key, value);
  return d;
}

void h_enc_dict_merge_dict(h_enc_dict_t** d, K_hash_dict_t* plain) {
  if (!d) {
    // Ownership of plain passes to this function on every path, even when there is nowhere to put
    // the pairs.
    K_hash_dict_destroy(plain);
    return;
  }
  if (!*d) *d = h_enc_dict_create();
  if (*d && plain) {
    size_t pos = 0;
    const char* key = nullptr;
    const char* value = nullptr;
    while (K_hash_dict_next(plain, &pos, &key, &value)) h_enc_dict_insert(*d, key, value);
  }
  K_hash_dict_destroy(plain);
}

h_enc_dict_t* h_enc_dict_duplicate(const h_enc_dict_t* d) {
  if (!d) return nullptr;
  h_enc_dict_t* copy = h_enc_dict_create();
  if (!copy) return nullptr;
  size_t pos = 0;
  const char* key = nullptr;
  const char* ignored = nullptr;
  while (K_hash_dict_next(d->map, &pos, &key, &ignored)) {
    char* value = lookup(d, key);
    if (value) {
      // The copy has a key of its own, so stored bytes cannot be moved over as they are.
      h_enc_dict_insert(copy, key, value);
      OPENSSL_cleanse(value, strlen(value));
      std::free(value);
    }
  }
  return copy;
}

size_t h_enc_dict_enumerate(const h_enc_dict_t* d, h_enc_dict_enum_t** e) {
  if (!e) return 0;
  *e = new h_enc_dict_enum_s;
  // The enumeration already exists at this point, so the caller has one to free even for a NULL
  // dictionary.
  if (!d) return 0;
  size_t pos = 0;
  const char* key = nullptr;
  const char* ignored = nullptr;
  while (K_hash_dict_next(d->map, &pos, &key, &ignored)) (*e)->keys.emplace_back(key);
  return (*e)->keys.size();
}

bool h_enc_dict_enumerate_next(const h_enc_dict_t* d, h_enc_dict_enum_t* e, const char** key,
                               char** value) {
  if (key) *key = nullptr;
  if (value) *value = nullptr;
  if (!d || !e) return false;
  // Keys removed since the snapshot are passed over.
  while (e->pos < e->keys.size()) {
    // The position moves on before the presence check, so a removed key is passed once and the
    // loop ends. Keys added after the snapshot are not visited.
    const std::string& k = e->keys[e->pos++];
    if (!K_hash_dict_exists(d->map, k.c_str())) continue;
    if (key) *key = k.c_str();
    if (value) *value = lookup(d, k.c_str());
    return true;
  }
  return false;
}

void h_enc_dict_enumerate_free(h_enc_dict_enum_t* e) { delete e; }

namespace h {

std::string enc_dict_TEST_stored(const h_enc_dict_t* d, const char* key) {
  size_t len = 0;
  const char* stored = d ? K_hash_dict_get_len(d->map, key, strlen(key), &len) : nullptr;
  return stored ? std::string(stored, len) : std::string();
}

// A view of the live key, valid while the dictionary exists; d must not be NULL.
std::span<const uint8_t> enc_dict_TEST_key(const h_enc_dict_t* d) { return d->key; }

}  // namespace h
