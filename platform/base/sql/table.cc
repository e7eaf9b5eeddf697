// The table builder: CREATE TABLE IF NOT EXISTS and its indexes, in the driver's column types.

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kbase/sql.h"
#include "sql/pool.h"

namespace {

using k::Status;
using k::sql::error;

// A column as accepted by K_sql_table_add_column: max_len is above 0 for TEXT and 0 for the
// integer types. default_sql holds finished SQL, a bare number or a quoted literal, and nullopt
// leaves the DEFAULT clause out.
struct Column {
  std::string name;
  k::sql::ColumnType type;
  size_t max_len;
  bool not_null;
  std::optional<std::string> default_sql;
};

struct Index {
  std::string name;
  std::vector<std::string> columns;
  bool unique;
};

// Names go into the SQL text, so only plain identifiers are taken.
bool valid_name(const char* name) {
  // The cast is needed because a char may be negative, and the ctype functions are undefined for
  // negative values other than EOF.
  if (!name || !*name || std::isdigit(static_cast<unsigned char>(*name))) return false;
  for (const char* p = name; *p; ++p)
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_') return false;
  // A name of 64 characters passes and one of 65 is refused.
  return std::strlen(name) <= 64;
}

// Does no escaping: the names given to it have passed valid_name, or equal a column name that did,
// so none can hold a quote.
std::string quoted(const std::string& name) { return "\"" + name + "\""; }

}  // namespace

// Gathers a definition call by call; nothing reaches a database until sql() turns it into
// statements. The setters look names up in columns, so a column must be added before a default,
// key or index names it.
struct K_sql_table_s {
  std::string name;
  std::vector<Column> columns;
  std::vector<std::string> primary_key;
  std::vector<Index> indexes;
  Status first_error;  // a failed add makes the table unusable

  // The pointer leads into the columns vector, so adding another column may invalidate it. Names
  // are compared exactly: "id" and "ID" are two columns here.
  Column* find(const char* column) {
    if (!column) return nullptr;
    for (Column& c : columns)
      if (c.name == column) return &c;
    return nullptr;
  }
  // Keeps the first error but returns the code of the present one. If a column is refused for a
  // bad name and a key on it then fails too, running the table still reports "bad column name",
  // the cause.
  int fail(Status s) {
    if (first_error.ok()) first_error = s;
    return s.code();
  }
  // Builds the statements in the order they must run. out is emptied first, so after an error it
  // holds nothing from an earlier use.
  Status sql(const k::sql::Driver& driver, std::vector<std::string>* out) const {
    out->clear();
    if (!first_error.ok()) return first_error;
    if (columns.empty()) return error(K_SQL_INVALID_USE, "table \"" + name + "\" has no columns");
    std::string s = "CREATE TABLE IF NOT EXISTS " + quoted(name) + " (";
    for (size_t i = 0; i < columns.size(); ++i) {
      const Column& c = columns[i];
      if (i) s += ", ";
      s += quoted(c.name) + " " + driver.column_type(c.type, c.max_len);
      bool key = false;
      // A key column gets NOT NULL even when it was added without that flag.
      for (const std::string& k : primary_key) key = key || k == c.name;
      if (c.not_null || key) s += " NOT NULL";
      if (c.default_sql) s += " DEFAULT " + *c.default_sql;
    }
    // The key is written as one table-level clause, which serves one column or several; the
    // columns stand in the order they were added to the key.
    if (!primary_key.empty()) {
      s += ", PRIMARY KEY (";
      for (size_t i = 0; i < primary_key.size(); ++i) s += (i ? ", " : "") + quoted(primary_key[i]);
      s += ")";
    }
    s += ")";
    out->push_back(std::move(s));
    // Indexes come after the table because run_all executes the list from front to back and an
    // index needs its table to exist.
    for (const Index& ix : indexes) {
      std::string q = std::string("CREATE ") + (ix.unique ? "UNIQUE " : "") +
                      "INDEX IF NOT EXISTS " + quoted(ix.name) + " ON " + quoted(name) + " (";
      for (size_t i = 0; i < ix.columns.size(); ++i) q += (i ? ", " : "") + quoted(ix.columns[i]);
      q += ")";
      out->push_back(std::move(q));
    }
    return Status::OK();
  }
};

namespace {

// Stops at the first statement that fails and leaves the earlier ones in the transaction; whether
// they are kept is up to whoever ends it.
Status run_all(const K_sql_table_s* table, K_sql_trans_t* trans) {
  std::vector<std::string> statements;
  if (Status s = table->sql(K_sql_trans_pool(trans)->rep->driver(), &statements); !s.ok()) return s;
  for (const std::string& q : statements) {
    char err[256];
    int rc = K_sql_exec(trans, q.c_str(), nullptr, 0, nullptr, err, sizeof err);
    if (!K_sql_result_is_success(rc)) return Status(rc, err);
  }
  return Status::OK();
}

// Fits run_all to the callback type of K_sql_trans_process, which commits when the returned code
// is a success and does not commit otherwise.
int table_job(K_sql_trans_t* trans, void* arg, char* errbuf, size_t errlen) {
  Status s = run_all(static_cast<const K_sql_table_s*>(arg), trans);
  return s.ok() ? K_SQL_SUCCESS : k::report(s, errbuf, errlen);
}

}  // namespace

extern "C" {

// A refused name gives nullptr with no error text. A table that is returned belongs to the caller
// until K_sql_table_destroy.
K_EXPORT K_sql_table_t* K_sql_table_create(const char* name) noexcept {
  if (!valid_name(name)) return nullptr;
  auto* t = new K_sql_table_s;
  t->name = name;
  return t;
}

K_EXPORT void K_sql_table_destroy(K_sql_table_t* table) noexcept { delete table; }

K_EXPORT int K_sql_table_add_column(K_sql_table_t* table, const char* name, K_sql_coltype_t type,
                                    size_t max_len, unsigned flags) noexcept {
  if (!table) return K_SQL_INVALID_USE;
  if (!valid_name(name)) return table->fail(error(K_SQL_INVALID_USE, "bad column name"));
  if (table->find(name))
    return table->fail(error(K_SQL_INVALID_USE, "column \"" + std::string(name) + "\" twice"));
  k::sql::ColumnType t;
  switch (type) {
    case K_SQL_COL_INT16:
      t = k::sql::ColumnType::kInt16;
      break;
    case K_SQL_COL_INT32:
      t = k::sql::ColumnType::kInt32;
      break;
    case K_SQL_COL_INT64:
      t = k::sql::ColumnType::kInt64;
      break;
    case K_SQL_COL_TEXT:
      t = k::sql::ColumnType::kText;
      break;
    default:
      return table->fail(error(K_SQL_INVALID_USE, "unknown column type"));
  }
  // Both sides must agree. TEXT with length 0 compares true with false and is refused, and so is
  // INT32 with length 8, false with true.
  if ((t == k::sql::ColumnType::kText) != (max_len > 0))
    return table->fail(error(K_SQL_INVALID_USE,
                             "only a TEXT column has a maximum length, and "
                             "it must have one"));
  table->columns.push_back({name, t, max_len, (flags & K_SQL_COL_NOT_NULL) != 0, std::nullopt});
  return K_SQL_SUCCESS;
}

K_EXPORT int K_sql_table_set_default_int64(K_sql_table_t* table, const char* column,
                                           int64_t value) noexcept {
  if (!table) return K_SQL_INVALID_USE;
  Column* c = table->find(column);
  if (!c) return table->fail(error(K_SQL_INVALID_USE, "default for an unknown column"));
  if (c->type == k::sql::ColumnType::kText)
    return table->fail(error(K_SQL_INVALID_USE, "number default for a TEXT column"));
  // Digits with an optional minus sign need no quoting. A second call replaces the earlier
  // default.
  c->default_sql = std::to_string(value);
  return K_SQL_SUCCESS;
}

K_EXPORT int K_sql_table_set_default_text(K_sql_table_t* table, const char* column,
                                          const char* value) noexcept {
  if (!table) return K_SQL_INVALID_USE;
  Column* c = table->find(column);
  if (!c || !value) return table->fail(error(K_SQL_INVALID_USE, "default for an unknown column"));
  if (c->type != k::sql::ColumnType::kText)
    return table->fail(error(K_SQL_INVALID_USE, "text default for a number column"));
  // Counts the bytes of the value itself, before quoting: it's counts as 4, although the literal
  // stored below, 'it''s', has 7.
  if (std::strlen(value) > c->max_len)
    return table->fail(error(K_SQL_INVALID_USE, "default longer than the column"));
  // A literal is the one place a value is written into SQL text: quotes are doubled.
  std::string lit = "'";
  for (const char* p = value; *p; ++p) lit += *p == '\'' ? std::string("''") : std::string(1, *p);
  c->default_sql = lit + "'";
  return K_SQL_SUCCESS;
}

K_EXPORT int K_sql_table_add_primary_key(K_sql_table_t* table, const char* column) noexcept {
  if (!table) return K_SQL_INVALID_USE;
  // find also gives nullptr for a null name, so the comparison and the copy below never receive
  // one.
  if (!table->find(column))
    return table->fail(error(K_SQL_INVALID_USE, "key column is no column of the table"));
  for (const std::string& k : table->primary_key)
    if (k == column) return table->fail(error(K_SQL_INVALID_USE, "key column given twice"));
  table->primary_key.emplace_back(column);
  return K_SQL_SUCCESS;
}

K_EXPORT int K_sql_table_add_index(K_sql_table_t* table, const char* index_name,
                                   const char* const* columns, size_t ncols, bool unique) noexcept {
  if (!table) return K_SQL_INVALID_USE;
  if (!valid_name(index_name) || !columns || ncols == 0)
    return table->fail(error(K_SQL_INVALID_USE, "index without a good name or columns"));
  // Built aside and added only once each column has been found, so a refused call leaves no
  // partial index behind.
  Index ix{index_name, {}, unique};
  for (size_t i = 0; i < ncols; ++i) {
    if (!table->find(columns[i]))
      return table->fail(error(K_SQL_INVALID_USE, "index column is no column of the table"));
    ix.columns.emplace_back(columns[i]);
  }
  table->indexes.push_back(std::move(ix));
  return K_SQL_SUCCESS;
}

// Runs inside the caller's transaction and neither commits nor rolls back; after a failure the
// caller must end the transaction.
K_EXPORT int K_sql_table_exec(const K_sql_table_t* table, K_sql_trans_t* trans, char* errbuf,
                              size_t errlen) noexcept {
  if (!table || !trans)
    return k::report(error(K_SQL_INVALID_USE, "no table or transaction"), errbuf, errlen);
  Status s = run_all(table, trans);
  return s.ok() ? K_SQL_SUCCESS : k::report(s, errbuf, errlen);
}

K_EXPORT int K_sql_table_exec_pool(const K_sql_table_t* table, K_sql_connpool_t* pool, char* errbuf,
                                   size_t errlen) noexcept {
  if (!table || !pool)
    return k::report(error(K_SQL_INVALID_USE, "no table or pool"), errbuf, errlen);
  // With 1 attempt a K_SQL_BUSY result goes straight back to the caller instead of being retried.
  // The const_cast only fits the void* argument: table_job restores the const before using the
  // table.
  return K_sql_trans_process(pool, table_job, const_cast<K_sql_table_t*>(table), 1, errbuf, errlen);
}

K_EXPORT char* K_sql_table_sql(const K_sql_table_t* table, const K_sql_connpool_t* pool,
                               char* errbuf, size_t errlen) noexcept {
  if (!table || !pool) {
    k::report(error(K_SQL_INVALID_USE, "no table or pool"), errbuf, errlen);
    return nullptr;
  }
  std::vector<std::string> statements;
  if (Status s = table->sql(pool->rep->driver(), &statements); !s.ok()) {
    k::report(s, errbuf, errlen);
    return nullptr;
  }
  std::string all;
  // The separator goes between statements only, so the text has no semicolon after the last one.
  for (size_t i = 0; i < statements.size(); ++i) all += (i ? ";\n" : "") + statements[i];
  // Allocated with malloc, so the caller releases it with free; the extra byte takes the
  // terminating NUL.
  char* out = static_cast<char*>(std::malloc(all.size() + 1));
  if (out) std::memcpy(out, all.c_str(), all.size() + 1);
  return out;
}

}  // extern "C"
