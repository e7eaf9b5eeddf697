#pragma once
// HTTP framing of the XML, JSON and REST replies.

#include <string_view>
#include <utility>
#include <vector>

#include "kbase/buf.h"

namespace h::encode {

using Headers = std::vector<std::pair<const char*, const char*>>;

// Appends an HTTP/1.1 response: `status` (100-999) with its standard reason, the header fields,
// "Connection: close" when `close` (the connection ends after it), Content-Type (none when NULL)
// and the body. The names and values are the callers' constants: valid field text, distinct,
// none of them Connection, Content-Type or Content-Length. False, with nothing appended, for a
// status out of range.
bool append_http_reply(K_buf_t* out, int status, const char* content_type, std::string_view body,
                       const Headers& headers = {}, bool close = false);

}  // namespace h::encode
