// REST requests: the version and endpoint of the path, the route, the credentials and the
// parameters, gathered into one request dictionary.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/rest/rest.h"
#include "core/rest/rest_internal.h"
#include "core/vocab.h"
#include "kbase/handles.hpp"
#include "kbase/http.h"
#include "kbase/json.h"
#include "kbase/status.h"

namespace {

using Dict = k::DictPtr;
using Json = k::JsonPtr;
using Msg = k::HttpMsgPtr;

// Turns an HTTP message, or its raw bytes, into one request dictionary. Control runs in a fixed
// order: version, route, credentials, parameters, route action; the first step to fail returns its
// code and message and leaves the output null. The order counts, because path parameters enter
// `params` before the query or body does, and the route's action goes in last so that it wins over
// one sent by the client. Two cheap probes recognize REST traffic beforehand by its path prefix,
// without building anything.
constexpr std::string_view kPrefix(REST_URL_PREFIX);

rg_rest_result_t fail(rg_rest_result_t code, std::string_view message, char* errbuf,
                      size_t errlen) {
  k::copy_text(message, errbuf, errlen);
  return code;
}

// "/api/" + any further '/' + 'v' + decimal version; the endpoint is what follows the number,
// which must end the path or be followed by '/'.
rg_rest_result_t parse_version(std::string_view path, unsigned long long* version,
                               std::string_view* endpoint, char* errbuf, size_t errlen) {
  if (path.substr(0, kPrefix.size()) != kPrefix)
    return fail(RG_REST_NOT_REST, "Not a rest API location", errbuf, errlen);
  path.remove_prefix(kPrefix.size());
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // For "/api/v1/tab" the remaining path is "v1/tab": index 0 is the 'v', `digits` becomes 1, and
  // the endpoint is "/tab" with its leading slash.
  size_t digits = 0;
  while (1 + digits < path.size() && path[1 + digits] >= '0' && path[1 + digits] <= '9') ++digits;
  if (path.empty() || path.front() != 'v' || digits == 0 ||
      (1 + digits < path.size() && path[1 + digits] != '/'))
    return fail(RG_REST_NOT_REST, "Not a rest API location", errbuf, errlen);
  unsigned long long v = 0;
  // (~0ull - d) / 10 is the largest v for which v * 10 + d still fits. Once v is at the maximum,
  // each further digit meets the same test and leaves it there.
  for (size_t i = 1; i <= digits; ++i) {
    unsigned d = static_cast<unsigned>(path[i] - '0');
    v = v > (~0ull - d) / 10 ? ~0ull : v * 10 + d;  // saturates: any huge version is refused
  }
  *version = v;
  *endpoint = path.substr(1 + digits);
  return RG_REST_OK;
}

// Query arguments for GET, HEAD and DELETE; for the other methods the body, by content type.
rg_rest_result_t add_parameters(const K_http_msg_t* http, K_hash_dict_t* params, char* errbuf,
                                size_t errlen) {
  int method = K_http_msg_method(http);
  if (method == K_HTTP_GET || method == K_HTTP_HEAD || method == K_HTTP_DELETE) {
    K_http_msg_query_args(http, params);
    return RG_REST_OK;
  }
  size_t len = 0;
  const uint8_t* body = K_http_msg_body(http, &len);
  // A missing or empty body is no error, since the path may carry all that a route needs. The
  // content type is not looked at then.
  if (!body || len == 0) return RG_REST_OK;
  std::string_view type(K_http_msg_content_type(http));
  if (type == "application/x-www-form-urlencoded") {
    if (!K_http_msg_form_args(http, params))
      return fail(RG_REST_BAD_BODY, "Failed to parse form encoded body data", errbuf, errlen);
    return RG_REST_OK;
  }
  // The type is compared as a whole and with regard to case; a body with any other type text is
  // refused.
  if (type != "application/json")
    return fail(RG_REST_CONTENT_TYPE, "Content Type not supported", errbuf, errlen);
  char why[160] = "";
  size_t line = 0, column = 0;
  Json doc(K_json_parse(reinterpret_cast<const char*>(body), len, why, sizeof why, &line, &column));
  if (!doc) {
    // Room for the longest text: 159 characters of `why`, two numbers of at most 20 digits and the
    // fixed words stay under 250.
    char msg[320];
    std::snprintf(msg, sizeof msg, "Failed to parse json body data: %s at line: %zu, pos: %zu", why,
                  line, column);
    return fail(RG_REST_BAD_BODY, msg, errbuf, errlen);
  }
  // `doc` keeps ownership of the tree, which is freed on return, after the pairs have been taken
  // from it.
  return rest_parse_body_kvs_json_expand(params, doc.get(), errbuf, errlen);
}

// The route's handler: its action and sub-action replace whatever the client sent.
void apply_route(h_api_id_t api, K_hash_dict_t* params) {
  const h_api_t* row = h_api_get(api);
  // Without a table row the parameters stay as they are, including an action the client sent.
  if (!row) return;
  K_hash_dict_remove(params, h::key::kAction);
  K_hash_dict_insert(params, h::key::kAction, h_action_to_str(row->action));
  // The sub-action is optional and applies only when the row has both its key and its value.
  if (row->sub_key && row->sub_value) {
    K_hash_dict_remove(params, row->sub_key);
    K_hash_dict_insert(params, row->sub_key, row->sub_value);
  }
}

}  // namespace

// Zero means yes: 0 when the path starts with the prefix, 1 otherwise, also for a null message or
// path. The version is not examined, so "/api/x" passes here and fails later in parse_version.
int rg_rest_request_is_rest(const K_http_msg_t* http_request) {
  const char* path = http_request ? K_http_msg_path(http_request) : nullptr;
  return path && std::string_view(path).substr(0, kPrefix.size()) == kPrefix ? 0 : 1;
}

// The same question asked of raw bytes, before any HTTP parsing: 0 for REST, 1 for something else,
// 2 when there are too few bytes to decide.
int rg_rest_request_is_rest_data(const void* bytes, size_t len) {
  if (!bytes || len < kPrefix.size() + 14) return 2;
  std::string_view text(static_cast<const char*>(bytes), len);
  size_t blank = text.find(' ');
  // The method word must end at a blank within the first 16 bytes, which keeps the search result
  // of unrelated data from counting as a method.
  if (blank == std::string_view::npos || blank >= 16) return 1;
  std::string word(text.substr(0, blank));
  if (K_http_method_from_name(word.c_str()) == 0) return 1;
  // `blank` is below the length of the text, so blank + 1 is still a valid start for substr and
  // cannot throw.
  return text.substr(blank + 1, kPrefix.size()) == kPrefix ? 0 : 1;
}

rg_rest_result_t rg_rest_parse_request(K_hash_dict_t** out_request, uint32_t* out_flags,
                                       const K_http_msg_t* http_request, char* errbuf,
                                       size_t errlen) {
  // The outputs are cleared before the first check, so that a caller finds null and 0 after a
  // failure too.
  if (out_request) *out_request = nullptr;
  if (out_flags) *out_flags = 0;
  if (!out_request || !http_request)
    return fail(RG_REST_INVALID_USE, "Invalid use", errbuf, errlen);

  unsigned long long version = 0;
  std::string_view endpoint;
  const char* path = K_http_msg_path(http_request);
  if (rg_rest_result_t rc = parse_version(path ? path : "", &version, &endpoint, errbuf, errlen);
      rc != RG_REST_OK)
    return rc;
  if (version != 1) {
    char msg[80];
    std::snprintf(msg, sizeof msg, "API version (%llu) not supported", version);
    return fail(RG_REST_BAD_VERSION, msg, errbuf, errlen);
  }

  // Both dictionaries are owned here until release() hands one of them to the caller; the early
  // returns below free them.
  Dict params(K_hash_dict_create_request());
  Dict creds(K_hash_dict_create_request());
  if (!params || !creds) return fail(RG_REST_INVALID_USE, "Invalid use", errbuf, errlen);
  h_api_id_t api = H_API_NONE;
  // A string_view promises no terminator, and rg_rest_match takes a C string.
  std::string ep(endpoint);
  if (rg_rest_result_t rc = rg_rest_match(K_http_msg_method(http_request), ep.c_str(), params.get(),
                                          &api, errbuf, errlen);
      rc != RG_REST_OK)
    return rc;
  // This must follow the match: the API id found there decides whether missing credentials are a
  // failure.
  if (rg_rest_result_t rc = h::rest::collect_credentials(
          http_request, rg_rest_api_authenticated(api), creds.get(), errbuf, errlen);
      rc != RG_REST_OK)
    return rc;
  if (rg_rest_result_t rc = add_parameters(http_request, params.get(), errbuf, errlen);
      rc != RG_REST_OK)
    return rc;
  apply_route(api, params.get());
  // The credentials first, then the parameters; without credentials that is the parameters.
  if (K_hash_dict_count(creds.get()) == 0) {
    *out_request = params.release();
    return RG_REST_OK;
  }
  K_hash_dict_merge(creds.get(), params.get());
  *out_request = creds.release();
  return RG_REST_OK;
}

rg_rest_result_t rg_rest_parse_request_data(K_hash_dict_t** out_request, uint32_t* out_flags,
                                            const void* bytes, size_t len, char* errbuf,
                                            size_t errlen) {
  // Cleared here as well, because the failures below return before rg_rest_parse_request gets to
  // do it.
  if (out_request) *out_request = nullptr;
  if (out_flags) *out_flags = 0;
  if (!out_request || !bytes) return fail(RG_REST_INVALID_USE, "Invalid use", errbuf, errlen);
  K_http_msg_t* raw = nullptr;
  char why[200] = "";
  int rc = K_http_parse(K_HTTP_REQUEST, bytes, len, nullptr, 0, &raw, nullptr, why, sizeof why);
  // Takes ownership before `rc` is examined, so a message is freed on the error returns as well.
  Msg msg(raw);
  // An unfinished message gets its own code and an empty text, which lets the caller tell it from
  // malformed data.
  if (rc == K_HTTP_NEED_MORE) return fail(RG_REST_INCOMPLETE, "", errbuf, errlen);
  if (rc != K_HTTP_COMPLETE || !msg)
    return fail(RG_REST_HTTP_ERROR, std::string("Failed to parse HTTP data: ") + why, errbuf,
                errlen);
  return rg_rest_parse_request(out_request, out_flags, msg.get(), errbuf, errlen);
}
