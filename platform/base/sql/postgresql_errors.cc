// What the server's failures become: a K_SQL_ code and a text that quotes no value.

#include <libpq-fe.h>

#include <cstring>
#include <string>

#include "sql/postgresql.h"

namespace k::sql {
namespace {

int map_sqlstate(const char* state) {
  if (!state || std::strlen(state) != 5) return K_SQL_FAILURE;
  const std::string_view s(state, 5);
  if (s == "23505") return K_SQL_DUPLICATE;
  if (s == "40001" || s == "40P01" || s == "55P03") return K_SQL_BUSY;
  if (s == "25006") return K_SQL_READONLY;
  if (s == "53100") return K_SQL_FULL;
  if (s == "58030") return K_SQL_IOERR;
  if (s == "XX001" || s == "XX002") return K_SQL_CORRUPT;
  const std::string_view cls = s.substr(0, 2);
  if (cls == "23" || cls == "22") return K_SQL_CONSTRAINT;
  if (cls == "42") return K_SQL_BADQUERY;
  if (cls == "08" || s.substr(0, 3) == "57P") return K_SQL_CONNFAIL;
  return K_SQL_FAILURE;
}

}  // namespace

std::string client_text(PGconn* pg) {
  std::string text = pg ? PQerrorMessage(pg) : "out of memory";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (size_t i = 0; (i = text.find('\n', i)) != std::string::npos;) text.replace(i, 1, "; ");
  return text.empty() ? "connection lost" : text;
}

// DETAIL lines and the messages of class 22 quote the values, which may be card data or secrets.
Status result_error(PGconn* pg, const PGresult* r) {
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  if (!state) {
    int code = PQstatus(pg) == CONNECTION_BAD ? K_SQL_CONNFAIL : K_SQL_FAILURE;
    return error(code, client_text(pg));
  }
  int code = map_sqlstate(state);
  if (std::strncmp(state, "22", 2) == 0) return error(code, std::string("SQLSTATE ") + state);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  return error(code, primary ? primary : state);
}

}  // namespace k::sql
