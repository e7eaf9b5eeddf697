// XML envelopes: any document is accepted or refused with a reason, never crashes; a reply
// written for it is an HTTP response holding an XML document with one DataTransferStatus and
// one Resp element.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/encode/encode.h"
#include "kbase/http.h"
#include "kbase/xml.h"

namespace {

size_t count(K_xml_doc_t* doc, const char* path) {
  K_xml_nodeset_t* set = K_xml_xpath(K_xml_doc_node(doc), path, 0, nullptr, 0);
  size_t n = K_xml_nodeset_count(set);
  K_xml_nodeset_destroy(set);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  K_xml_doc_t* doc = K_xml_parse(reinterpret_cast<const char*>(data), size, nullptr, 0);
  if (!doc) return 0;
  K_hash_dict_t* req = K_hash_dict_create_request();
  comm_state_t comm;
  char err[256] = "";
  int rc = comm_parse_xml(doc, req, &comm, err, sizeof err);
  if (rc != COMM_PARSE_COMPLETE && rc != COMM_PARSE_ERROR) std::abort();
  if (rc == COMM_PARSE_ERROR && (!*err || K_hash_dict_count(req) != 0)) std::abort();
  if (rc == COMM_PARSE_COMPLETE && comm.id.empty()) std::abort();

  K_buf_t* out = K_buf_create(0);
  if (comm_write_io_xml_kvs(out, &comm, req)) {
    K_http_msg_t* http = nullptr;
    if (K_http_parse(K_HTTP_RESPONSE, K_buf_data(out), K_buf_len(out), nullptr, K_HTTP_PARSE_AT_EOF,
                     &http, nullptr, nullptr, 0) != K_HTTP_COMPLETE)
      std::abort();
    size_t len = 0;
    const uint8_t* body = K_http_msg_body(http, &len);
    K_xml_doc_t* back = K_xml_parse(reinterpret_cast<const char*>(body), len, nullptr, 0);
    if (!back || count(back, "/*/DataTransferStatus") != 1 || count(back, "/*/Resp") != 1)
      std::abort();
    K_xml_doc_destroy(back);
    K_http_msg_destroy(http);
  }
  K_buf_destroy(out);
  K_hash_dict_destroy(req);
  K_xml_doc_destroy(doc);
  return 0;
}
