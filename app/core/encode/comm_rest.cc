// The REST encoding: routed HTTP requests in, JSON replies and CORS pre-flight answers out.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/encode/encode.h"
#include "core/encode/http_reply.h"
#include "core/rest/rest.h"
#include "core/vocab_keys.h"
#include "kbase/ascii.hpp"
#include "kbase/csv.h"
#include "kbase/handles.hpp"
#include "kbase/http.h"
#include "kbase/json.h"
#include "kbase/json.hpp"
#include "kbase/status.h"

namespace {

using Dict = k::DictPtr;
using Node = k::JsonPtr;
using Csv = k::CsvPtr;

constexpr char kJsonType[] = "application/json; charset=utf-8";
// "Basic realm=" and the realm in double quotes.
constexpr char kAuthenticate[] = "Basic realm=\"Payment System Resource\"";

// The signing headers, renamed; every other "X-auth-" pair goes.
void finish_auth_keys(K_hash_dict_t* request) {
  // Maps a header's pair name to the request key that replaces it.
  struct Rename {
    const char* from;
    const char* to;
  };
  static constexpr Rename kRenames[] = {{"X-auth-sequence", h::key::kReqSequence},
                                        {"X-auth-timestamp", h::key::kReqTimestamp},
                                        {"X-auth-hmacsha256", h::key::kReqHmacSha256}};
  for (const Rename& r : kRenames) {
    size_t len = 0;
    // A signing header that was not sent gives null, and then no renamed key is added, so its
    // absence stays visible in the request.
    const char* v = K_hash_dict_get_len(request, r.from, std::string_view(r.from).size(), &len);
    if (v) K_hash_dict_insert_len(request, r.to, std::string_view(r.to).size(), v, len);
  }
  // The names are copied first and removed after the walk, since removing a pair during the walk
  // could upset the position and the key pointer in use. The three renamed originals share the
  // prefix, so they are removed here too.
  std::vector<std::string> doomed;
  size_t pos = 0;
  const char* key = nullptr;
  const char* value = nullptr;
  while (K_hash_dict_next(request, &pos, &key, &value))
    if (k::istarts_with(key, "X-auth-")) doomed.emplace_back(key);
  for (const std::string& k : doomed) K_hash_dict_remove(request, k.c_str());
}

// "METHOD -> 'path'" and ": error" when there is one, cut to the room as snprintf cuts.
void set_text(comm_state_t* comm, const char* method, const char* path, const char* error) {
  char* p = comm->text;
  // The last byte is kept for the terminator, so at most 255 characters of the 256 are text.
  char* const end = comm->text + sizeof comm->text - 1;
  auto put = [&](const char* s) {
    // Once the room is used up n is 0, so later pieces add nothing and p never passes end. GET,
    // "/a" and the error "no route" give: GET -> '/a': no route.
    const size_t n = std::min(std::strlen(s), static_cast<size_t>(end - p));
    std::memcpy(p, s, n);
    p += n;
  };
  put(method);
  put(" -> '");
  put(path);
  put("'");
  if (error) {
    put(": ");
    put(error);
  }
  *p = '\0';
}

bool write_json_text(K_buf_t* out, const comm_state_t* comm, std::string_view json,
                     bool allow_origin) {
  // A status never set by the parser is 0, which is no HTTP status, so the reply goes out as 400.
  int status = comm->http_code ? comm->http_code : 400;
  h::encode::Headers headers;
  if (allow_origin) headers.emplace_back("Access-Control-Allow-Origin", "*");
  if (status == 401) headers.emplace_back("WWW-Authenticate", kAuthenticate);
  return h::encode::append_http_reply(out, status, kJsonType, json, headers);
}

bool write_json(K_buf_t* out, const comm_state_t* comm, const K_json_node_t* body,
                bool allow_origin) {
  // Turns the tree into text and leaves the status and headers to write_json_text, so both ways of
  // building a body share one set of header rules. The text is a heap buffer and is freed once the
  // reply has been appended.
  size_t len = 0;
  char* text = K_json_write(body, 0, &len);
  if (!text) return false;
  bool ok = write_json_text(out, comm, std::string_view(text, len), allow_origin);
  std::free(text);
  return ok;
}

bool write_preflight(K_buf_t* out) {
  // The 204 in comm->http_code only marks the request as a pre-flight; the status sent is 200. The
  // max age is in seconds: 86400 is 24 hours.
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
  // The node is built before the table's handle frees the table. A failed conversion gives an
  // empty node, which the caller checks for.
  if (table) return Node(K_csv_to_json(table.get()));
  return Node(K_json_node_create_string_len(csv, len));
}

}  // namespace

namespace {

// The pairs of a REST request into *request: merged into it, or, when it is empty and `replace`,
// put in its place (the same pairs in the same order, without copying them).
int parse_rest(const K_http_msg_t* http_request, K_hash_dict_t** request, bool replace,
               comm_state_t* comm, char* errbuf, size_t errlen) {
  if (!http_request || !request || !*request || !comm) {
    k::copy_text("Invalid use", errbuf, errlen);
    return COMM_PARSE_ERROR;
  }
  // Set before routing, so that a refused request is also known as REST when its error is
  // answered.
  comm->kind = COMM_TYPE_REST;
  const char* method = K_http_method_name(K_http_msg_method(http_request));
  const char* path = K_http_msg_path(http_request);
  // set_text measures its arguments with strlen, so neither may be null.
  method = method ? method : "UNKNOWN";
  path = path ? path : "";
  char message[512] = "";
  K_hash_dict_t* raw = nullptr;
  rg_rest_result_t rc = rg_rest_parse_request(&raw, nullptr, http_request, message, sizeof message);
  // The handle takes the dictionary before the result is looked at, so the error return below
  // frees whatever the router made.
  Dict pairs(raw);
  // Stored for success and failure alike, because the reply writers take their status from it.
  comm->http_code = rg_rest_result_to_http_code(rc);
  if (rc != RG_REST_OK) {
    set_text(comm, method, path, message);
    k::copy_text(message, errbuf, errlen);
    return COMM_PARSE_ERROR;
  }
  set_text(comm, method, path, nullptr);
  // The renaming works on the parsed pairs alone, before they join the request. Doing it after the
  // merge would also strip "X-auth-" pairs the caller had already put there.
  finish_auth_keys(pairs.get());
  const char* agent = K_http_msg_header(http_request, "User-Agent");
  if (agent && *agent) K_hash_dict_insert(pairs.get(), h::key::kUserAgent, agent);
  // The swap is made only when there is nothing to lose and both dictionaries have the same flags;
  // otherwise the caller would end up with a dictionary that behaves differently from the one it
  // made.
  if (replace && K_hash_dict_count(*request) == 0 &&
      K_hash_dict_flags(*request) == K_hash_dict_flags(pairs.get())) {
    // From here the old dictionary is gone, so the caller must go on with *request and drop any
    // other pointer to it.
    K_hash_dict_destroy(*request);
    *request = pairs.release();
  } else {
    K_hash_dict_merge(*request, pairs.get());
  }
  return COMM_PARSE_COMPLETE;
}

}  // namespace

int comm_parse_rest(const K_http_msg_t* http_request, K_hash_dict_t* request, comm_state_t* comm,
                    char* errbuf, size_t errlen) {
  // The address passed is that of the local parameter. With replace false the dictionary is merged
  // into and never swapped, so the caller's pointer stays valid.
  return parse_rest(http_request, &request, false, comm, errbuf, errlen);
}

int comm_parse_rest_into(const K_http_msg_t* http_request, K_hash_dict_t** request,
                         comm_state_t* comm, char* errbuf, size_t errlen) {
  return parse_rest(http_request, request, true, comm, errbuf, errlen);
}

bool comm_write_io_rest_kvs(K_buf_t* out, const comm_state_t* comm, const K_hash_dict_t* reply) {
  if (!out || !comm || !reply) return false;
  if (comm->http_code == 204) return write_preflight(out);
  auto is_user_agent = [](std::string_view name) { return k::iequals(name, h::key::kUserAgent); };
  // A flat object of texts is written here directly. Text that is not UTF-8 goes through the
  // JSON tree, whose writer replaces what it cannot take.
  bool allow_origin = false;
  std::string json = "{";
  size_t pos = 0;
  const char* key = nullptr;
  const char* value = nullptr;
  bool direct = true;
  // Stops at the first text that cannot be appended. The partial string is then dropped and the
  // tree below starts again from the first pair.
  while (direct && K_hash_dict_next(reply, &pos, &key, &value)) {
    if (is_user_agent(key)) {
      allow_origin = true;
      continue;
    }
    // A size above 1 means a member already follows the brace. Testing this instead of the
    // position keeps the commas right when the user agent pair, which is skipped, comes first: a=1
    // and b=2 give {"a":"1","b":"2"}.
    if (json.size() > 1) json.push_back(',');
    direct = k::json_append_string(&json, key);
    json.push_back(':');
    direct = direct && k::json_append_string(&json, value);
  }
  if (direct) {
    json.push_back('}');
    return write_json_text(out, comm, json, allow_origin);
  }
  Node body(K_json_node_create(K_JSON_OBJECT));
  if (!body) return false;
  // The second walk covers all pairs again, so the position and the flag go back to their starting
  // values.
  allow_origin = false;
  pos = 0;
  while (K_hash_dict_next(reply, &pos, &key, &value)) {
    if (is_user_agent(key)) {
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
  // The body owns the report after the insert, so the handle lets go of it. Reports are sent
  // without the allow-origin header, since no reply pairs are at hand to ask for it.
  report.release();
  return write_json(out, comm, body.get(), false);
}
