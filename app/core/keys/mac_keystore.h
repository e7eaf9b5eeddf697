#pragma once
// The MAC key store: the PIN key (TPK) and MAC key (TAK) the payment server issued for each
// device, by device serial id, with the pair each set replaced so that a failed load into the
// device can be reverted. Held in memory only, the keys encrypted (core/enc_dict.h).
//
// Any thread may call; each call takes only the store's own leaf lock. Calls before init or after
// deinit do nothing (and answer empty). Texts handed out are malloc'd copies (free them).

#include <stdbool.h>
#include <stdint.h>

#include "kbase/list.h"

void ms_keystore_init();
void ms_keystore_deinit();

// A non-empty key replaces the current one, which becomes the previous one; either given stamps
// the record with now. An empty id, or both keys empty, do nothing.
void ms_keystore_set(const char* serial, const char* tpk, const char* tak);
// Copies of the current keys ("" when none; an unknown id gets an empty record). Either out
// pointer may be NULL.
void ms_keystore_get_keys(const char* serial, char** tpk, char** tak);
// Puts back the previous keys (each only when there is one, once), then as get_keys.
void ms_keystore_revert_keys(const char* serial, char** tpk, char** tak);
void ms_keystore_remove(const char* serial);
// True when the keys were last set more than 24 hours ago, or never.
bool ms_keystore_need_update(const char* serial);
// A new list of the serial ids held (the caller destroys it).
K_str_list_t* ms_keystore_list();
