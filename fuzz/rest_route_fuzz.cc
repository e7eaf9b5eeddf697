// REST router: raw bytes are routed or refused with a known code; a routed request has an
// action; any endpoint text against any method matches or misses cleanly; the reply written for
// the outcome reads back as an HTTP response with the outcome's status.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/encode/encode.h"
#include "core/rest/rest.h"
#include "kbase/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  K_hash_dict_t* req = nullptr;
  char err[512] = "";
  rg_rest_result_t rc = rg_rest_parse_request_data(&req, nullptr, data, size, err, sizeof err);
  if (rc > RG_REST_BAD_BODY) std::abort();
  if ((rc == RG_REST_OK) != (req != nullptr)) std::abort();
  if (req && !K_hash_dict_get(req, "h_action")) std::abort();
  K_hash_dict_destroy(req);

  std::string endpoint(reinterpret_cast<const char*>(data), size);
  for (int method = 0; method <= K_HTTP_PATCH + 1; ++method) {
    h_api_id_t api = H_API_NONE;
    K_hash_dict_t* params = K_hash_dict_create_request();
    rg_rest_result_t m = rg_rest_match(method, endpoint.c_str(), params, &api, err, sizeof err);
    if ((m == RG_REST_OK) != (api != H_API_NONE) || !h_api_get(api) != (api == H_API_NONE))
      std::abort();
    K_hash_dict_destroy(params);
  }

  K_http_msg_t* http = nullptr;
  if (K_http_parse(K_HTTP_REQUEST, data, size, nullptr, K_HTTP_PARSE_AT_EOF, &http, nullptr,
                   nullptr, 0) == K_HTTP_COMPLETE) {
    K_hash_dict_t* request = K_hash_dict_create_request();
    comm_state_t comm;
    int parsed = comm_parse_rest(http, request, &comm, err, sizeof err);
    K_hash_dict_t* reply = K_hash_dict_create_request();
    K_hash_dict_insert(reply, "h_errorcode",
                       parsed == COMM_PARSE_COMPLETE ? "SUCCESS" : "INVALID_USE");
    K_hash_dict_insert(reply, "verbiage", err);
    K_buf_t* out = K_buf_create(0);
    if (!comm_write_io_rest_kvs(out, &comm, reply)) std::abort();
    K_http_msg_t* back = nullptr;
    if (K_http_parse(K_HTTP_RESPONSE, K_buf_data(out), K_buf_len(out), nullptr, K_HTTP_PARSE_AT_EOF,
                     &back, nullptr, nullptr, 0) != K_HTTP_COMPLETE ||
        K_http_msg_status(back) != comm.http_code)
      std::abort();
    K_http_msg_destroy(back);
    K_buf_destroy(out);
    K_hash_dict_destroy(reply);
    K_hash_dict_destroy(request);
    K_http_msg_destroy(http);
  }
  return 0;
}
