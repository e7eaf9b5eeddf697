// The EMV load data: the loaders of the payment server's termload answers into the device's
// EMV record, the load information read, and the machines that pull, store and load the data.

#include "flows/device/load_data.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "core/config/settings.h"
#include "core/crypto/crypto.h"
#include "core/log/logging.h"
#include "core/results/results.h"
#include "core/runner/device_step.h"
#include "core/runner/kel_step.h"
#include "core/runner/machines.h"
#include "core/startup/startup.h"
#include "core/util/dict_text.h"
#include "core/util/user_id.h"
#include "core/vocab/vocab.h"
#include "flows/device/device_load.h"
#include "flows/flow_steps.h"
#include "flows/merchant/merchinfo.h"
#include "flows/server/kelvara.h"
#include "kbase/codec.h"
#include "kbase/csv.h"
#include "kbase/handles.hpp"
#include "kbase/status.h"
#include "kbase/wall_clock.hpp"
#include "kdevices/kd_dev.h"

namespace h::load {

// Maps the column names of the cardparams CSV to load fields; cardparams() walks the table for
// each row and looks each name up in the header. Both ctls_nocvm_limit and contact_nocvm_limit
// feed KD_LOAD_FIELD_NOCVM_LIMIT, and which side a value belongs to is told by the row's
// is_contactless flag, not by the column. rid_or_aid and is_contactless are absent here because
// they select the target instead of carrying a value.
const Column kCardparamColumns[24] = {
    {"offline_floor_limit", KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT},
    {"threshold_value_biased", KD_LOAD_FIELD_THRESHOLD_VALUE_BIASED},
    {"max_percent_biased", KD_LOAD_FIELD_MAX_PERCENT_BIASED},
    {"target_percent_random", KD_LOAD_FIELD_TARGET_PERCENT_RANDOM},
    {"tac_default", KD_LOAD_FIELD_TAC_DEFAULT},
    {"tac_deny", KD_LOAD_FIELD_TAC_DENY},
    {"tac_online", KD_LOAD_FIELD_TAC_ONLINE},
    {"default_ddol", KD_LOAD_FIELD_DEFAULT_DDOL},
    {"default_tdol", KD_LOAD_FIELD_DEFAULT_TDOL},
    {"term_ctls_rcpt_req", KD_LOAD_FIELD_TERM_CTLS_RCPT_REQ},
    {"term_option_status", KD_LOAD_FIELD_TERM_OPTION_STATUS},
    {"term_trans_info", KD_LOAD_FIELD_TERM_TRANS_INFO},
    {"merch_type_ind", KD_LOAD_FIELD_MERCH_TYPE_IND},
    {"ctls_floor_limit", KD_LOAD_FIELD_CTLS_FLOOR_LIMIT},
    {"ctls_nocvm_limit", KD_LOAD_FIELD_NOCVM_LIMIT},
    {"ctls_msr_aid_version", KD_LOAD_FIELD_CTLS_MSR_AID_VERSION},
    {"ctls_aid_version_list", KD_LOAD_FIELD_CTLS_AID_VERSION_LIST},
    {"ctls_default_udol", KD_LOAD_FIELD_CTLS_DEFAULT_UDOL},
    {"termcaps", KD_LOAD_FIELD_TERMCAPS},
    {"pinbypass_allowed", KD_LOAD_FIELD_PINBYPASS_ALLOWED},
    {"description", KD_LOAD_FIELD_DESCRIPTION},
    {"aid_version", KD_LOAD_FIELD_AID_VERSION},
    {"partial_matching", KD_LOAD_FIELD_PARTIAL_MATCHING},
    {"contact_nocvm_limit", KD_LOAD_FIELD_NOCVM_LIMIT},
};

// Terminal-wide values, set with a null id because they belong to no single AID. termcaps also
// stands in the card table, where it is set for one RID or AID. Keys of the answer that are not
// listed here are not passed to the load.
const Column kTermparamKeys[8] = {
    {"countrycode", KD_LOAD_FIELD_COUNTRYCODE},
    {"currencycode", KD_LOAD_FIELD_CURRENCYCODE},
    {"currencyexp", KD_LOAD_FIELD_CURRENCYEXP},
    {"termcaps", KD_LOAD_FIELD_TERMCAPS},
    {"addltermcaps", KD_LOAD_FIELD_ADDLTERMCAPS},
    {"termtype", KD_LOAD_FIELD_TERMTYPE},
    {"loa_id", KD_LOAD_FIELD_LOA_ID},
    {"emv_testmode", KD_LOAD_FIELD_EMV_TESTMODE},
};

namespace {

// A null text gives a null pointer, so callers test the pointer and then the row count. The first
// line of the text is taken as the header, which is what lets cell() address columns by name.
k::CsvPtr parse_csv(const char* text) {
  return k::CsvPtr(text ? K_csv_parse(text, strlen(text), ',', '"', K_CSV_HEADER, nullptr, 0)
                        : nullptr);
}

// Turns a null cell into an empty string, so callers can test the first character or measure the
// length without a null check. An absent cell and an empty one therefore look the same to them.
const char* cell(const K_csv_t* csv, const char* name, size_t row) {
  const char* v = K_csv_get_cell(csv, name, row);
  return v ? v : "";
}

// Always returns false, so that a loader can set the error and leave in one statement. `err` must
// not be null.
bool fail(Error* err, int code, const char* text) {
  err->code = code;
  err->text = text;
  return false;
}

// Accepts both letter cases and gives -1 for other characters, the string terminator included,
// which lets the caller reject a byte by testing for a negative value.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  for (const std::string& x : list)
    if (x == s) return true;
  return false;
}

// Builds the log line of card applications. With contact {A, B} and contactless {B, C} the first
// loop adds "A(C)" and "B(C/CL)", the second adds only "C(CL)" because B is already listed, giving
// "AIDs: A(C), B(C/CL), C(CL)". Two empty lists give "AIDs: NONE".
std::string aid_summary(const std::vector<std::string>& contact,
                        const std::vector<std::string>& contactless) {
  std::string out;
  auto add = [&out](const std::string& aid, const char* tag) {
    if (!out.empty()) out += ", ";
    out += aid;
    out += tag;
  };
  for (const std::string& aid : contact) add(aid, contains(contactless, aid) ? "(C/CL)" : "(C)");
  for (const std::string& aid : contactless)
    if (!contains(contact, aid)) add(aid, "(CL)");
  return "AIDs: " + (out.empty() ? std::string("NONE") : out);
}

}  // namespace

// Adds one key per CSV row and stops at the first row the load refuses. Rows added before that
// stay in `load`, so a caller that gets false has to discard the whole load. A text with a header
// but no rows is an error too.
bool capks(KD_load_t* load, const char* text, Error* err) {
  k::CsvPtr csv = parse_csv(text);
  if (!csv || K_csv_get_numrows(csv.get()) == 0)
    return fail(err, H_ERRCODE_FAILURE, "Invalid aidlist data");
  for (size_t row = 0; row < K_csv_get_numrows(csv.get()); ++row) {
    const K_csv_t* c = csv.get();
    if (!KD_load_add_capk(load, cell(c, "rid", row), cell(c, "key_index", row),
                          cell(c, "modulus", row), cell(c, "exponent", row),
                          cell(c, "checksum", row)))
      return fail(err, H_ERRCODE_KELVARA_ERROR, "Failed to set capks");
  }
  return true;
}

// Sets each filled cell of a row on the row's RID or AID, separately for contact and contactless.
// `aids` may be null; it is written only on success.
bool cardparams(KD_load_t* load, const char* text, std::string* aids, Error* err) {
  k::CsvPtr csv = parse_csv(text);
  if (!csv || K_csv_get_numrows(csv.get()) == 0)
    return fail(err, H_ERRCODE_FAILURE, "Invalid cardparams data");
  std::vector<std::string> contact, contactless;
  for (size_t row = 0; row < K_csv_get_numrows(csv.get()); ++row) {
    const K_csv_t* c = csv.get();
    const char* id = cell(c, "rid_or_aid", row);
    const bool cl = h_settings_truth(cell(c, "is_contactless", row));
    for (const Column& col : kCardparamColumns) {
      const char* v = cell(c, col.name, row);
      // An empty cell leaves the field unset for this id instead of overwriting it with an empty
      // value.
      if (*v) KD_load_set_emvfield(load, id, col.field, v, cl);
    }
    // A RID is 5 bytes, so 10 hex digits; only a longer id names a full AID. "A000000003" sets its
    // fields above but stays out of the summary, while "A0000000031010" is listed. An AID with
    // several rows on the same side is listed once.
    if (strlen(id) > 10) {
      std::vector<std::string>& list = cl ? contactless : contact;
      if (!contains(list, id)) list.emplace_back(id);
    }
  }
  if (aids) *aids = aid_summary(contact, contactless);
  return true;
}

// Reads serialized key-value text, not CSV. `cashback` may be null; when given it is written on
// each successful call, with false when addltermcaps is missing, shorter than two digits or not
// hex.
bool termparams(KD_load_t* load, const char* text, bool* cashback, Error* err) {
  k::DictPtr d(h_dict_deserialize(text));
  if (!d) return fail(err, H_ERRCODE_FAILURE, "Invalid termparams data");
  for (const Column& key : kTermparamKeys) {
    const char* v = K_hash_dict_get(d.get(), key.name);
    if (v && *v) KD_load_set_emvfield(load, nullptr, key.field, v, false);
  }
  bool allowed = false;
  const char* caps = K_hash_dict_get(d.get(), "addltermcaps");
  if (caps && strlen(caps) >= 2) {
    // Joins the first two hex digits into one byte: "F0" gives 15 and 0, so 0xF0, which has bit
    // 0x10 set and allows cash back; "60" gives 0x60, which does not.
    const int hi = hex_digit(caps[0]), lo = hex_digit(caps[1]);
    // Cash back is bit 0x10 of the first byte of the additional terminal capabilities.
    allowed = hi >= 0 && lo >= 0 && (((hi << 4) | lo) & 0x10);
  }
  if (cashback) *cashback = allowed;
  return true;
}

void industry(KD_load_t* load, const char* text) {
  KD_load_set_emvfield(load, nullptr, KD_LOAD_FIELD_INDUSTRY, text, false);
}

// Prefixes the build number to the base64 form of the hex load id, so the same load id gets a
// different device id under another build. Build 12 with "0102" gives "12AQI=". An empty or
// undecodable load id yields the build number alone.
std::string device_loadid(int build, std::string_view loadid) {
  std::string out = std::to_string(build);
  k::BufPtr bytes(K_buf_create(loadid.size() / 2 + 1));
  if (loadid.empty() || !K_hex_decode(loadid.data(), loadid.size(), bytes.get())) return out;
  char* b64 = K_base64_encode(K_buf_data(bytes.get()), K_buf_len(bytes.get()));
  if (b64) out += b64;
  free(b64);
  // Caps the id at 511 characters; cutting at the end keeps the build number in front intact.
  if (out.size() > 511) out.resize(511);
  return out;
}

// Two lookups, the second keyed by the first: the terminal's row gives its LOAs, and their hash
// together with the user finds the load id. The results go into txn->db_result, which must already
// exist. Missing rows are not a failure; they leave empty strings, and an empty "loadid" is how
// callers learn that none is known.
int loadid_info_pull(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  K_hash_dict_t* out = txn->db_result.get();
  auto put = [out](const char* key, const std::string& v) {
    K_hash_dict_insert(out, key, v.c_str());
  };
  // Keeps a message the database layer has already written and hands rc back unchanged, so the
  // caller can still tell a busy database from other failures.
  auto failed = [errbuf, errlen](int rc) {
    if (errbuf && errlen && !*errbuf)
      k::copy_text("Failed to pull loadid information", errbuf, errlen);
    return rc;
  };
  K_sql_stmt_t* st = nullptr;
  int rc = K_sql_stmt_create(trans, "SELECT loadid, loas, userid FROM terminal WHERE sid = ?", &st,
                             errbuf, errlen);
  // Each step runs only while the ones before succeeded, so rc holds the first failure when the
  // statement is destroyed and judged below.
  if (K_sql_result_is_success(rc)) rc = K_sql_stmt_bind(st, 0, K_sql_text(txn->dev_serial.c_str()));
  if (K_sql_result_is_success(rc)) rc = K_sql_stmt_fetch(st, errbuf, errlen);
  std::string loaded, loas, last_user;
  if (rc == K_SQL_SUCCESS) {
    const char* v = K_sql_stmt_get_text(st, 0, nullptr);
    loaded = v ? v : "";
    v = K_sql_stmt_get_text(st, 1, nullptr);
    loas = v ? v : "";
    int64_t user = 0;
    // A user that cannot be read as an integer leaves last_userid empty instead of failing the
    // lookup.
    if (K_sql_stmt_get_int64(st, 2, &user)) last_user = std::to_string(user);
  }
  // The column texts were copied into strings above, so the statement can go before they are used.
  K_sql_stmt_destroy(st);
  if (rc != K_SQL_SUCCESS && rc != K_SQL_NOROWS) return failed(rc);
  // Hashes the LOAs even when they are empty, so a terminal without any still has a definite key
  // for the loadid_info lookup.
  char* hash = h_sha256(loas.c_str());
  const std::string loas_hash = hash ? hash : "";
  free(hash);
  put("loaded_loadid", loaded);
  put("loas", loas);
  put("loas_hash", loas_hash);
  put("last_userid", last_user);

  rc = K_sql_stmt_create(trans,
                         "SELECT loadid, load_config FROM loadid_info WHERE userid = ? AND "
                         "loas_hash = ?",
                         &st, errbuf, errlen);
  if (K_sql_result_is_success(rc))
    rc = K_sql_stmt_bind(st, 0, K_sql_int64(h_user_id_to_db(txn->user_id)));
  if (K_sql_result_is_success(rc)) rc = K_sql_stmt_bind(st, 1, K_sql_text(loas_hash.c_str()));
  if (K_sql_result_is_success(rc)) rc = K_sql_stmt_fetch(st, errbuf, errlen);
  std::string loadid, config;
  if (rc == K_SQL_SUCCESS) {
    const char* v = K_sql_stmt_get_text(st, 0, nullptr);
    loadid = v ? v : "";
    v = K_sql_stmt_get_text(st, 1, nullptr);
    config = v ? v : "";
  }
  K_sql_stmt_destroy(st);
  if (rc != K_SQL_SUCCESS && rc != K_SQL_NOROWS) return failed(rc);
  put("dev_loadid", device_loadid(h_build_number(), loadid));
  put("loadid", loadid);
  put("load_config", config);
  return K_SQL_SUCCESS;
}

}  // namespace h::load

namespace {

using h::flows::T;

constexpr uint32_t kStatus = 26;  // DEVICELOAD
// These names serve as keys in db_params, as the command column of ld and as part of the memo key,
// and their order is the order in which a load is built. A rename would leave stored rows
// unreachable.
constexpr const char* kCommands[] = {"capks", "cardparams", "termparams", "industry"};

const char* result_of(const h_txn_t* txn, const char* key) {
  const char* v = h::dict_value(txn->db_result, key);
  return v ? v : "";
}

// Writes only into an empty buffer, so a more exact message from a deeper call survives the
// general one.
void fail_text(char* errbuf, size_t errlen, const char* text) {
  if (errbuf && errlen && !*errbuf) k::copy_text(text, errbuf, errlen);
}

// Sets the result under txn's lock: the jobs run without it.
void job_result(h_txn_t* txn, int code, const std::string& text) {
  std::lock_guard g(txn->lock);
  h_txn_set_result(txn, code, "%s", text.c_str());
}

// "h_forceload" of a deviceload is "full" or true.
bool forced(const h_txn_t* txn) {
  bool stop = false;
  // Other actions are not forced even when their request carries h_forceload. The `stop` answer is
  // not needed here.
  return txn->action == H_ACTION_DEVICELOAD &&
         h::load::forceload_needs(h::dict_value(txn->request, "h_forceload"), &stop) != 0;
}

// The load ids whose last use this process wrote, by load id: a load id in use is written again
// after a minute, not on every request (the clean-up reads the time in days). 1 when its row was
// there, 0 when the write found none.
h::flows::DbMemo& use_memo() {
  static auto* memo = new h::flows::DbMemo;  // lives as long as the process
  return *memo;
}

// The stored commands' texts, by load id and command: a load id's commands change only when a
// pull stores them, which forgets every memo.
h::flows::Memo<std::string>& data_memo() {
  static auto* memo = new h::flows::Memo<std::string>;  // lives as long as the process
  return *memo;
}
std::string data_key(const std::string& loadid, const char* command) {
  return loadid + "/" + command;
}

// What loadid_info_pull puts into db_result.
constexpr const char* kInfoKeys[] = {"loaded_loadid", "loas",   "loas_hash",  "last_userid",
                                     "dev_loadid",    "loadid", "load_config"};

// The load information of each terminal as a job last read it, by serial, for the user it was
// read for.
struct Info {
  // Compared when the entry is read, so that a terminal now used by another user does not get the
  // load id of the earlier one.
  std::string user;
  std::vector<std::pair<std::string, std::string>> pairs;
};
h::flows::Memo<Info>& info_memo() {
  static auto* memo = new h::flows::Memo<Info>;  // lives as long as the process
  return *memo;
}

// Keeps the load information a job read into db_result after the memos were at `since`.
void keep_info(const h_txn_t* txn, uint64_t since) {
  Info info{h::flows::user_key(txn->user_id), {}};
  // Keys without a value are kept as empty strings, so a result rebuilt from the memo holds the
  // same set of keys.
  for (const char* key : kInfoKeys) info.pairs.emplace_back(key, result_of(txn, key));
  info_memo().put_read(txn->dev_serial, std::move(info), since);
}

// Records the load id's use; a row that was not there is made when `insert` is set.
int touch_meta(K_sql_trans_t* trans, const char* loadid, bool insert, char* errbuf, size_t errlen) {
  int64_t row = 0;
  // A remembered 0 skips the write as well as a 1 does; callers that need the row to exist must
  // look at the value, as ld_check_kept does. With `insert` set the memo is not consulted, because
  // the row has to be there afterwards.
  if (!insert && use_memo().get(loadid, &row)) return K_SQL_SUCCESS;
  const int64_t now = k::wall_clock().now();
  uint64_t changes = 0;
  const K_sql_value_t args[] = {K_sql_int64(now), K_sql_text(loadid)};
  int rc = K_sql_exec(trans, "UPDATE ld_meta SET last_use_ts = ? WHERE loadid = ?", args, 2,
                      &changes, errbuf, errlen);
  // The update goes first and its change count decides: an insert follows only when no row
  // matched. Without `insert` a missing row is no error and is merely remembered as 0.
  if (insert && K_sql_result_is_success(rc) && changes == 0)
    rc = h::flows::exec(trans, "INSERT INTO ld_meta (loadid, last_use_ts) VALUES (?, ?)",
                        {K_sql_text(loadid), K_sql_int64(now)}, errbuf, errlen);
  // A transaction that fails to commit leaves the time older by at most the memo's minute.
  if (K_sql_result_is_success(rc)) use_memo().put(loadid, changes > 0 || insert ? 1 : 0);
  return rc;
}

}  // namespace

namespace h::load {

int kept_info_pull(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  // Taken before the query runs: if the memos are forgotten while it reads, the result no longer
  // matches this generation and is not kept as fresh.
  const uint64_t since = h::flows::memo_generation();
  const int rc = loadid_info_pull(trans, txn, errbuf, errlen);
  if (K_sql_result_is_success(rc)) keep_info(txn, since);
  return rc;
}

// "pull" = "false" when the user's load id for the device's LOAs is fully stored.
int ld_check(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  // Set before anything can go wrong, so "pull" stays "true" unless a stored ld_meta row is found.
  K_hash_dict_insert(txn->db_result.get(), "pull", "true");
  int rc = kept_info_pull(trans, txn, errbuf, errlen);
  bool found = false;
  std::string v;
  const char* loadid = result_of(txn, "loadid");
  if (K_sql_result_is_success(rc))
    rc = h::flows::query_value(trans, "SELECT loadid FROM ld_meta WHERE loadid = ?",
                               {K_sql_text(loadid)}, &found, &v, errbuf, errlen);
  // One ld_meta row stands for the whole set, since store_data writes it after the commands; the
  // ld rows need no counting here.
  if (K_sql_result_is_success(rc) && found) {
    K_hash_dict_insert(txn->db_result.get(), "pull", "false");
    rc = touch_meta(trans, loadid, false, errbuf, errlen);
  }
  if (!K_sql_result_is_success(rc)) fail_text(errbuf, errlen, "Failed to read device load data");
  return rc;
}

// Stores the pulled commands under db_params "loadid"; the ld_meta row comes last, so that a
// load id counts as stored only with all its commands.
int store_data(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  const std::string loadid = h::flows::param(txn, "loadid");
  K_hash_dict_remove(h::flows::params(txn), "loadid");
  int rc = K_SQL_SUCCESS;
  for (const char* command : kCommands) {
    // A command absent from db_params leaves its ld row as it was, while an empty text is stored
    // as a value of its own.
    const char* data = h::dict_value(txn->db_params, command);
    if (!data) continue;
    uint64_t changes = 0;
    const K_sql_value_t args[] = {K_sql_text(data), K_sql_text(loadid.c_str()),
                                  K_sql_text(command)};
    // Updates first and inserts only when no row changed, so pulling the same load id again
    // replaces its texts instead of adding rows.
    rc = K_sql_exec(trans, "UPDATE ld SET data = ? WHERE loadid = ? AND command = ?", args, 3,
                    &changes, errbuf, errlen);
    if (K_sql_result_is_success(rc) && changes == 0)
      rc = h::flows::exec(trans, "INSERT INTO ld (loadid, command, data) VALUES (?, ?, ?)",
                          {K_sql_text(loadid.c_str()), K_sql_text(command), K_sql_text(data)},
                          errbuf, errlen);
    // Leaving at the first failure also skips the ld_meta write below, so this run does not mark a
    // half-stored set as complete.
    if (!K_sql_result_is_success(rc)) break;
  }
  if (K_sql_result_is_success(rc)) rc = touch_meta(trans, loadid.c_str(), true, errbuf, errlen);
  if (!K_sql_result_is_success(rc)) fail_text(errbuf, errlen, "Failed to store device load data");
  h::flows::forget_db_memos();  // a terminal's card data may be new
  return rc;
}

namespace {

// One stored command's text into `load`: false with *e set. *cashback tells that the terminal
// parameters allow cash back.
bool apply_command(const h_txn_t* txn, KD_load_t* load, const char* command,
                   const std::string& data, bool* cashback, Error* e) {
  // A merchant without an industry stores none: nothing to set.
  if (data.empty() && strcmp(command, "industry") == 0) return true;
  // Catches a missing ld row as well, since load_command passes on an empty text when nothing was
  // found. Only industry may be empty.
  if (data.empty()) {
    *e = Error{H_ERRCODE_FAILURE, std::string("Invalid ") + command + " data: empty"};
    return false;
  }
  if (strcmp(command, "capks") == 0) return capks(load, data.c_str(), e);
  if (strcmp(command, "cardparams") == 0) {
    std::string aids;
    if (!cardparams(load, data.c_str(), &aids, e)) return false;
    // Other actions log the AIDs only when their key-load needs include EMV.
    if (txn->action == H_ACTION_DEVICELOAD || (txn->key_load_needs & H_LOAD_NEED_EMV))
      h_logging_log(H_LOG_INFO, txn->log_id, H_LOGID_TRAN, "[DEV 0x%llX] DEVICE '%s' %s",
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(txn->dev)),
                    txn->dev_uid.c_str(), aids.c_str());
    return true;
  }
  if (strcmp(command, "termparams") == 0) return termparams(load, data.c_str(), cashback, e);
  // Reached for whatever the tests above did not match, today only industry. A new entry in
  // kCommands needs its own branch above, or its text would be set as the industry.
  industry(load, data.c_str());
  return true;
}

// The commands a load of txn's device is built from.
template <class Fn>
bool each_command(const h_txn_t* txn, Fn&& fn) {
  // Without EMV no command is visited and the answer is true, so the caller still finishes a load
  // that carries only the load id and the configuration.
  if (!emv_wanted(txn)) return true;
  for (const char* command : kCommands) {
    // An opened device gets only its terminal parameters again; the keys, card parameters and
    // industry are left out.
    if (txn->dev_opened && strcmp(command, "termparams") != 0) continue;
    if (!fn(command)) return false;
  }
  return true;
}

// One stored command into `load`; false with the result set. The text read is kept when the
// memos are still at `since`.
bool load_command(K_sql_trans_t* trans, h_txn_t* txn, KD_load_t* load, const char* loadid,
                  const char* command, uint64_t since, int* sql_rc) {
  bool found = false;
  std::string data;
  char err[256] = "";
  *sql_rc = h::flows::query_value(trans, "SELECT data FROM ld WHERE loadid = ? AND command = ?",
                                  {K_sql_text(loadid), K_sql_text(command)}, &found, &data, err,
                                  sizeof err);
  // The raw database code goes back through sql_rc, because false alone would not let load_data
  // tell a busy database from bad data.
  if (!K_sql_result_is_success(*sql_rc)) {
    job_result(txn, H_ERRCODE_DEVICE_NOT_LOADED, std::string("Failed to get data for ") + command);
    return false;
  }
  // Only a row that exists is remembered. A missing one is read again next time, and load_kept
  // cannot build from it.
  if (found) data_memo().put_read(data_key(loadid, command), data, since);
  Error e;
  bool cashback = false;
  if (!apply_command(txn, load, command, data, &cashback, &e)) {
    job_result(txn, e.code, e.text);
    return false;
  }
  if (cashback) {
    std::lock_guard g(txn->lock);
    // The job runs without the lock, so it is taken for this one change. The flag is only added
    // here, not cleared when cash back is not allowed.
    txn->keys_loaded |= H_KEYS_LOADED_CASHBACK_ALLOWED;
  }
  return true;
}

void set_config(h_txn_t* txn, KD_load_t* load) {
  // Blanks the tip and cash back fields first; they then get a value only when the transaction's
  // flags permit it and the merchant has one. The placeholder amount comes from the request and
  // does not depend on either.
  KD_load_set_configfield(load, KD_LOAD_CONFIG_TIP_OPTIONS, "");
  KD_load_set_configfield(load, KD_LOAD_CONFIG_CASHBACK_OPTIONS, "");
  KD_load_set_configfield(load, KD_LOAD_CONFIG_CASHBACK_MAX, "");
  KD_load_set_configfield(load, KD_LOAD_CONFIG_QC_PLACEHOLDER_AMOUNT,
                          h::dict_value(txn->request, "h_placeholder_amount"));
  // Without merchant information the lookup below yields empty strings, so the blank settings
  // above remain.
  const K_hash_dict_t* amounts = txn->merchinfo ? txn->merchinfo->amounts.get() : nullptr;
  auto amount = [amounts](const char* key) {
    const char* v = amounts ? K_hash_dict_get(amounts, key) : nullptr;
    return v ? v : "";
  };
  if (!(txn->flags & H_FLAG_NOTIP) && *amount("tippercent"))
    KD_load_set_configfield(load, KD_LOAD_CONFIG_TIP_OPTIONS, amount("tippercent"));
  if (!(txn->flags & H_FLAG_NOCASHBACK)) {
    if (*amount("cashback"))
      KD_load_set_configfield(load, KD_LOAD_CONFIG_CASHBACK_OPTIONS, amount("cashback"));
    if (*amount("cashbackmax"))
      KD_load_set_configfield(load, KD_LOAD_CONFIG_CASHBACK_MAX, amount("cashbackmax"));
  }
}

}  // namespace

// Builds the device's EMV record into txn->load. A failure removes the load id's ld_meta row so
// that the next request pulls again; that removal is committed with the failure.
int load_data(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  const uint64_t since = h::flows::memo_generation();  // for the command texts read below
  int rc = kept_info_pull(trans, txn, errbuf, errlen);
  if (!K_sql_result_is_success(rc)) return rc;
  const std::string loadid = result_of(txn, "loadid");
  // Without a load id there is no ld_meta row to remove, so this leaves with a plain failure
  // instead of going through the clean-up at the end.
  if (loadid.empty()) {
    {
      std::lock_guard g(txn->lock);
      if (txn->kel_down) h_txn_set_standin_initalize_failure(txn);
    }
    job_result(txn, H_ERRCODE_DEVICE_NOT_LOADED,
               "Failed to get device loadid from the payment server");
    fail_text(errbuf, errlen, "Failed to load device load data");
    return K_SQL_FAILURE;
  }
  KD_load_t* load = KD_load_create();
  bool ok = load != nullptr && each_command(txn, [&](const char* command) {
              return load_command(trans, txn, load, loadid.c_str(), command, since, &rc);
            });
  // A busy database says nothing about the stored data, so the unfinished load is dropped and the
  // code returned without deleting the ld_meta row.
  if (rc == K_SQL_BUSY) {
    KD_load_destroy(load);
    return rc;
  }
  if (ok) {
    // The device gets the id that includes the build number, not the plain load id used as the key
    // in the tables.
    KD_load_set_emvfield(load, nullptr, KD_LOAD_FIELD_LOADID, result_of(txn, "dev_loadid"), false);
    set_config(txn, load);
    rc = touch_meta(trans, loadid.c_str(), false, errbuf, errlen);
    if (rc == K_SQL_BUSY) {
      KD_load_destroy(load);
      return rc;
    }
    ok = K_sql_result_is_success(rc);
  }
  if (!ok) {
    KD_load_destroy(load);
    {
      std::lock_guard g(txn->lock);
      // The general text is set only when no step has left a result of its own; an earlier one
      // such as "Invalid capks data: empty" stays.
      if (txn->result == H_ERRCODE_FAILURE_INITIAL || txn->result == H_ERRCODE_SUCCESS)
        h_txn_set_result(txn, H_ERRCODE_DBFAILURE, "DB Failure: Failed to load device load data");
    }
    // The return value below is that of the DELETE, which has to succeed for the removal to be
    // committed. This entry is therefore what tells post_load_data that the load failed.
    K_hash_dict_insert(txn->db_result.get(), "load_failed", "true");
    // Erased together with the row, so that ld_check_kept and load_kept do not go on treating the
    // load id as usable from memory.
    use_memo().erase(loadid);
    return h::flows::exec(trans, "DELETE FROM ld_meta WHERE loadid = ?",
                          {K_sql_text(loadid.c_str())}, errbuf, errlen);
  }
  std::lock_guard g(txn->lock);
  // txn owns its load, so an earlier one is released before the new one takes its place.
  KD_load_destroy(txn->load);
  txn->load = load;
  return K_SQL_SUCCESS;
}

// Rebuilds db_result as a job would have left it. False when the terminal has no entry or the
// entry was read for another user, and db_result is then untouched.
bool info_from_memo(h_txn_t* txn) {
  Info info;
  if (!info_memo().get(txn->dev_serial, &info) || info.user != h::flows::user_key(txn->user_id))
    return false;
  // Starts from an empty dictionary, so entries of an earlier step such as "pull" or "load_failed"
  // do not carry over.
  txn->db_result.reset(K_hash_dict_create(16, K_HASH_DICT_REQUEST));
  for (const auto& [key, value] : info.pairs)
    K_hash_dict_insert(txn->db_result.get(), key.c_str(), value.c_str());
  return true;
}

// After this the next lookup for the terminal misses the memo and its load information is read
// from the tables again.
void forget_info(const std::string& serial) { info_memo().erase(serial); }

// Gives ld_check's "no pull needed" answer without a job. It never answers that a pull is needed:
// false only means that memory cannot tell and the tables must be asked.
bool ld_check_kept(h_txn_t* txn) {
  int64_t row = 0;
  // The load id must be known, its use recorded lately, and its row found at that time; a
  // remembered 0 means the commands may not be stored.
  if (!info_from_memo(txn) || !*result_of(txn, "loadid") ||
      !use_memo().get(result_of(txn, "loadid"), &row) || row != 1)
    return false;
  K_hash_dict_insert(txn->db_result.get(), "pull", "false");
  return true;
}

// Builds the load from remembered texts alone and hands it to the caller, who owns it. Null means
// that something was missing or did not apply; no result is set, as the job will then do the work
// and report.
KD_load_t* load_kept(h_txn_t* txn) {
  int64_t row = 0;
  if (!info_from_memo(txn)) return nullptr;
  const std::string loadid = result_of(txn, "loadid");
  // The job records the use once a minute and reports every failure.
  if (loadid.empty() || !use_memo().get(loadid, &row)) return nullptr;
  KD_load_t* load = KD_load_create();
  bool cashback = false;
  const bool ok = load != nullptr && each_command(txn, [&](const char* command) {
                    std::string data;
                    Error e;
                    bool allowed = false;
                    // All commands the load needs must be remembered; one gap gives up the whole
                    // attempt instead of mixing in a database read.
                    if (!data_memo().get(data_key(loadid, command), &data) ||
                        !apply_command(txn, load, command, data, &allowed, &e))
                      return false;
                    // Collected over the commands because only termparams ever sets `allowed`; a
                    // plain assignment would let the industry step after it reset the answer.
                    cashback |= allowed;
                    return true;
                  });
  if (!ok) {
    KD_load_destroy(load);
    return nullptr;
  }
  KD_load_set_emvfield(load, nullptr, KD_LOAD_FIELD_LOADID, result_of(txn, "dev_loadid"), false);
  set_config(txn, load);
  // Set only once the load is complete, so an attempt that gives up leaves no mark on txn.
  if (cashback) txn->keys_loaded |= H_KEYS_LOADED_CASHBACK_ALLOWED;
  return load;
}

}  // namespace h::load

namespace {

// ---- "Process device loading data - Pull" ----

K_state_machine_status_t request(h_txn_t* txn, const char* command, bool loa) {
  // Starts a fresh request for each command, so nothing from the previous one, such as its "loa",
  // is sent along.
  txn->kel_req.reset(K_hash_dict_create(8, K_HASH_DICT_REQUEST));
  K_hash_dict_t* r = txn->kel_req.get();
  K_hash_dict_insert(r, "action", "termload");
  K_hash_dict_insert(r, "termload", command);
  // Only requests that depend on the LOAs carry them. They come from db_result, so the step that
  // reads the load information must run first.
  if (loa) K_hash_dict_insert(r, "loa", result_of(txn, "loas"));
  if (forced(txn)) K_hash_dict_insert(r, "reload", "yes");
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_req_capks(void* arg, uint64_t*) {
  return request(T(arg), "capks", false);
}
K_state_machine_status_t state_req_cardparams(void* arg, uint64_t*) {
  return request(T(arg), "cardparams", true);
}
K_state_machine_status_t state_req_termparams(void* arg, uint64_t*) {
  return request(T(arg), "termparams", true);
}
// The name given here has to match kCommands, because store_data looks the answer up in db_params
// under it.
K_state_machine_status_t state_keep_capks(void* arg, uint64_t*) {
  return h_kelvara_command_prepare_db_req_csv(T(arg), "capks");
}
K_state_machine_status_t state_keep_cardparams(void* arg, uint64_t*) {
  return h_kelvara_command_prepare_db_req_csv(T(arg), "cardparams");
}
// Kept as key-value text, the form termparams() deserializes; the other two answers are kept as
// CSV.
K_state_machine_status_t state_keep_termparams(void* arg, uint64_t*) {
  return h_kelvara_command_prepare_db_req_kvs(T(arg), "termparams");
}

K_state_machine_status_t state_industry(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  const char* code = h_merchinfo_to_code(txn);
  // Stores an empty text when there is no code. Without the entry store_data would skip the
  // command: an older code could stay in ld, and with no row at all nothing would be remembered
  // and load_kept would miss each time.
  K_hash_dict_insert(h::flows::params(txn), "industry", code ? code : "");
  return K_STATE_MACHINE_NEXT;
}

bool pre_store(void* arg, K_state_machine_status_t*, uint64_t*) {
  h_txn_t* txn = T(arg);
  // Travels with the commands in db_params, but store_data takes it out as their key.
  K_hash_dict_insert(h::flows::params(txn), "loadid", result_of(txn, "loadid"));
  txn->db_trans_fn = h::load::store_data;
  return true;
}

// ---- "Process device loading data - Load" ----

// A load built from the texts read less than a minute ago skips the job.
bool pre_load_data(void* arg, K_state_machine_status_t*, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (KD_load_t* load = h::load::load_kept(txn)) {
    KD_load_destroy(txn->load);  // the runner holds txn's lock
    txn->load = load;
    return false;
  }
  txn->db_trans_fn = h::load::load_data;
  return true;
}

K_state_machine_status_t post_load_data(void* arg, K_state_machine_status_t sub, uint64_t*) {
  // A job that did not finish normally keeps its own status; load_failed is meaningful only after
  // one that did.
  if (sub != K_STATE_MACHINE_DONE && sub != K_STATE_MACHINE_NEXT) return sub;
  return *result_of(T(arg), "load_failed") ? K_STATE_MACHINE_ERROR : K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_set_ld(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // Only starts the transfer: the device reports through h_devices_event_done, the next state
  // waits for it, and state_set_ld_process reads the outcome.
  const KD_result_t rc =
      KD_dev_set_ld(txn->dev, txn->load, txn->dev_opened != 0, h_devices_event_done, txn);
  // The device library keeps its own copy.
  KD_load_destroy(txn->load);
  // Cleared so that later code, which destroys txn->load before replacing it, does not release it
  // twice.
  txn->load = nullptr;
  if (rc == KD_RESULT_SUCCESS) return K_STATE_MACHINE_NEXT;
  h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Request Failure - Setting Load Data: %s",
                   KD_result_to_str(rc));
  return K_STATE_MACHINE_ERROR;
}

K_state_machine_status_t state_set_ld_process(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  K_hash_dict_t* kv = nullptr;
  const KD_result_t rc = h_devices_get_res(txn, &kv);
  h::Dict res(kv);
  // DONE ends the load machine here; the parent passes it on through post_ld_load.
  if (rc == KD_RESULT_SUCCESS) return K_STATE_MACHINE_DONE;
  if (rc == KD_RESULT_TIMEOUT) {
    h_txn_set_result(txn, H_ERRCODE_TIMEOUT, "Timeout setting device loading data");
  } else {
    // When the device gives no error text, the name of the result code fills the place, so the
    // message is never left with an empty end.
    const char* err = h::dict_value(res, "error");
    h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Failure - Setting Load Data: (%s) %s",
                     KD_result_to_str(rc), err && *err ? err : KD_result_to_str(rc));
  }
  return K_STATE_MACHINE_ERROR;
}

// ---- "Process device loading data" ----

enum : uint64_t { kLdStart = 1, kLdCheck = 2, kLdPull = 3, kLdLoad = 4 };

// Picks the entry point. Without EMV there is nothing to check or pull, so it goes straight to the
// load; a forced load skips the check and pulls at once; otherwise next_id is left alone and the
// check follows.
K_state_machine_status_t state_ld_start(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (!h::load::emv_wanted(txn)) {
    *next_id = kLdLoad;
  } else if (forced(txn)) {
    *next_id = kLdPull;
  }
  return K_STATE_MACHINE_NEXT;
}

bool pre_ld_check(void* arg, K_state_machine_status_t*, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (h::load::ld_check_kept(txn)) {
    *next_id = kLdLoad;  // as the post goes on when no pull is needed
    return false;
  }
  txn->db_trans_fn = h::load::ld_check;
  return true;
}

K_state_machine_status_t post_ld_check(void* arg, K_state_machine_status_t sub, uint64_t* next_id) {
  if (sub != K_STATE_MACHINE_DONE && sub != K_STATE_MACHINE_NEXT) return sub;
  // Only "true" lets the machine run on into the pull, which is next by id; other values jump over
  // it to the load.
  if (strcmp(result_of(T(arg), "pull"), "true") != 0) *next_id = kLdLoad;
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t post_ld_pull(void* arg, K_state_machine_status_t sub, uint64_t* next_id) {
  // When a connection failure is allowed, the pull's own status is ignored and the load goes on
  // with what is already stored. If no load id is known, load_data then reports it.
  if (h_kelvara_allow_connfail(T(arg))) {
    *next_id = kLdLoad;
    return K_STATE_MACHINE_NEXT;
  }
  // The end of the pull is not the end of the parent, so DONE becomes NEXT and the load follows.
  return sub == K_STATE_MACHINE_DONE ? K_STATE_MACHINE_NEXT : sub;
}

// Passes the status through unchanged, unlike post_ld_pull, because the load is the last step and
// its DONE should end the parent as well.
K_state_machine_status_t post_ld_load(void*, K_state_machine_status_t sub, uint64_t*) {
  return sub;
}

void insert_sub(K_state_machine_t* m, uint64_t id, const char* descr, K_state_machine_t* sub,
                K_state_machine_post_cb post) {
  K_state_machine_insert_sub_state_machine(m, id, kStatus, descr, sub, nullptr, post, nullptr, 0);
  // The caller hands `sub` over: it is destroyed once inserted and must not be used afterwards.
  K_state_machine_destroy(sub);
}

}  // namespace

// Fetches the three answers one after another, adds the industry and saves them all in one final
// step, so a pull that breaks off early stores none of its commands.
K_state_machine_t* h_create_state_machine_device_set_ld_pull() {
  K_state_machine_t* m =
      K_state_machine_create(kStatus, "Process device loading data - Pull", H_SM_FLAGS);
  // Reads the tables directly, not from the memo, and fills in the LOAs that the later requests
  // send.
  h::flows::insert_db_step(m, 1, "Checking LOAs", h::flows::trans_job<h::load::loadid_info_pull>,
                           nullptr);
  struct Step {
    const char* request;
    K_state_machine_state_cb build;
    const char* process;
    K_state_machine_state_cb keep;
  };
  const Step steps[] = {
      {"Requesting CAPKs", state_req_capks, "Processing CAPKs", state_keep_capks},
      {"Requesting card parameters", state_req_cardparams, "Processing card parameters",
       state_keep_cardparams},
      {"Requesting terminal parameters", state_req_termparams, "Processing terminal parameters",
       state_keep_termparams},
  };
  // Each entry takes three ids: build the request, send it, keep the answer. The three entries
  // fill 2 to 10, the industry gets 11 and the saving step 12. Adding an entry shifts the last two
  // by three.
  uint64_t id = 2;
  for (const Step& s : steps) {
    K_state_machine_insert_state(m, id++, kStatus, s.request, s.build, nullptr, 0);
    h_flow_insert_kelvara_step(m, id++, kStatus, s.request, nullptr, nullptr);
    K_state_machine_insert_state(m, id++, kStatus, s.process, s.keep, nullptr, 0);
  }
  K_state_machine_insert_state(m, id++, kStatus, "Processing industry", state_industry, nullptr, 0);
  h::flows::insert_db_step(m, id, "Saving loading information", pre_store, nullptr);
  return m;
}

// Four steps in a fixed order: build the load, hand it to the device, wait, judge the answer. The
// first may take the load from memory, but the device steps run either way.
K_state_machine_t* h_create_state_machine_device_set_ld_load() {
  K_state_machine_t* m =
      K_state_machine_create(kStatus, "Process device loading data - Load", H_SM_FLAGS);
  h::flows::insert_db_step(m, 1, "Reading device loading data", pre_load_data, post_load_data);
  K_state_machine_insert_state(m, 2, kStatus, "Setting device loading data", state_set_ld, nullptr,
                               0);
  K_state_machine_insert_state(m, 3, kStatus, "Setting device loading data",
                               h_devices_wait_for_device, nullptr, 0);
  K_state_machine_insert_state(m, 4, kStatus, "Setting device loading data", state_set_ld_process,
                               nullptr, 0);
  return m;
}

// Ties the parts together as start, check, pull and load. The ids give the default order, and the
// callbacks change next_id only to jump forward, so a new step must keep the load last and the
// pull right after the check.
K_state_machine_t* h_create_state_machine_device_set_ld() {
  constexpr char kDescr[] = "Process device loading data";
  K_state_machine_t* m = K_state_machine_create(kStatus, kDescr, H_SM_FLAGS);
  K_state_machine_insert_state(m, kLdStart, kStatus, kDescr, state_ld_start, nullptr, 0);
  h::flows::insert_db_step(m, kLdCheck, kDescr, pre_ld_check, post_ld_check);
  insert_sub(m, kLdPull, kDescr, h_create_state_machine_device_set_ld_pull(), post_ld_pull);
  insert_sub(m, kLdLoad, kDescr, h_create_state_machine_device_set_ld_load(), post_ld_load);
  return m;
}
