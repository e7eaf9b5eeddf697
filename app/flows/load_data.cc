// The EMV load data: the loaders of the payment server's termload answers into the device's
// EMV record, the load information read, and the machines that pull, store and load the data.

#include "flows/load_data.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "core/config/settings.h"
#include "core/crypto/crypto.h"
#include "core/startup/startup.h"
#include "core/util/dict_text.h"
#include "core/util/user_id.h"
#include "flows/flow_steps.h"
#include "kbase/codec.h"
#include "kbase/csv.h"
#include "kbase/handles.hpp"
#include "kbase/status.h"
#include "core/results/results.h"
#include "core/vocab/vocab.h"

namespace h::load {

// Turns the payment server's text answers into EMV fields of a device's load record, and reads the
// load information stored for a terminal. The CSV loaders walk rows and the terminal parameters
// come from a dictionary; this table and the next pair the server's names with the record's
// fields. Bad input is reported through Error with a false return. loadid_info_pull runs two
// queries in the caller's transaction, where the hash made from the first selects the row of the
// second, and leaves its results in db_result for later steps.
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

// These are set with a null id, so they belong to no single AID. termcaps is in both tables: here
// without an id, in a card row under that row's id.
const Column kTermparamKeys[8] = {
    {"countrycode", KD_LOAD_FIELD_COUNTRYCODE}, {"currencycode", KD_LOAD_FIELD_CURRENCYCODE},
    {"currencyexp", KD_LOAD_FIELD_CURRENCYEXP}, {"termcaps", KD_LOAD_FIELD_TERMCAPS},
    {"addltermcaps", KD_LOAD_FIELD_ADDLTERMCAPS}, {"termtype", KD_LOAD_FIELD_TERMTYPE},
    {"loa_id", KD_LOAD_FIELD_LOA_ID},           {"emv_testmode", KD_LOAD_FIELD_EMV_TESTMODE},
};

namespace {

// The first line is the header, which lets cells be found by name whatever the column order. Null
// text gives a null pointer, which the loaders report as invalid data.
k::CsvPtr parse_csv(const char* text) {
  return k::CsvPtr(text ? K_csv_parse(text, strlen(text), ',', '"', K_CSV_HEADER, nullptr, 0)
                        : nullptr);
}

// A missing cell reads as "", so callers can test the first character without a null check.
const char* cell(const K_csv_t* csv, const char* name, size_t row) {
  const char* v = K_csv_get_cell(csv, name, row);
  return v ? v : "";
}

// Returns false every time, so a loader can fill the error and leave in one statement.
bool fail(Error* err, int code, const char* text) {
  err->code = code;
  err->text = text;
  return false;
}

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

// Lists the contact AIDs first and tags those also found as contactless, then adds the
// contactless-only ones. Contact {A1, A2} with contactless {A2, A3} gives "AIDs: A1(C), A2(C/CL),
// A3(CL)"; two empty lists give "AIDs: NONE".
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

bool capks(KD_load_t* load, const char* text, Error* err) {
  k::CsvPtr csv = parse_csv(text);
  // A CSV with only a header has no rows and is refused like one that does not parse.
  if (!csv || K_csv_get_numrows(csv.get()) == 0)
    return fail(err, H_ERRCODE_FAILURE, "Invalid aidlist data");
  for (size_t row = 0; row < K_csv_get_numrows(csv.get()); ++row) {
    const K_csv_t* c = csv.get();
    // The first refused key ends the load with a different code from that of bad data. Keys added
    // from earlier rows are not taken back here, so the caller should not go on with this record
    // after a false return.
    if (!KD_load_add_capk(load, cell(c, "rid", row), cell(c, "key_index", row),
                          cell(c, "modulus", row), cell(c, "exponent", row),
                          cell(c, "checksum", row)))
      return fail(err, H_ERRCODE_KELVARA_ERROR, "Failed to set capks");
  }
  return true;
}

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
      // Empty cells are skipped, so a column the server left blank does not set its field to empty
      // text.
      if (*v) KD_load_set_emvfield(load, id, col.field, v, cl);
    }
    // A RID is 5 bytes, 10 hex digits; anything longer is a full AID. "A000000003" sets its fields
    // but is not listed, while "A0000000031010" is also put in the summary.
    if (strlen(id) > 10) {
      std::vector<std::string>& list = cl ? contactless : contact;
      // An AID repeated over several rows is listed once per interface.
      if (!contains(list, id)) list.emplace_back(id);
    }
  }
  if (aids) *aids = aid_summary(contact, contactless);
  return true;
}

bool termparams(KD_load_t* load, const char* text, bool* cashback, Error* err) {
  k::DictPtr d(h_dict_deserialize(text));
  if (!d) return fail(err, H_ERRCODE_FAILURE, "Invalid termparams data");
  for (const Column& key : kTermparamKeys) {
    const char* v = K_hash_dict_get(d.get(), key.name);
    if (v && *v) KD_load_set_emvfield(load, nullptr, key.field, v, false);
  }
  // Stays false when the capabilities are missing, shorter than two characters or not hexadecimal.
  bool allowed = false;
  const char* caps = K_hash_dict_get(d.get(), "addltermcaps");
  if (caps && strlen(caps) >= 2) {
    // "F0" gives 15 and 0, joined to 0xF0, which has the bit, so cash back is allowed; "60" gives
    // 0x60, which does not.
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

// The build number followed by the load id, converted from hex to base64. Build 12 with "0A0B"
// gives "12Cgs="; an empty or undecodable id gives just "12". Because the build leads, the text
// changes with a new build even when the load id stays the same.
std::string device_loadid(int build, std::string_view loadid) {
  std::string out = std::to_string(build);
  k::BufPtr bytes(K_buf_create(loadid.size() / 2 + 1));
  if (loadid.empty() || !K_hex_decode(loadid.data(), loadid.size(), bytes.get())) return out;
  char* b64 = K_base64_encode(K_buf_data(bytes.get()), K_buf_len(bytes.get()));
  if (b64) out += b64;
  free(b64);
  // Caps the text at 511 characters, cutting the end and keeping the build number in front.
  if (out.size() > 511) out.resize(511);
  return out;
}

int loadid_info_pull(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  K_hash_dict_t* out = txn->db_result.get();
  auto put = [out](const char* key, const std::string& v) { K_hash_dict_insert(out, key, v.c_str()); };
  // Fills in the general message only when the SQL layer left none, so a more precise text is
  // kept.
  auto failed = [errbuf, errlen](int rc) {
    if (errbuf && errlen && !*errbuf) k::copy_text("Failed to pull loadid information", errbuf, errlen);
    return rc;
  };
  K_sql_stmt_t* st = nullptr;
  int rc = K_sql_stmt_create(trans, "SELECT loadid, loas, userid FROM terminal WHERE sid = ?", &st,
                             errbuf, errlen);
  if (K_sql_result_is_success(rc)) rc = K_sql_stmt_bind(st, 0, K_sql_text(txn->dev_serial.c_str()));
  if (K_sql_result_is_success(rc)) rc = K_sql_stmt_fetch(st, errbuf, errlen);
  std::string loaded, loas, last_user;
  // A terminal without a row is not an error: all three texts stay empty and the pull goes on.
  if (rc == K_SQL_SUCCESS) {
    const char* v = K_sql_stmt_get_text(st, 0, nullptr);
    loaded = v ? v : "";
    v = K_sql_stmt_get_text(st, 1, nullptr);
    loas = v ? v : "";
    int64_t user = 0;
    if (K_sql_stmt_get_int64(st, 2, &user)) last_user = std::to_string(user);
  }
  K_sql_stmt_destroy(st);
  if (rc != K_SQL_SUCCESS && rc != K_SQL_NOROWS) return failed(rc);
  // The loas text is hashed even when empty, so a terminal without a row still has a key for the
  // second query.
  char* hash = h_sha256(loas.c_str());
  const std::string loas_hash = hash ? hash : "";
  free(hash);
  // Stored before the second query, so these four values are in db_result even if that query
  // fails.
  put("loaded_loadid", loaded);
  put("loas", loas);
  put("loas_hash", loas_hash);
  put("last_userid", last_user);

  // The lookup needs both the user and the hash: the same loas under another user is a different
  // row.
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
  // Without a matching row the load id is empty, so dev_loadid holds only the build number and
  // loadid and load_config are put as "".
  put("dev_loadid", device_loadid(h_build_number(), loadid));
  put("loadid", loadid);
  put("load_config", config);
  // Returned in place of the last fetch's code, which may be K_SQL_NOROWS, so a missing row does
  // not look like a failure to the caller.
  return K_SQL_SUCCESS;
}

}  // namespace h::load
