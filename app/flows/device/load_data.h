#pragma once
// The pieces of the device load checks and load data that the machines share and the tests
// reach: the loaders of the payment server's load data into an EMV record, the load
// information read, and the decisions of the load check.

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "core/devices/devices.h"
#include "core/txn/txn.h"
#include "kdevices/kd_load.h"

// Key load needs (h_txn_t::key_load_needs).
enum : uint32_t {
  H_LOAD_NEED_FULL = 0x1,
  H_LOAD_NEED_EMV = 0x2,
  H_LOAD_NEED_MAC = 0x4,
  H_LOAD_NEED_E2E = 0x8,
};
// Set in h_txn_t::keys_loaded by the terminal parameters: the terminal's additional
// capabilities allow cash back.
enum : uint32_t { H_KEYS_LOADED_CASHBACK_ALLOWED = 0x10 };

namespace h::load {

struct Column {
  const char* name;
  KD_load_field_t field;
};
// The card parameter columns in the order they are applied (a later one wins on the same field).
extern const Column kCardparamColumns[24];
// The terminal parameter keys, each a global field.
extern const Column kTermparamKeys[8];

// A refusal of a loader: result code and text.
struct Error {
  int code = 0;
  std::string text;
};

// The loaders of one stored text into `load`. False with *err filled.
bool capks(KD_load_t* load, const char* text, Error* err);
// *aids gets the AID summary ("AIDs: A0000000031010(C/CL), ..." or "AIDs: NONE").
bool cardparams(KD_load_t* load, const char* text, std::string* aids, Error* err);
// *cashback tells that the additional terminal capabilities allow cash back.
bool termparams(KD_load_t* load, const char* text, bool* cashback, Error* err);
void industry(KD_load_t* load, const char* text);

// The device form of a load identifier: the build number in decimal, then the identifier read
// as hexadecimal and written in base64. The build number alone when the identifier is empty or
// not hexadecimal.
std::string device_loadid(int build, std::string_view loadid);

// What the load identifier comparison chose.
enum class Compare { kSame, kRecheckUser, kChanged };
Compare compare_loadid(std::string_view expected, std::string_view actual,
                       std::string_view last_userid, uint32_t user_id);

// The load check's internal mark: the user re-check ran once already (cleared when it ends).
inline constexpr uint32_t kRecheckedUser = 0x100;

// The device counts as loadable by the load check (its needs without the full load).
bool device_loadable(uint32_t dev_caps, uint32_t merch_features, bool e2ekeys);
// The needs that "h_forceload" adds for a deviceload; *stop tells that no further check runs.
uint32_t forceload_needs(const char* forceload, bool* stop);
// The merchant has EMV card types and the device EMV.
bool emv_wanted(const h_txn_t* txn);

// The load information read: terminal row of txn's device and the user's load id into
// db_result. An SQL code, with "Failed to pull loadid information" on failure.
int loadid_info_pull(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen);

// The database jobs of the checks (SQL transaction jobs unless plain).
int check_expire(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen);
int update_data(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen);
int update_data_offline(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen);
bool check_e2e_ts(h_txn_t* txn);     // plain
bool set_need_loadid(h_txn_t* txn);  // plain
// The jobs of the load data: whether to pull, storing the pull, building txn->load.
int ld_check(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen);
int store_data(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen);
int load_data(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen);
// loadid_info_pull, its answer kept a minute for the terminal and user.
int kept_info_pull(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen);

// The same answers from what the jobs read less than a minute ago, on the request's lane (the
// runner holds txn's lock); false or NULL when something is not kept, and the job runs.
// info_from_memo: the kept load information into a fresh db_result. ld_check_kept: the same
// with "pull" = "false" for a load id in use. load_kept: txn's load built from the kept texts.
bool info_from_memo(h_txn_t* txn);
bool ld_check_kept(h_txn_t* txn);
KD_load_t* load_kept(h_txn_t* txn);
// The terminal's load information changed.
void forget_info(const std::string& serial);

}  // namespace h::load
