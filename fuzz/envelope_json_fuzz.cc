// JSON envelopes: any document is accepted or refused with a reason, never crashes; the reply to
// it, written back, is an HTTP response whose body is a JSON envelope under the request's
// identifier holding every pair of the request.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/encode/encode.h"
#include "kbase/http.h"
#include "kbase/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  K_json_node_t* doc =
      K_json_parse(reinterpret_cast<const char*>(data), size, nullptr, 0, nullptr, nullptr);
  if (!doc) return 0;
  K_hash_dict_t* req = K_hash_dict_create_request();
  comm_state_t comm;
  char err[256] = "";
  int rc = comm_parse_json(doc, req, &comm, err, sizeof err);
  if (rc != COMM_PARSE_COMPLETE && rc != COMM_PARSE_ERROR) std::abort();
  if (rc == COMM_PARSE_ERROR && (!*err || K_hash_dict_count(req) != 0)) std::abort();
  if (rc == COMM_PARSE_COMPLETE && comm.id.empty()) std::abort();

  K_buf_t* out = K_buf_create(0);
  if (comm_write_io_json_kvs(out, &comm, req)) {
    K_http_msg_t* http = nullptr;
    if (K_http_parse(K_HTTP_RESPONSE, K_buf_data(out), K_buf_len(out), nullptr, K_HTTP_PARSE_AT_EOF,
                     &http, nullptr, nullptr, 0) != K_HTTP_COMPLETE)
      std::abort();
    size_t len = 0;
    const uint8_t* body = K_http_msg_body(http, &len);
    K_json_node_t* back =
        K_json_parse(reinterpret_cast<const char*>(body), len, nullptr, 0, nullptr, nullptr);
    if (!back || K_json_node_size(back) != 1) std::abort();
    K_json_node_t* inner = K_json_node_child(back, 0, nullptr);
    if (K_json_node_size(inner) != 2 &&
        !(K_json_node_size(inner) == 1 && comm.id == "DataTransferStatus"))
      std::abort();
    K_json_node_t* pairs = K_json_object_value(inner, comm.id.empty() ? "1" : comm.id.c_str());
    if (comm.id != "DataTransferStatus" && K_json_node_size(pairs) != K_hash_dict_count(req))
      std::abort();
    K_json_node_destroy(back);
    K_http_msg_destroy(http);
  }
  K_buf_destroy(out);
  K_hash_dict_destroy(req);
  K_json_node_destroy(doc);
  return 0;
}
