#pragma once
// The REST front end: HTTP requests under "/api/" + "v1" + a resource path become the same
// request dictionary as every other encoding, with "h_action" (and "h_tab", "h_standin" or
// "h_sysinfo") set by the route, path parameters, query or body fields, and the credentials of
// the HTTP authentication headers. Failures carry a result code that maps to an HTTP status.
//
// The route maps are built once (rg_rest_init, or the first use) and are read-only afterwards:
// any thread may parse, each with its own request and buffers.

#include <stddef.h>
#include <stdint.h>

#include "core/vocab/api_id.h"
#include "kbase/hash_dict.h"

typedef struct K_http_msg_s K_http_msg_t;
typedef struct K_json_node_s K_json_node_t;

inline constexpr char REST_URL_PREFIX[] = "/api/";

// Result codes of REST parsing; the comment gives the HTTP status of each.
typedef enum rg_rest_result_e : uint32_t {
  RG_REST_OK = 0,             // 200
  RG_REST_INCOMPLETE = 1,     // 400: the raw bytes hold no whole HTTP request yet
  RG_REST_INVALID_USE = 2,    // 400: "Invalid use"
  RG_REST_NOT_REST = 3,       // 400: "Not a rest API location"
  RG_REST_BAD_VERSION = 4,    // 404: "API version (%llu) not supported"
  RG_REST_NOT_FOUND = 5,      // 404: "Endpoint not supported" / "Endpoint not found"
  RG_REST_HTTP_ERROR = 6,     // 400: "Failed to parse HTTP data: %s"
  RG_REST_BAD_METHOD = 7,     // 405: "HTTP method %s not supported for this endpoint"
  RG_REST_BAD_ENDPOINT = 8,   // 400: "Failed to parse endpoint"
  RG_REST_AUTH_MISSING = 9,   // 401: credentials missing
  RG_REST_AUTH_TYPE = 10,     // 401: "Authorization type '%s', not supported"
  RG_REST_AUTH_INVALID = 11,  // 401: both kinds of credentials, undecodable Basic data
  RG_REST_CONTENT_TYPE = 12,  // 415: "Content Type not supported"
  RG_REST_BAD_BODY = 13,      // 400: form or JSON body that cannot be read
} rg_rest_result_t;

// Builds the route maps (again calls do nothing). rg_rest_deinit: nothing to release early; the
// maps live until the process ends, so a late request can never reach freed maps.
void rg_rest_init();
void rg_rest_deinit();

// 0 when the request's path begins with REST_URL_PREFIX, 1 otherwise (and for NULL).
int rg_rest_request_is_rest(const K_http_msg_t* http_request);
// The same test on the first bytes of a connection: 2 when fewer than 19 bytes are there yet, 1
// when the first word is not an HTTP method or the path after it lacks the prefix, 0 for REST.
int rg_rest_request_is_rest_data(const void* bytes, size_t len);

// Routes one HTTP request. RG_REST_OK: `*out_request` is a new request dictionary (the caller
// destroys it): the credentials ("username"/"password" or "auth_apikey_id"/"auth_apikey_secret",
// "mfa_code", "user"/"pwd"/"mfa_code_dual" of a dual authorization, and every non-empty "X-auth-"
// header under its own name), then the path parameters, query (GET, HEAD, DELETE) or body fields
// (other methods; JSON bodies flattened with keys in lower case), then the route's action keys.
// Otherwise `*out_request` is NULL and the message is in `errbuf`. `*out_flags` is set to 0.
rg_rest_result_t rg_rest_parse_request(K_hash_dict_t** out_request, uint32_t* out_flags,
                                       const K_http_msg_t* http_request, char* errbuf,
                                       size_t errlen);
// The same from raw bytes, read as one HTTP request first: RG_REST_INCOMPLETE when they hold only
// its start, RG_REST_HTTP_ERROR when they are not HTTP.
rg_rest_result_t rg_rest_parse_request_data(K_hash_dict_t** out_request, uint32_t* out_flags,
                                            const void* bytes, size_t len, char* errbuf,
                                            size_t errlen);

// The route of `method` (K_http_method_t) and `endpoint` (the path after the version, such as
// "/transaction/12/status"): its API id into `*api` and its path parameters into `params` (may
// be NULL). RG_REST_OK, RG_REST_BAD_METHOD or RG_REST_NOT_FOUND with the message in `errbuf`.
rg_rest_result_t rg_rest_match(int method, const char* endpoint, K_hash_dict_t* params,
                               h_api_id_t* api, char* errbuf, size_t errlen);
// True when the route of `api` needs credentials.
bool rg_rest_api_authenticated(h_api_id_t api);

// Parses a Basic "Authorization" value into a new user name (every '|' turned into ':') and
// password (malloc'ed; the caller frees them). RG_REST_OK, RG_REST_AUTH_TYPE or
// RG_REST_AUTH_INVALID with the message in `errbuf`; on failure both outputs are NULL.
rg_rest_result_t rg_rest_parse_basic_auth(const char* header, char** out_user, char** out_password,
                                          char* errbuf, size_t errlen);

// Flattens a JSON object into `params`: members of nested objects become top-level keys (the
// outer key is dropped); other values are stored as text under the member's name in lower case.
// RG_REST_OK or RG_REST_BAD_BODY with the message in `errbuf`.
rg_rest_result_t rest_parse_body_kvs_json_expand(K_hash_dict_t* params,
                                                 const K_json_node_t* json_object, char* errbuf,
                                                 size_t errlen);

// The HTTP status of a result code (400 for codes it does not know).
int rg_rest_result_to_http_code(uint32_t code);
