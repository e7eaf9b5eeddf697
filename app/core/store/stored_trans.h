#pragma once
// Stored transactions (standin, tabs, passthrough, deny-list queue) in the SQL store, with every
// value outside the clear-key list encrypted under a per-transaction AES-256 key that is wrapped
// with the merchant's RSA public key, and the stored responses. The SQL transaction jobs take
// the SQL transaction and the transaction object and return 0 or an SQL error code
// (K_SQL_FAILURE when they set a result or a decline themselves); their message goes into
// `errbuf` when it is still empty. They run on the SQL thread pool under the transaction's lock.

#include <stddef.h>
#include <stdint.h>

#include "core/txn/txn.h"
#include "kbase/sql.h"

// Key types of enc_val.
enum : int { H_STORED_KEY_RSA_AES = 1 };

// Whether a stored pair of this key is kept in the clear (any case; "device_*" and "h_*" match
// every key with that beginning).
bool stored_trans_clear_key(const char* key);

// The encrypted value text of `text` under `key`: base64 of a fresh IV and the AES-256-CBC
// ciphertext of the text's bytes (no trailing NUL). NULL for a NULL key, a key length other
// than 32 with H_STORED_KEY_RSA_AES, another type, or an empty text. malloc'd.
char* enc_val(int type, const uint8_t* key, size_t key_len, const char* text);
// A malloc'd copy of the transaction's 32-byte key, made on first use and kept in its `symkey`
// dictionary; NULL when the merchant's key is not rsa-aes. The caller wipes and frees it.
uint8_t* enc_get_txn_symkey(h_txn_t* txn);
// "VEILSTRAND|<pubkeyid>|" and base64 of `key` encrypted with the PEM public key under RSA-OAEP
// (SHA-1); NULL when the key does not read or the encryption fails. malloc'd.
char* stored_trans_wrap_key(const char* pubkey_pem, const char* pubkeyid, const uint8_t* key,
                            size_t key_len);

// Reads the user's stored_keys record into db_result ("pubkey", "pubkeyid", "pubkey_type").
int stored_key_load(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen);
// Stores the transaction: a meta row under a new id, the reply's "ttid" and "timestamp", and
// its pairs, encrypted. A decline sets "stored_decline" = "yes" and "stored_decline_verbiage".
int stored_trans_store_data(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen);
// Re-encrypts the card entry's final "icc" into the stored "e_icc" of the reply's "ttid".
int store_trans_data_update_icc(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen);
// Checks that the request's "h_ttid" names a stored transaction (tabs for the tab action, types
// 1 and 3 otherwise) or, with `response`, a stored response of the user; its id in *id.
int stored_trans_verify_h_ttid(K_sql_trans_t* trans, h_txn_t* txn, int64_t* id, bool response,
                               char* errbuf, size_t errlen);
// Applies the request's updatable pairs and tab increments to stored transaction `id`;
// db_result "updated" = "true" or "false".
int stored_trans_update_data(K_sql_trans_t* trans, h_txn_t* txn, int64_t id, char* errbuf,
                             size_t errlen);
// Loads the pairs of stored transaction `id` into db_result (no "rcpt_" keys but
// "rcpt_user_notes").
int stored_trans_load_data(K_sql_trans_t* trans, h_txn_t* txn, int64_t id, char* errbuf,
                           size_t errlen);
// Checks, updates and loads the tab of "h_ttid" for closing; db_result "action" = "sale".
int stored_trans_tab_load(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen);
// Deletes the tab of "h_ttid".
int stored_trans_tab_delete(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen);
// Turns the tab of "h_ttid" into a standin sale (type 1, "action" = "sale").
int stored_trans_tab_convert(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen);
// For the standin action: INVALID_PARAM "ttid currently locked" while an upload of `id` began
// less than 600 seconds ago. `trans` NULL reads on the store's pool.
int stored_trans_verify_unlocked(K_sql_trans_t* trans, h_txn_t* txn, int64_t id, char* errbuf,
                                 size_t errlen);
// Deletes the stored response of "h_ttid", or of the server's numeric "ttid".
int del_tran_resp(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen);
// A plain job: the gift BIN ranges of the user's card parameters ("gift_binrange", one range a
// line) and the device's stored card parameters ("cardparams") into db_result. An SQL error is
// logged at WARN and leaves its value out; the job always succeeds.
bool load_bins(h_txn_t* txn);
