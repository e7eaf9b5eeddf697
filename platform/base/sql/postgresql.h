#pragma once
// Shared by the postgresql driver's files: its connection string (the keys it takes and what
// libpq gets of them) and its failures.

#include <string>
#include <utility>
#include <vector>

#include "sql/driver.h"

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace k::sql {

struct PgParams {
  // libpq's keywords and values, login included; the server's come from `hosts` and `ports`.
  std::vector<std::pair<std::string, std::string>> libpq;
  std::vector<std::string> hosts;  // empty: libpq's default server
  std::vector<std::string> ports;  // none, one for every host, or one per host
  std::string schema;              // the search path; empty for none
};

// Checks `config.conn_str` (K_SQL_BADCONNSTR on a key it does not take, "password" among them)
// and fills `out` with it, the login and the defaults (sslmode, client encoding).
Status parse_postgresql_conn(const DriverConfig& config, PgParams* out);

// libpq's own text (connection failures): its lines joined, the trailing newline dropped.
std::string client_text(PGconn* pg);
// A failed result (NULL: none came) as a Status: the SQLSTATE's code, and the server's primary
// message; class 22 gives the SQLSTATE alone, as its messages quote the values.
Status result_error(PGconn* pg, const PGresult* r);

}  // namespace k::sql
