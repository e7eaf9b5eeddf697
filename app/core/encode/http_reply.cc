// HTTP framing of the XML, JSON and REST replies.

#include "core/encode/http_reply.h"

#include <cstdlib>
#include <memory>

#include "kbase/http.h"

namespace h::encode {

bool append_http_reply(K_buf_t* out, int status, const char* content_type, std::string_view body,
                       const Headers& headers) {
  if (!out) return false;
  std::unique_ptr<K_http_msg_t, decltype(&K_http_msg_destroy)> msg(
      K_http_response_create(status, nullptr), &K_http_msg_destroy);
  if (!msg) return false;
  for (const auto& [name, value] : headers)
    if (!K_http_msg_add_header(msg.get(), name, value)) return false;
  if (!K_http_msg_set_body(msg.get(), body.data(), body.size(), content_type)) return false;
  size_t len = 0;
  char* bytes = K_http_msg_write(msg.get(), &len);
  if (!bytes) return false;
  K_buf_add(out, bytes, len);
  std::free(bytes);
  return true;
}

}  // namespace h::encode
