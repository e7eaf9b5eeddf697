// The password store.

#include "core/keys/pwd_keystore.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "core/crypto/enc_dict.h"
#include "core/util/user_id.h"

namespace {

// Maps the text of a user id to that user's password in one encrypted dictionary behind one mutex.
// The id is turned into text before the lock is taken, and the lookups test the dictionary pointer
// under it, because init and deinit change that pointer under the same mutex.
std::mutex pwd_mutex;
h_enc_dict_t* pwd_keystore = nullptr;  // guarded by pwd_mutex

}  // namespace

void pwd_keystore_init() {
  std::lock_guard lk(pwd_mutex);
  // A second init keeps the passwords already stored.
  if (!pwd_keystore) pwd_keystore = h_enc_dict_create();
}

void pwd_keystore_deinit() {
  std::lock_guard lk(pwd_mutex);
  h_enc_dict_destroy(pwd_keystore);
  // Cleared so that later lookups see no store and a new init can create one.
  pwd_keystore = nullptr;
}

void pwd_keystore_set(uint32_t user_id, const char* password) {
  if (user_id == 0 || !password || !*password) return;
  const std::string key = h_user_id_to_str(user_id);
  std::lock_guard lk(pwd_mutex);
  h_enc_dict_insert(pwd_keystore, key.c_str(), password);
}

bool pwd_keystore_has_pwd(uint32_t user_id) {
  if (user_id == 0) return false;
  const std::string key = h_user_id_to_str(user_id);
  std::lock_guard lk(pwd_mutex);
  return pwd_keystore && h_enc_dict_get(pwd_keystore, key.c_str(), nullptr);
}

char* pwd_keystore_get_pwd(uint32_t user_id) {
  if (user_id == 0) return nullptr;
  const std::string key = h_user_id_to_str(user_id);
  std::lock_guard lk(pwd_mutex);
  return pwd_keystore ? h_enc_dict_get_direct(pwd_keystore, key.c_str()) : nullptr;
}

void pwd_keystore_remove(uint32_t user_id) {
  const std::string key = h_user_id_to_str(user_id);
  std::lock_guard lk(pwd_mutex);
  if (pwd_keystore) h_enc_dict_remove(pwd_keystore, key.c_str());
}

K_u64_list_t* pwd_keystore_list() {
  K_u64_list_t* l = K_u64_list_create(0);
  std::lock_guard lk(pwd_mutex);
  // Without a store the answer is an empty list; it is null only when the list could not be
  // created.
  if (!pwd_keystore || !l) return l;
  h_enc_dict_enum_t* e = nullptr;
  h_enc_dict_enumerate(pwd_keystore, &e);
  const char* key = nullptr;
  while (h_enc_dict_enumerate_next(pwd_keystore, e, &key, nullptr)) {
    uint32_t id = 0;
    // A key that does not parse as a user id is left out of the list.
    if (h_user_id_from_str(key, &id)) K_u64_list_append(l, id);
  }
  h_enc_dict_enumerate_free(e);
  return l;
}

size_t pwd_keystore_num_stored() {
  std::lock_guard lk(pwd_mutex);
  return pwd_keystore ? h_enc_dict_num_keys(pwd_keystore) : 0;
}
