// The postgresql driver's connection string, checked and turned into libpq's keywords.

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "sql/conn_string.h"
#include "sql/postgresql.h"

namespace k::sql {
namespace {

// Checks a connection string key by key and turns it into a PgParams, refusing the whole string at
// the first unknown key or bad value. Hosts, ports and schema go to fields of their own; the other
// settings become keyword and value pairs for libpq, with user and password taken from the
// DriverConfig. When no sslmode is given, the loopback test on the hosts picks one. The result is
// cleared at the start and filled only after the last check, so a failed parse leaves it empty.
bool is_loopback_or_socket(const std::string& host) {
  if (host.empty() || host[0] == '/') return true;
  in_addr a4;
  // The shift needs host byte order: 0x7F000001 >> 24 is 127, so the whole 127 block counts as
  // loopback.
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    // An IPv4 address mapped into IPv6 keeps its four bytes at 12 to 15, so byte 12 is its first.
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  // Names are not resolved; even "localhost" counts as remote here.
  return false;
}

// Keeps empty parts so that the caller can refuse them: "a, ,b" gives "a", "" and "b", and an
// empty string gives one empty part.
std::vector<std::string> split_commas(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t c = s.find(',', pos);
    std::string part = s.substr(pos, c == std::string::npos ? std::string::npos : c - pos);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.erase(0, 1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.pop_back();
    out.push_back(part);
    if (c == std::string::npos) return out;
    pos = c + 1;
  }
}

bool plain_identifier(const std::string& s) {
  if (s.empty() || s.size() > 63 || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

// The whole string must be the number: "54x" stops before the end and fails, and a value too big
// for int fails through ec.
bool whole_number(const std::string& s, int lo, int hi) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size() && v >= lo && v <= hi;
}


}  // namespace

Status parse_postgresql_conn(const DriverConfig& config, PgParams* out) {
  *out = PgParams();
  ConnParams params;
  if (Status s = parse_conn_string(config.conn_str, &params); !s.ok()) return s;
  std::vector<std::pair<std::string, std::string>> pq;
  std::string schema, sslmode;
  std::vector<std::string> hosts, ports;
  for (const auto& [key, value] : params) {
    if (key == "host") {
      hosts = split_commas(value);
      for (const std::string& h : hosts)
        if (h.empty()) return error(K_SQL_BADCONNSTR, "empty host");
    } else if (key == "port") {
      ports = split_commas(value);
      for (const std::string& p : ports)
        if (!whole_number(p, 1, 65535))
          return error(K_SQL_BADCONNSTR, "port must be a number from 1 to 65535");
    } else if (key == "dbname" || key == "sslrootcert" || key == "application_name") {
      pq.emplace_back(key, value);
    } else if (key == "schema") {
      if (!plain_identifier(value))
        return error(K_SQL_BADCONNSTR, "schema must be letters, digits and '_'");
      schema = value;
    } else if (key == "sslmode") {
      bool known = false;
      for (const char* m : {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"})
        known = known || value == m;
      if (!known) return error(K_SQL_BADCONNSTR, "unknown sslmode '" + value + "'");
      sslmode = value;
    } else if (key == "connect_timeout") {
      if (!whole_number(value, 0, 86400))
        return error(K_SQL_BADCONNSTR, "connect_timeout must be seconds");
      pq.emplace_back(key, value);
    } else if (key == "password") {
      return error(K_SQL_BADCONNSTR, "no password in the connection string (use db.password)");
    } else {
      return error(K_SQL_BADCONNSTR, "unknown key '" + key + "'");
    }
  }
  // One port serves all hosts, and without a host a single port is allowed. Two hosts with three
  // ports are refused, since they could not be paired.
  if (ports.size() > 1 && ports.size() != std::max<size_t>(hosts.size(), 1))
    return error(K_SQL_BADCONNSTR, "give one port, or one per host");
  if (sslmode.empty()) {
    // One remote host is enough to ask for verify-full. With no host at all the loop changes
    // nothing and "prefer" is chosen.
    bool local = true;
    for (const std::string& h : hosts) local = local && is_loopback_or_socket(h);
    sslmode = local ? "prefer" : "verify-full";
  }
  pq.emplace_back("sslmode", sslmode);
  if (!config.username.empty()) pq.emplace_back("user", config.username);
  if (!config.password.empty()) pq.emplace_back("password", config.password);
  pq.emplace_back("client_encoding", "SQL_ASCII");
  out->libpq = std::move(pq);
  out->hosts = std::move(hosts);
  out->ports = std::move(ports);
  out->schema = std::move(schema);
  return Status::OK();
}


}  // namespace k::sql
