#pragma once
// Pieces of the REST front end shared by its files.

#include <string_view>
#include <vector>

#include "core/rest/rest.h"
#include "kbase/hash_dict.h"

typedef struct K_http_msg_s K_http_msg_t;

namespace h::rest {

// The non-empty '/'-separated segments of a path.
std::vector<std::string_view> split_path(std::string_view path);

// Gathers the credentials of the HTTP headers into `creds`: Basic or API key, the MFA codes, a
// dual authorization and the "X-auth-" headers. RG_REST_OK, or the first failure with its message
// in `errbuf`; RG_REST_AUTH_MISSING is only a failure when `required`.
rg_rest_result_t collect_credentials(const K_http_msg_t* http, bool required, K_hash_dict_t* creds,
                                     char* errbuf, size_t errlen);

}  // namespace h::rest
