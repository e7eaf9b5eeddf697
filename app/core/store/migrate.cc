// The schema version and the migration from 1.0 to 1.8. Each step runs in one SQL transaction
// together with its version write, so a step that fails anywhere leaves the database exactly at
// the last version that was written.

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/log/logging.h"
#include "core/store/schema.h"
#include "core/store/store.h"

namespace {

using h::store::columns_of;
using h::store::kSchemaMajor;
using h::store::kSchemaMinor;

constexpr int kTransAttempts = 5;

void put(char* err, size_t errlen, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void put(char* err, size_t errlen, const char* fmt, ...) {
  if (!err || !errlen) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(err, errlen, fmt, ap);
  va_end(ap);
}

int failed(int rc) { return K_sql_result_is_success(rc) ? K_SQL_FAILURE : rc; }
// The steps below answer 0 for success, so that `if (int rc = ...) return rc;` reads right.
int code(int rc) { return K_sql_result_is_success(rc) ? 0 : rc; }

std::string quoted_list(const std::vector<std::string>& cols, const char* prefix = "") {
  std::string s;
  for (const std::string& c : cols) {
    if (!s.empty()) s += ", ";
    s += prefix;
    s += "\"" + c + "\"";
  }
  return s;
}

// One migration step's statements inside its transaction; `target` is the minor version the
// step leads to. Every failure writes "Failed to update schema version to 1.<target> (<what>)".
class Step {
 public:
  Step(K_sql_trans_t* trans, int target, char* err, size_t errlen)
      : trans_(trans), target_(target), err_(err), errlen_(errlen) {}

  // Runs `sql` (no values are bound: every name in it is ours); on failure reports `what`.
  int exec(const std::string& sql, const char* what, const K_sql_value_t* args = nullptr,
           size_t nargs = 0) {
    char e[256] = "";
    int rc = K_sql_exec(trans_, sql.c_str(), args, nargs, nullptr, e, sizeof e);
    if (K_sql_result_is_success(rc)) return 0;
    put(err_, errlen_, "Failed to update schema version to %d.%d (%s): %s", kSchemaMajor, target_,
        what, e[0] ? e : K_sql_result_to_str(rc));
    return failed(rc);
  }

  int drop(const std::string& table, const char* what) {
    return exec("DROP TABLE \"" + table + "\"", what);
  }

  // Creates `base` in its form at `minor` under `name`.
  int create(const char* base, int minor, const std::string& name, const char* what,
             bool with_key = true) {
    h::store::Table t = h::store::table_form(base, minor, name.c_str(), with_key);
    char e[256] = "";
    int rc = t ? K_sql_table_exec(t.get(), trans_, e, sizeof e) : K_SQL_INVALID_USE;
    if (K_sql_result_is_success(rc)) return 0;
    put(err_, errlen_, "Failed to update schema version to %d.%d (%s): %s", kSchemaMajor, target_,
        what, e[0] ? e : K_sql_result_to_str(rc));
    return failed(rc);
  }

  int copy(const std::string& from, const std::string& to, const std::vector<std::string>& cols,
           const char* what) {
    const std::string list = quoted_list(cols);
    return exec("INSERT INTO \"" + to + "\" (" + list + ") SELECT " + list + " FROM \"" + from +
                    "\"",
                what);
  }

  // The temporary copy of `base` in its form at `old_minor`, filled with its columns `cols`
  // (all of that form when empty).
  int to_temp(const char* base, int old_minor, bool with_key = true,
              std::vector<std::string> cols = {}) {
    const std::string temp = std::string(base) + "_temp";
    // A temporary table left by an earlier failed run goes first; it may well not exist.
    char ignored[64];
    K_sql_exec(trans_, ("DROP TABLE IF EXISTS \"" + temp + "\"").c_str(), nullptr, 0, nullptr,
               ignored, sizeof ignored);
    if (int rc = create(base, old_minor, temp, "create temp", with_key)) return rc;
    if (cols.empty()) cols = columns_of(base, old_minor);
    return copy(base, temp, cols, "copy to temp");
  }

  // Drops `base`, creates it in its form at `target`, copies `cols` back from the temporary
  // table and drops that. `values` lists what goes into each column (the columns themselves when
  // empty).
  int from_temp(const char* base, const std::vector<std::string>& cols,
                const std::vector<std::string>& values = {}, bool opening_create_message = false) {
    const std::string temp = std::string(base) + "_temp";
    if (int rc = drop(base, "drop")) return rc;
    if (opening_create_message) {
      if (int rc = code(h::store::create_table(trans_, base, target_, nullptr, err_, errlen_)))
        return rc;
    } else if (int rc = create(base, target_, base, "create")) {
      return rc;
    }
    const std::string src = values.empty() ? quoted_list(cols) : join(values);
    if (int rc = exec("INSERT INTO \"" + std::string(base) + "\" (" + quoted_list(cols) +
                          ") SELECT " + src + " FROM \"" + temp + "\"",
                      "copy from temp"))
      return rc;
    return drop(temp, "drop temp");
  }

  static std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) s += (s.empty() ? "" : ", ") + x;
    return s;
  }

  // "a" IS NOT DISTINCT FROM "T"."a" AND ... over `cols`: a match that treats two empty values
  // as equal.
  static std::string match(const std::vector<std::string>& cols, const std::string& left,
                           const std::string& right) {
    std::string s;
    for (const std::string& c : cols) {
      if (!s.empty()) s += " AND ";
      s += left + ".\"" + c + "\" IS NOT DISTINCT FROM " + right + ".\"" + c + "\"";
    }
    return s;
  }

  int target() const { return target_; }
  char* err() { return err_; }
  size_t errlen() const { return errlen_; }
  K_sql_trans_t* trans() { return trans_; }

 private:
  K_sql_trans_t* trans_;
  int target_;
  char* err_;
  size_t errlen_;
};

// 1.0 -> 1.1: the cached commands get their new table.
int step_1_1(Step& s) {
  if (int rc = s.drop("mcommand", "drop")) return rc;
  return s.create("mcommand", 1, "mcommand", "table create");
}

// 1.1 -> 1.2: stored responses get their type: every existing pair is a response pair.
int step_1_2(Step& s) {
  if (int rc = s.to_temp("stored_response", 1)) return rc;
  const std::vector<std::string> cols = {"h_ttid", "userid", "key", "val", "type"};
  if (int rc = s.from_temp("stored_response", cols, {"\"h_ttid\"", "\"userid\"", "\"key\"",
                                                     "\"val\"", "0"}))
    return rc;
  return s.exec("UPDATE \"stored_response\" SET \"type\" = 2", "set stored_response type");
}

// 1.2 -> 1.3: terminals get their user, unknown for the existing ones.
int step_1_3(Step& s) {
  if (int rc = s.to_temp("terminal", 2)) return rc;
  return s.from_temp("terminal", columns_of("terminal", 2));
}

// 1.3 -> 1.4: cached commands are dropped; the types of stored responses and the users of
// terminals are rebuilt from the rows themselves.
int step_1_4(Step& s) {
  if (int rc = s.drop("mcommand", "drop mcommand")) return rc;
  if (int rc = s.create("mcommand", 4, "mcommand", "create mcommand")) return rc;

  // Rows of one transaction, user and key may differ only in type, so the scratch copy has no
  // key until every row has its type again.
  const std::vector<std::string> four = {"h_ttid", "userid", "key", "val"};
  if (int rc = s.to_temp("stored_response", 3, false, four)) return rc;
  if (int rc = s.exec("UPDATE \"stored_response_temp\" SET \"type\" = 0", "set temp type"))
    return rc;
  if (int rc = s.exec("UPDATE \"stored_response_temp\" SET \"type\" = COALESCE((SELECT "
                      "\"s\".\"type\" FROM \"stored_response\" \"s\" WHERE " +
                          Step::match(four, "\"s\"", "\"stored_response_temp\"") +
                          " LIMIT 1), 0)",
                      "set type"))
    return rc;
  if (int rc = s.exec("UPDATE \"stored_response_temp\" SET \"type\" = 2 WHERE \"type\" = 0",
                      "set default type"))
    return rc;
  if (int rc = s.from_temp("stored_response", columns_of("stored_response", 4))) return rc;

  const std::vector<std::string> seven = columns_of("terminal", 2);
  if (int rc = s.to_temp("terminal", 3, true, seven)) return rc;
  if (int rc = s.exec("UPDATE \"terminal_temp\" SET \"userid\" = (SELECT \"t\".\"userid\" FROM "
                      "\"terminal\" \"t\" WHERE " +
                          Step::match(seven, "\"t\"", "\"terminal_temp\"") + " LIMIT 1)",
                      "set userid"))
    return rc;
  return s.from_temp("terminal", columns_of("terminal", 4));
}

// 1.4 -> 1.5: the database gets its id.
int step_1_5(Step& s) {
  const std::string id = h::store::new_db_id();
  const K_sql_value_t args[] = {K_sql_text("db_id"), K_sql_text(id.c_str())};
  char e[256] = "";
  int rc = K_sql_exec(s.trans(), "INSERT INTO \"misc\" (\"key\", \"val\") VALUES (?, ?)", args, 2,
                      nullptr, e, sizeof e);
  if (K_sql_result_is_success(rc)) return 0;
  put(s.err(), s.errlen(), "Failed to update schema version to 1.5: Could not add db_id: %s",
      e[0] ? e : K_sql_result_to_str(rc));
  return failed(rc);
}

// 1.5 -> 1.6: users get their authentication type, 0 for the existing ones.
int step_1_6(Step& s) {
  if (int rc = s.to_temp("user", 5)) return rc;
  if (int rc = s.from_temp("user", columns_of("user", 5))) return rc;
  return s.exec("UPDATE \"user\" SET \"auth_type\" = 0", "set to auth_type");
}

// 1.6 -> 1.7: users get a profile id, unknown for the existing ones.
int step_1_7(Step& s) {
  if (int rc = s.to_temp("user", 6)) return rc;
  return s.from_temp("user", columns_of("user", 6));
}

// 1.7 -> 1.8: stored transactions get a processing retry count, unknown for the existing ones.
int step_1_8(Step& s) {
  if (int rc = s.to_temp("stored_trans_meta", 7)) return rc;
  return s.from_temp("stored_trans_meta", columns_of("stored_trans_meta", 7), {}, true);
}

struct StepDef {
  int (*run)(Step&);
  const char* log;  // NULL: the step logs nothing
};
constexpr StepDef kSteps[] = {
    {step_1_1, "Updating DB from v1.0 to v1.1"}, {step_1_2, "Updating DB from v1.1 to v1.2"},
    {step_1_3, "Updating DB from v1.2 to v1.3"}, {step_1_4, "Updating DB from v1.3 to v1.4"},
    {step_1_5, nullptr},                         {step_1_6, nullptr},
    {step_1_7, nullptr},                         {step_1_8, nullptr},
};

int write_version(K_sql_trans_t* trans, int minor, char* err, size_t errlen) {
  h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "Setting DB schema version: %d.%d", kSchemaMajor,
                minor);
  const std::string v = std::to_string(kSchemaMajor) + "." + std::to_string(minor);
  const K_sql_value_t args[] = {K_sql_text(v.c_str()), K_sql_text("schema")};
  char e[256] = "";
  int rc = K_sql_exec(trans, "UPDATE \"misc\" SET \"val\" = ? WHERE \"key\" = ?", args, 2, nullptr,
                      e, sizeof e);
  if (rc == K_SQL_SUCCESS) return rc;
  put(err, errlen, "Failed to update schema version: %s",
      e[0] ? e : rc == K_SQL_SUCCESS_NOCHANGE ? "no schema row" : K_sql_result_to_str(rc));
  return failed(rc);
}

struct StepJob {
  int from;
};

// "<major>.<minor>" with two signed decimal numbers and nothing else.
bool split_version(const std::string& v, int* major, int* minor) {
  const size_t dot = v.find('.');
  if (dot == std::string::npos || v.find('.', dot + 1) != std::string::npos) return false;
  auto number = [](const std::string& t, int* out) {
    if (t.empty() || t.size() > 9) return false;
    size_t i = t[0] == '-' ? 1 : 0;
    if (i == t.size()) return false;
    for (size_t j = i; j < t.size(); ++j)
      if (t[j] < '0' || t[j] > '9') return false;
    *out = atoi(t.c_str());
    return true;
  };
  return number(v.substr(0, dot), major) && number(v.substr(dot + 1), minor);
}

// The minor version as this transaction sees it, the "schema" row locked first: another instance
// migrating the same database waits here until its step commits (postgresql then fails this
// transaction as busy, and it runs again on the new version).
int locked_minor(K_sql_trans_t* trans, int* minor, char* err, size_t errlen) {
  const K_sql_value_t key[] = {K_sql_text("schema")};
  char e[256] = "";
  int rc = K_sql_exec(trans, "UPDATE \"misc\" SET \"val\" = \"val\" WHERE \"key\" = ?", key, 1,
                      nullptr, e, sizeof e);
  std::string v;
  K_sql_stmt_t* st = nullptr;
  if (K_sql_result_is_success(rc))
    rc = K_sql_stmt_create(trans, "SELECT \"val\" FROM \"misc\" WHERE \"key\" = ?", &st, e,
                           sizeof e);
  if (rc == K_SQL_SUCCESS) rc = K_sql_stmt_bind(st, 0, key[0]);
  if (rc == K_SQL_SUCCESS) rc = K_sql_stmt_fetch(st, e, sizeof e);
  if (rc == K_SQL_SUCCESS) {
    const char* t = K_sql_stmt_get_text(st, 0, nullptr);
    v = t ? t : "";
  }
  K_sql_stmt_destroy(st);
  if (rc != K_SQL_SUCCESS) {
    put(err, errlen, "Failed to determine schema version: %s", e[0] ? e : K_sql_result_to_str(rc));
    return failed(rc);
  }
  int major = 0;
  if (!split_version(v, &major, minor)) {
    put(err, errlen, "Failed to determine schema version: version (%s) malformed", v.c_str());
    return K_SQL_FAILURE;
  }
  return 0;
}

int step_job(K_sql_trans_t* trans, void* arg, char* err, size_t errlen) {
  const int from = static_cast<StepJob*>(arg)->from;
  int minor = from;
  if (int rc = locked_minor(trans, &minor, err, errlen)) return rc;
  // Another instance took the database past this step: the caller reads the version again.
  if (minor != from) return K_SQL_SUCCESS;
  if (kSteps[from].log) h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "%s", kSteps[from].log);
  Step s(trans, from + 1, err, errlen);
  if (int rc = kSteps[from].run(s)) return rc;
  return write_version(trans, from + 1, err, errlen);
}

int version_job(K_sql_trans_t* trans, void* arg, char* err, size_t errlen) {
  return write_version(trans, *static_cast<int*>(arg), err, errlen);
}

}  // namespace

bool db_schema_get_version(char* err, size_t errlen, int* major, int* minor) {
  K_sql_connpool_t* pool = db_conn_pool();
  char e[256] = "";
  std::string v;
  int rc = K_SQL_CONNFAIL;
  if (pool) {
    K_sql_stmt_t* st = nullptr;
    rc = K_sql_stmt_create_pool(pool, "SELECT \"val\" FROM \"misc\" WHERE \"key\" = ?", &st, e,
                                sizeof e);
    if (rc == K_SQL_SUCCESS) rc = K_sql_stmt_bind_text(st, 0, "schema", 6);
    if (rc == K_SQL_SUCCESS) rc = K_sql_stmt_fetch(st, e, sizeof e);
    if (rc == K_SQL_SUCCESS) {
      const char* t = K_sql_stmt_get_text(st, 0, nullptr);
      v = t ? t : "";
    }
    K_sql_stmt_destroy(st);
  }
  if (rc != K_SQL_SUCCESS || v.empty()) {
    put(err, errlen, "Failed to determine schema version: %s",
        e[0] ? e : rc != K_SQL_SUCCESS ? K_sql_result_to_str(rc) : "version is empty");
    return false;
  }
  int ma = 0, mi = 0;
  if (!split_version(v, &ma, &mi)) {
    put(err, errlen, "Failed to determine schema version: version (%s) malformed", v.c_str());
    return false;
  }
  h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "Detected DB schema version: %d.%d", ma, mi);
  if (major) *major = ma;
  if (minor) *minor = mi;
  return true;
}

bool db_schema_update_version(char* err, size_t errlen, int minor) {
  K_sql_connpool_t* pool = db_conn_pool();
  if (!pool) {
    put(err, errlen, "Failed to update schema version: %s", K_sql_result_to_str(K_SQL_CONNFAIL));
    return false;
  }
  return K_sql_result_is_success(
      K_sql_trans_process(pool, version_job, &minor, kTransAttempts, err, errlen));
}

bool db_schema_update(char* err, size_t errlen) {
  int major = 0, minor = 0;
  if (!db_schema_get_version(err, errlen, &major, &minor)) return false;
  if (major < 1 || minor < 0) {
    put(err, errlen, "Invalid DB schema version %d.%d", major, minor);
    return false;
  }
  if (major >= 2) {
    put(err, errlen, "DB Schema %d.%d is not compatible with application schema %d.%d", major,
        minor, kSchemaMajor, kSchemaMinor);
    return false;
  }
  if (minor == kSchemaMinor) return true;
  if (minor > kSchemaMinor) {
    h_logging_log(H_LOG_WARN, 0, H_LOGID_SYS, "Using DB with newer but compatible schema");
    return true;
  }
  K_sql_connpool_t* pool = db_conn_pool();
  while (minor < kSchemaMinor) {
    if (minor < 0 || size_t(minor) >= sizeof kSteps / sizeof kSteps[0]) {
      put(err, errlen, "Invalid DB schema version: %d.%d", major, minor);
      return false;
    }
    StepJob job{minor};
    int rc = pool ? K_sql_trans_process(pool, step_job, &job, kTransAttempts, err, errlen)
                  : K_SQL_CONNFAIL;
    if (!K_sql_result_is_success(rc)) return false;
    const int before = minor;
    if (!db_schema_get_version(err, errlen, &major, &minor)) return false;
    if (minor <= before) {
      put(err, errlen, "Invalid DB schema version: %d.%d", major, minor);
      return false;
    }
  }
  return true;
}
