#pragma once
// The password store: the last password of each payment server user that the server accepted,
// so that passwords can be checked while the server cannot be reached. Keyed by the user id's
// text (h_user_id_to_str), kept in an encrypted dictionary.
//
// Any thread may call; each call takes only the store's own leaf lock. Calls before init or
// after deinit do nothing (and answer empty).

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kbase/list.h"

void pwd_keystore_init();
void pwd_keystore_deinit();

// Id 0 and an empty password are ignored.
void pwd_keystore_set(uint32_t user_id, const char* password);
bool pwd_keystore_has_pwd(uint32_t user_id);  // false for 0
// A malloc'd decrypted copy (free it), or NULL.
char* pwd_keystore_get_pwd(uint32_t user_id);
void pwd_keystore_remove(uint32_t user_id);
// A new list of the user ids held (the caller destroys it).
K_u64_list_t* pwd_keystore_list();
size_t pwd_keystore_num_stored();
