// The table forms of every schema version and the creation of a new database.

#include "core/store/schema.h"

#include <string.h>

#include <string>

#include "core/util/rand.h"

namespace h::store {
namespace {

// One column over the whole life of its table. A table form at minor version m takes the columns
// whose `since` is at most m, so `auth_type` of `user`, with 6, is absent at 1.5 and present at
// 1.6. Integer columns carry a `max_len` of 0.
struct Col {
  const char* name;
  K_sql_coltype_t type;
  size_t max_len;
  int since;  // the first minor version that has the column
};

// One table in all its versions at once: a version is never stored, it is filtered out of `cols`
// and `key` on request.
struct Form {
  const char* name;
  std::vector<Col> cols;
  std::vector<const char*> key;  // a key column is part of the key in every version it exists in
};

constexpr K_sql_coltype_t I16 = K_SQL_COL_INT16;
constexpr K_sql_coltype_t I32 = K_SQL_COL_INT32;
constexpr K_sql_coltype_t I64 = K_SQL_COL_INT64;
constexpr K_sql_coltype_t TXT = K_SQL_COL_TEXT;

// In creation order. Columns keep the order of the current form; `since` drops the ones a version
// did not have yet. The form of `mcommand` before 1.1 is only what tests build: the step to 1.1
// drops that table whatever it held.
const std::vector<Form>& forms() {
  // Built on the first call and kept until the program ends, so the pointers that find_form()
  // hands out stay valid. The migration rebuilds old forms from these same entries: a new column
  // needs the minor version that brings it as its `since`, because with 0 it would also turn up in
  // the temporary copies of older versions.
  static const std::vector<Form> kForms = {
      {"kelvara", {{"id", I16, 0, 0}, {"host", TXT, 128, 0}}, {"id"}},
      {"mcommand",
       {{"kelvaraid", I16, 0, 0},
        {"command", TXT, 32, 0},
        {"data", TXT, 524288000, 0},
        {"next_pull_ts", I64, 0, 1}},
       {"kelvaraid", "command"}},
      {"user",
       {{"id", I32, 0, 0},
        {"auth_type", I32, 0, 6},
        {"username", TXT, 128, 0},
        {"profile_id", TXT, 128, 7},
        {"kelvaraid", I16, 0, 0},
        {"password_hash", TXT, 256, 0},
        {"next_pull_ts", I64, 0, 0},
        {"last_seen_ts", I64, 0, 0}},
       {"id", "kelvaraid"}},
      {"command",
       {{"userid", I32, 0, 0}, {"command", TXT, 32, 0}, {"data", TXT, 65536, 0}},
       {"userid", "command"}},
      {"terminal",
       {{"sid", TXT, 64, 0},
        {"loadid", TXT, 128, 0},
        {"loas", TXT, 8192, 0},
        {"userid", I32, 0, 3},
        {"next_loadid_ts", I64, 0, 0},
        {"next_e2e_ts", I64, 0, 0},
        {"next_dt_ts", I64, 0, 0},
        {"last_open_ts", I64, 0, 0}},
       {"sid"}},
      {"tcommand",
       {{"sid", TXT, 64, 0}, {"command", TXT, 32, 0}, {"data", TXT, 65536, 0}},
       {"sid", "command"}},
      {"loadid_info",
       {{"userid", I32, 0, 0},
        {"loas_hash", TXT, 128, 0},
        {"loadid", TXT, 128, 0},
        {"load_config", TXT, 1024, 0}},
       {"userid", "loas_hash", "loadid"}},
      {"ld",
       {{"loadid", TXT, 128, 0}, {"command", TXT, 32, 0}, {"data", TXT, 65536, 0}},
       {"loadid", "command"}},
      {"ld_meta", {{"loadid", TXT, 128, 0}, {"last_use_ts", I64, 0, 0}}, {"loadid"}},
      {"stored_keys",
       {{"userid", I32, 0, 0},
        {"pubkey", TXT, 10240, 0},
        {"pubkeyid", TXT, 64, 0},
        {"pubkey_type", TXT, 64, 0},
        {"next_pull_ts", I64, 0, 0}},
       {"userid"}},
      {"stored_trans",
       {{"h_ttid", I64, 0, 0}, {"userid", I32, 0, 0}, {"key", TXT, 32, 0}, {"val", TXT, 65536, 0}},
       {"h_ttid", "userid", "key"}},
      {"stored_trans_meta",
       {{"h_ttid", I64, 0, 0},
        {"userid", I32, 0, 0},
        {"stored_ts", I64, 0, 0},
        {"last_send_ts", I64, 0, 0},
        {"amount", I64, 0, 0},
        {"type", I64, 0, 0},
        {"proc_retry_cnt", I64, 0, 8}},
       {"h_ttid", "userid"}},
      {"stored_response",
       {{"h_ttid", I64, 0, 0},
        {"userid", I32, 0, 0},
        {"key", TXT, 32, 0},
        {"val", TXT, 65536, 0},
        {"type", I64, 0, 2}},
       {"h_ttid", "userid", "key", "type"}},
      {"stored_response_meta",
       {{"h_ttid", I64, 0, 0}, {"ttid", I64, 0, 0}, {"userid", I32, 0, 0}, {"stored_ts", I64, 0, 0}},
       {"h_ttid", "userid"}},
      {"misc", {{"key", TXT, 32, 0}, {"val", TXT, 256, 0}}, {"key"}},
  };
  return kForms;
}

// A null or unknown `base` gives nullptr, which the callers turn into an empty result.
const Form* find_form(const char* base) {
  for (const Form& f : forms())
    if (base && strcmp(f.name, base) == 0) return &f;
  return nullptr;
}

// False for a name the table does not have at all, as well as for a column that comes later than
// `minor`.
bool has_column(const Form& f, const char* col, int minor) {
  for (const Col& c : f.cols)
    if (strcmp(c.name, col) == 0) return c.since <= minor;
  return false;
}

// Never returns K_SQL_SUCCESS, whatever `code` is, so a caller cannot take a reported failure for
// success. Text longer than the buffer is cut.
int fail(int code, char* errbuf, size_t errlen, const std::string& text) {
  if (errbuf && errlen) snprintf(errbuf, errlen, "%s", text.c_str());
  return code == K_SQL_SUCCESS ? K_SQL_FAILURE : code;
}

}  // namespace

// Returns null for an unknown `base` or when the table object cannot be created. `name` replaces
// only the table's name, which is how the migration gives an old form its `_temp` name.
Table table_form(const char* base, int minor, const char* name, bool with_key) {
  const Form* f = find_form(base);
  if (!f) return nullptr;
  Table t(K_sql_table_create(name ? name : f->name));
  if (!t) return nullptr;
  for (const Col& c : f->cols)
    if (c.since <= minor) K_sql_table_add_column(t.get(), c.name, c.type, c.max_len, 0);
  // The key follows the columns: `stored_response` at 1.1 is keyed by `h_ttid`, `userid` and
  // `key`, and `type` joins them at 1.2. Without a key, rows that agree in all of these can stand
  // side by side until they are told apart.
  if (with_key) {
    for (const char* k : f->key)
      if (has_column(*f, k, minor)) K_sql_table_add_primary_key(t.get(), k);
  }
  return t;
}

// Applies the same filter and order as table_form(), so the list fits a table made for the same
// `minor`: `terminal` gives seven names at 1.2 and eight at 1.3, with `userid` in fourth place. An
// unknown `base` gives an empty list.
std::vector<std::string> columns_of(const char* base, int minor) {
  std::vector<std::string> out;
  if (const Form* f = find_form(base)) {
    for (const Col& c : f->cols)
      if (c.since <= minor) out.emplace_back(c.name);
  }
  return out;
}

const std::vector<const char*>& table_names() {
  static const std::vector<const char*> kNames = [] {
    std::vector<const char*> v;
    for (const Form& f : forms()) v.push_back(f.name);
    return v;
  }();
  return kNames;
}

// Every kind of success comes back as plain K_SQL_SUCCESS, so callers may compare with that one
// value. An unknown `base` ends as K_SQL_INVALID_USE, with the message built from the result code
// as there is no database text.
int create_table(K_sql_trans_t* trans, const char* base, int minor, const char* name,
                 char* errbuf, size_t errlen) {
  const char* shown = name ? name : base;
  Table t = table_form(base, minor, name);
  char err[256] = "";
  int rc = t ? K_sql_table_exec(t.get(), trans, err, sizeof err) : K_SQL_INVALID_USE;
  if (K_sql_result_is_success(rc)) return K_SQL_SUCCESS;
  return fail(rc, errbuf, errlen,
              std::string("Failed to create \"") + shown + "\" table: " +
                  (err[0] ? err : K_sql_result_to_str(rc)));
}

// Stops at the first failure and undoes nothing itself: removing the tables already made is left
// to the caller's transaction. The rows go in last, since `misc` has to exist first.
int create_schema(K_sql_trans_t* trans, int minor, char* errbuf, size_t errlen) {
  for (const char* name : table_names()) {
    int rc = create_table(trans, name, minor, nullptr, errbuf, errlen);
    if (rc != K_SQL_SUCCESS) return rc;
  }
  const std::string version = std::to_string(kSchemaMajor) + "." + std::to_string(minor);
  char err[256] = "";
  int rc;
  // Below 1.5 the id is left out because the step to 1.5 inserts it. A `db_id` row already there
  // would clash with that insert, `key` being the primary key of `misc`.
  if (minor >= 5) {
    const std::string id = new_db_id();
    const K_sql_value_t args[] = {K_sql_text("schema"), K_sql_text(version.c_str()),
                                  K_sql_text("db_id"), K_sql_text(id.c_str())};
    rc = K_sql_exec(trans, "INSERT INTO \"misc\" (\"key\", \"val\") VALUES (?, ?), (?, ?)", args,
                    4, nullptr, err, sizeof err);
  } else {
    const K_sql_value_t args[] = {K_sql_text("schema"), K_sql_text(version.c_str())};
    rc = K_sql_exec(trans, "INSERT INTO \"misc\" (\"key\", \"val\") VALUES (?, ?)", args, 2,
                    nullptr, err, sizeof err);
  }
  if (K_sql_result_is_success(rc)) return K_SQL_SUCCESS;
  return fail(rc, errbuf, errlen,
              std::string("Failed to set misc info: ") + (err[0] ? err : K_sql_result_to_str(rc)));
}

// The shift halves the random number, so 4294967295 would become 2147483647, and the id is its
// decimal text.
std::string new_db_id() { return std::to_string(h_gen_rand_uint() >> 1); }

// The condition is never true, so no row is read, yet the statement still fails if the table is
// missing. Other failures, such as a lost connection, also give false; `code` lets the caller tell
// them apart.
bool table_exists(K_sql_connpool_t* pool, const char* table, int* code, char* errbuf,
                  size_t errlen) {
  // Table names are ours, never a client's: they may be written into the statement.
  const std::string sql = std::string("SELECT 1 FROM \"") + table + "\" WHERE 1 = 0";
  int rc = K_sql_connpool_exec(pool, sql.c_str(), nullptr, 0, nullptr, errbuf, errlen);
  if (code) *code = rc;
  return K_sql_result_is_success(rc);
}

}  // namespace h::store
