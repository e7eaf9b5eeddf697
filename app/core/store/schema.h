#pragma once
// The tables of halvani.db as each schema version had them, built with the base library's table
// builder. Creation of a new database uses the current version's forms; migration uses the older
// forms for its temporary tables; tests build databases of older versions from the same forms.

#include <stddef.h>

#include <memory>
#include <string>
#include <vector>

#include "kbase/handles.hpp"
#include "kbase/sql.h"

namespace h::store {

inline constexpr int kSchemaMajor = 1;
inline constexpr int kSchemaMinor = 8;

using Table = k::SqlTablePtr;

// The table `base` (one of the fifteen names) in the form it had at schema 1.`minor`, created
// under `name` (the base name when NULL, or a temporary name); without its primary key when
// `with_key` is false (a scratch copy that may hold rows the key would refuse). NULL for an
// unknown table.
Table table_form(const char* base, int minor, const char* name = nullptr, bool with_key = true);

// The column names of `base` at schema 1.`minor`, in table order.
std::vector<std::string> columns_of(const char* base, int minor);

// The fifteen table names in creation order.
const std::vector<const char*>& table_names();

// Creates the fifteen tables in their 1.`minor` forms and the "misc" rows: "schema" = "1.minor"
// and, from 1.5 on, "db_id" (a random non-negative 63-bit number). Runs inside `trans`.
// Messages: "Failed to create "<table>" table: %s", "Failed to set misc info: %s".
int create_schema(K_sql_trans_t* trans, int minor, char* errbuf, size_t errlen);

// Creates one table, with the creation message on failure.
int create_table(K_sql_trans_t* trans, const char* base, int minor, const char* name,
                 char* errbuf, size_t errlen);

// A random non-negative 63-bit number in decimal: a new database's id.
std::string new_db_id();

// Whether `table` exists in the database of `pool`: a probe that reads no row. False with
// *code K_SQL_BADQUERY when it does not; any other failure gives its code.
bool table_exists(K_sql_connpool_t* pool, const char* table, int* code, char* errbuf,
                  size_t errlen);

}  // namespace h::store
