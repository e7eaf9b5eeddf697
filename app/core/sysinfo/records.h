#pragma once
// What Halvani remembers about its users and peers while it runs: the last request of each user
// name and API key id, the last 10000 failed client and device connections and the last 10000
// devices that connected in over IP or went; and the sysinfo reports made of them.
//
// Any thread may call; each store takes only its own leaf lock. Calls before h_records_init or
// after h_records_deinit do nothing (the reports are then empty). Report texts are malloc'd
// (free them); the statistics dictionary belongs to the caller.

#include <stdbool.h>
#include <stdint.h>

#include "core/txn/txn.h"
#include "kbase/hash_dict.h"

// The most records each history holds; the oldest goes first.
inline constexpr size_t H_RECORDS_HISTORY_MAX = 10000;

void h_records_init();
void h_records_deinit();

// The access record of txn's user name, or of its API key id when it authenticated with one,
// takes the transaction's values; nothing for status, cancel, externalselect, ping,
// devicepolemsg and staticresponse, nor for a request without either credential. Called as the
// transaction is torn down, by its owner.
void h_update_user_record(h_txn_t* txn);
// A failed connection: a client's (device_port false) or a device's on a device server port.
void h_add_conn_fail(const char* addr, uint32_t port, const char* error, bool device_port);
// A device that connected in (event 1) or went (event 0). `dev_type` is a KD_dev_type_t.
void h_add_ipdevice_history(const char* addr, uint32_t port, uint32_t dev_type,
                            const char* serial, int event);

// CSV reports with a header row: the access records (user names, then API key ids), and the two
// histories newest first.
char* h_sysinfo_access();
char* h_sysinfo_connection_fails();
char* h_sysinfo_ipdev_history();
