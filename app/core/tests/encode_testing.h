#pragma once
// Helpers of the encoding and REST tests: owned handles, dictionaries as pair lists, HTTP
// messages from text and replies read back with the base library's own readers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kbase/buf.h"
#include "kbase/handles.hpp"
#include "kbase/hash_dict.h"
#include "kbase/http.h"
#include "kbase/json.h"
#include "kbase/xml.h"

namespace enc_test {

using Dict = k::DictPtr;
using Buf = k::BufPtr;
using Msg = k::HttpMsgPtr;
using Json = k::JsonPtr;
using Xml = k::XmlDocPtr;

using Pairs = std::vector<std::pair<std::string, std::string>>;

inline Dict request_dict() { return Dict(K_hash_dict_create_request()); }

inline Dict dict_of(const Pairs& pairs) {
  Dict d = request_dict();
  for (const auto& [k, v] : pairs)
    K_hash_dict_insert_len(d.get(), k.data(), k.size(), v.data(), v.size());
  return d;
}

inline Pairs pairs_of(const K_hash_dict_t* d) {
  Pairs out;
  size_t pos = 0;
  const char* k = nullptr;
  const char* v = nullptr;
  while (d && K_hash_dict_next(d, &pos, &k, &v)) out.emplace_back(k, v);
  return out;
}

inline Buf buf_of(const std::string& bytes) {
  Buf b(K_buf_create(0));
  K_buf_add(b.get(), bytes.data(), bytes.size());
  return b;
}

inline std::string text_of(const K_buf_t* b) {
  return std::string(reinterpret_cast<const char*>(K_buf_data(b)), K_buf_len(b));
}

// One whole HTTP request or response from text; fails the test when it does not read.
inline Msg http_of(int kind, const std::string& text) {
  K_http_msg_t* m = nullptr;
  size_t used = 0;
  char err[200] = "";
  int rc = K_http_parse(kind, text.data(), text.size(), nullptr, K_HTTP_PARSE_AT_EOF, &m, &used,
                        err, sizeof err);
  EXPECT_EQ(rc, K_HTTP_COMPLETE) << err;
  EXPECT_EQ(used, text.size()) << "bytes after the message";
  return Msg(m);
}

inline Msg request_of(const std::string& text) { return http_of(K_HTTP_REQUEST, text); }
inline Msg response_of(const K_buf_t* b) { return http_of(K_HTTP_RESPONSE, text_of(b)); }

inline std::string body_of(const K_http_msg_t* m) {
  size_t len = 0;
  const uint8_t* body = m ? K_http_msg_body(m, &len) : nullptr;
  return body ? std::string(reinterpret_cast<const char*>(body), len) : std::string();
}

inline std::string header_of(const K_http_msg_t* m, const char* name) {
  const char* v = m ? K_http_msg_header(m, name) : nullptr;
  return v ? v : "<none>";
}

// JSON text in the writer's compact form, so that two texts compare by structure and order.
inline std::string json_canon(const std::string& text) {
  char err[200] = "";
  Json j(K_json_parse(text.data(), text.size(), err, sizeof err, nullptr, nullptr));
  EXPECT_TRUE(j) << err << " in " << text;
  if (!j) return "<invalid>";
  size_t len = 0;
  char* out = K_json_write(j.get(), 0, &len);
  std::string s(out, len);
  std::free(out);
  return s;
}

}  // namespace enc_test
