// The MAC key store.

#include "core/keys/mac_keystore.h"

#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/enc_dict.h"
#include "core/txn.h"
#include "kbase/wall_clock.hpp"

namespace {

// Keeps an encrypted dictionary for each device serial, with the current TPK and TAK, the pair
// they replaced, and the time of the last set. A set shifts the current key into its prev_ slot
// before writing the new one, and a revert shifts it back and empties the slot. The helpers take
// no lock: the public functions hold ms_mutex around them. The map exists only between init and
// deinit, so record() answers null outside that span.
constexpr int64_t kKeyLifeSecs = 86400;

struct Record {
  h::EncDict keys{h_enc_dict_create()};  // "tpk", "tak", "prev_tpk", "prev_tak"
  int64_t set_ts = 0;                    // 0: never set
};

std::mutex ms_mutex;
std::unique_ptr<std::map<std::string, Record>> ms_keystore;  // guarded by ms_mutex

char* copy_of(const h_enc_dict_t* d, const char* key) {
  char* v = h_enc_dict_get_direct(d, key);
  return v ? v : strdup("");
}

void hand_out(const Record* r, char** tpk, char** tak) {
  if (tpk) *tpk = r ? copy_of(r->keys.get(), "tpk") : strdup("");
  if (tak) *tak = r ? copy_of(r->keys.get(), "tak") : strdup("");
}

// The record of `serial`, created when missing; NULL without a store or id.
Record* record(const char* serial) {
  if (!ms_keystore || !serial || !*serial) return nullptr;
  // operator[] adds an empty record with set_ts 0, so an id that was only read shows up in the
  // list yet still needs an update.
  return &(*ms_keystore)[serial];
}

// Moves the current `cur` to `prev` and stores `value` as current.
void replace(h_enc_dict_t* d, const char* cur, const char* prev, const char* value) {
  if (char* old = h_enc_dict_get_direct(d, cur)) {
    h_enc_dict_insert(d, prev, old);
    memset(old, 0, strlen(old));
    free(old);
  } else {
    // With no current key there is nothing to go back to, so a later revert leaves the new key in
    // place.
    h_enc_dict_remove(d, prev);
  }
  h_enc_dict_insert(d, cur, value);
}

// Puts `prev` back as `cur` when there is one, and empties it.
void revert(h_enc_dict_t* d, const char* cur, const char* prev) {
  char* old = h_enc_dict_get_direct(d, prev);
  if (!old) return;
  h_enc_dict_insert(d, cur, old);
  h_enc_dict_remove(d, prev);
  memset(old, 0, strlen(old));
  free(old);
}

}  // namespace

void ms_keystore_init() {
  std::lock_guard lk(ms_mutex);
  ms_keystore = std::make_unique<std::map<std::string, Record>>();
}

void ms_keystore_deinit() {
  std::lock_guard lk(ms_mutex);
  ms_keystore.reset();
}

void ms_keystore_set(const char* serial, const char* tpk, const char* tak) {
  const bool has_tpk = tpk && *tpk;
  const bool has_tak = tak && *tak;
  if (!has_tpk && !has_tak) return;
  std::lock_guard lk(ms_mutex);
  Record* r = record(serial);
  if (!r || !r->keys) return;
  if (has_tpk) replace(r->keys.get(), "tpk", "prev_tpk", tpk);
  if (has_tak) replace(r->keys.get(), "tak", "prev_tak", tak);
  // One stamp covers both keys: setting only the TAK also restarts the period for the TPK.
  r->set_ts = k::wall_clock().now();
}

void ms_keystore_get_keys(const char* serial, char** tpk, char** tak) {
  std::lock_guard lk(ms_mutex);
  hand_out(record(serial), tpk, tak);
}

void ms_keystore_revert_keys(const char* serial, char** tpk, char** tak) {
  std::lock_guard lk(ms_mutex);
  Record* r = record(serial);
  if (r && r->keys) {
    revert(r->keys.get(), "tpk", "prev_tpk");
    revert(r->keys.get(), "tak", "prev_tak");
  }
  hand_out(r, tpk, tak);
}

void ms_keystore_remove(const char* serial) {
  std::lock_guard lk(ms_mutex);
  if (ms_keystore && serial) ms_keystore->erase(serial);
}

bool ms_keystore_need_update(const char* serial) {
  std::lock_guard lk(ms_mutex);
  if (!ms_keystore || !serial) return true;
  // find, unlike record(), adds no record for an unknown id.
  auto it = ms_keystore->find(serial);
  if (it == ms_keystore->end() || it->second.set_ts == 0) return true;
  // With set_ts 1000 the answer is still false at 87400 and turns true at 87401.
  return it->second.set_ts + kKeyLifeSecs < k::wall_clock().now();
}

K_str_list_t* ms_keystore_list() {
  K_str_list_t* l = K_str_list_create(0);
  std::lock_guard lk(ms_mutex);
  if (ms_keystore && l)
    for (const auto& [serial, rec] : *ms_keystore) K_str_list_append(l, serial.c_str());
  return l;
}
