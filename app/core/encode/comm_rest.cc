// The REST encoding: routed HTTP requests in, JSON replies and CORS pre-flight answers out.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/encode/encode.h"
#include "core/encode/http_reply.h"
#include "core/rest/rest.h"
#include "core/vocab_keys.h"
#include "kbase/csv.h"
#include "kbase/http.h"
#include "kbase/json.h"
#include "kbase/status.h"

namespace {

struct DictFree {
  void operator()(K_hash_dict_t* d) const { K_hash_dict_destroy(d); }
};
using Dict = std::unique_ptr<K_hash_dict_t, DictFree>;
struct NodeFree {
  void operator()(K_json_node_t* n) const { K_json_node_destroy(n); }
};
using Node = std::unique_ptr<K_json_node_t, NodeFree>;
struct CsvFree {
  void operator()(K_csv_t* c) const { K_csv_destroy(c); }
};
using Csv = std::unique_ptr<K_csv_t, CsvFree>;

constexpr char kJsonType[] = "application/json; charset=utf-8";
// "Basic realm=" and the realm in double quotes.
constexpr char kAuthenticate[] = "Basic realm=\"Payment System Resource\"";

bool istarts_with(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(s[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// The signing headers, renamed; every other "X-auth-" pair goes.
void finish_auth_keys(K_hash_dict_t* request) {
  struct Rename {
    const char* from;
    const char* to;
  };
  static constexpr Rename kRenames[] = {{"X-auth-sequence", h::key::kReqSequence},
                                        {"X-auth-timestamp", h::key::kReqTimestamp},
                                        {"X-auth-hmacsha256", h::key::kReqHmacSha256}};
  for (const Rename& r : kRenames) {
    size_t len = 0;
    const char* v = K_hash_dict_get_len(request, r.from, std::string_view(r.from).size(), &len);
    if (v) K_hash_dict_insert_len(request, r.to, std::string_view(r.to).size(), v, len);
  }
  std::vector<std::string> doomed;
  size_t pos = 0;
  const char* key = nullptr;
  const char* value = nullptr;
  while (K_hash_dict_next(request, &pos, &key, &value))
    if (istarts_with(key, "X-auth-")) doomed.emplace_back(key);
  for (const std::string& k : doomed) K_hash_dict_remove(request, k.c_str());
}

void set_text(comm_state_t* comm, const char* method, const char* path, const char* error) {
  if (error)
    std::snprintf(comm->text, sizeof comm->text, "%s -> '%s': %s", method, path, error);
  else
    std::snprintf(comm->text, sizeof comm->text, "%s -> '%s'", method, path);
}

bool write_json(K_buf_t* out, const comm_state_t* comm, const K_json_node_t* body,
                bool allow_origin) {
  size_t len = 0;
  char* text = K_json_write(body, 0, &len);
  if (!text) return false;
  int status = comm->http_code ? comm->http_code : 400;
  h::encode::Headers headers;
  if (allow_origin) headers.emplace_back("Access-Control-Allow-Origin", "*");
  if (status == 401) headers.emplace_back("WWW-Authenticate", kAuthenticate);
  bool ok =
      h::encode::append_http_reply(out, status, kJsonType, std::string_view(text, len), headers);
  std::free(text);
  return ok;
}

bool write_preflight(K_buf_t* out) {
  return h::encode::append_http_reply(
      out, 200, "text/plain", {},
      {{"Access-Control-Allow-Origin", "*"},
       {"Access-Control-Allow-Headers", "X-API-KEY, X-API-KEY-ID, Authorization, Content-Type"},
       {"Access-Control-Max-Age", "86400"},
       {"Access-Control-Allow-Methods", "OPTIONS, GET, HEAD, POST, PUT, DELETE, PATCH"}});
}

// The CSV report as a JSON table (rows as objects named by the header row); a report that does
// not parse as CSV goes out as its text rather than being lost.
Node report_json(const char* csv, size_t len) {
  Csv table(K_csv_parse(csv, len, ',', '"', K_CSV_HEADER, nullptr, 0));
  if (table) return Node(K_csv_to_json(table.get()));
  return Node(K_json_node_create_string_len(csv, len));
}

}  // namespace

int comm_parse_rest(const K_http_msg_t* http_request, K_hash_dict_t* request, comm_state_t* comm,
                    char* errbuf, size_t errlen) {
  if (!http_request || !request || !comm) {
    k::copy_text("Invalid use", errbuf, errlen);
    return COMM_PARSE_ERROR;
  }
  comm->kind = COMM_TYPE_REST;
  const char* method = K_http_method_name(K_http_msg_method(http_request));
  const char* path = K_http_msg_path(http_request);
  method = method ? method : "UNKNOWN";
  path = path ? path : "";
  char message[512] = "";
  K_hash_dict_t* raw = nullptr;
  rg_rest_result_t rc = rg_rest_parse_request(&raw, nullptr, http_request, message, sizeof message);
  Dict pairs(raw);
  comm->http_code = rg_rest_result_to_http_code(rc);
  if (rc != RG_REST_OK) {
    set_text(comm, method, path, message);
    k::copy_text(message, errbuf, errlen);
    return COMM_PARSE_ERROR;
  }
  set_text(comm, method, path, nullptr);
  finish_auth_keys(pairs.get());
  const char* agent = K_http_msg_header(http_request, "User-Agent");
  if (agent && *agent) K_hash_dict_insert(pairs.get(), h::key::kUserAgent, agent);
  K_hash_dict_merge(request, pairs.get());
  return COMM_PARSE_COMPLETE;
}

bool comm_write_io_rest_kvs(K_buf_t* out, const comm_state_t* comm, const K_hash_dict_t* reply) {
  if (!out || !comm || !reply) return false;
  if (comm->http_code == 204) return write_preflight(out);
  Node body(K_json_node_create(K_JSON_OBJECT));
  if (!body) return false;
  bool allow_origin = false;
  size_t pos = 0;
  const char* key = nullptr;
  const char* value = nullptr;
  while (K_hash_dict_next(reply, &pos, &key, &value)) {
    std::string_view k(key);
    if (k.size() == std::string_view(h::key::kUserAgent).size() &&
        istarts_with(k, h::key::kUserAgent)) {
      allow_origin = true;
      continue;
    }
    if (!K_json_object_insert_string(body.get(), key, value)) return false;
  }
  return write_json(out, comm, body.get(), allow_origin);
}

bool comm_write_io_rest_csv(K_buf_t* out, const comm_state_t* comm, const char* csv,
                            size_t csv_len) {
  if (!out || !comm || (!csv && csv_len > 0)) return false;
  if (comm->http_code == 204) return write_preflight(out);
  Node body(K_json_node_create(K_JSON_OBJECT));
  Node report = report_json(csv ? csv : "", csv_len);
  if (!body || !report || !K_json_object_insert_string(body.get(), "code", "SUCCESS") ||
      !K_json_object_insert(body.get(), "report", report.get()))
    return false;
  report.release();
  return write_json(out, comm, body.get(), false);
}

bool comm_write_io_encoded(K_buf_t* out, const comm_state_t* comm, const K_hash_dict_t* reply,
                           const char* csv, size_t csv_len) {
  if (!comm) return false;
  switch (comm->kind) {
    case COMM_TYPE_STD:
      return reply ? comm_write_io_std_kvs(out, comm, reply)
                   : comm_write_io_std_csv(out, comm, csv, csv_len);
    case COMM_TYPE_XML:
      return reply ? comm_write_io_xml_kvs(out, comm, reply)
                   : comm_write_io_xml_csv(out, comm, csv, csv_len);
    case COMM_TYPE_JSON:
      return reply ? comm_write_io_json_kvs(out, comm, reply)
                   : comm_write_io_json_csv(out, comm, csv, csv_len);
    case COMM_TYPE_REST:
      return reply ? comm_write_io_rest_kvs(out, comm, reply)
                   : comm_write_io_rest_csv(out, comm, csv, csv_len);
    default:
      return false;
  }
}
