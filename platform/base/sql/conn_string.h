#pragma once
// Connection strings: "key=value" pairs separated by ';'. Blanks around keys and values are
// dropped, empty pairs (";;", a trailing ';') are skipped; keys are unique, in lower case.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kbase/status.h"

namespace k::sql {

using ConnParams = std::vector<std::pair<std::string, std::string>>;

// Fails with K_SQL_BADCONNSTR on a pair without '=', an empty key or a key given twice.
Status parse_conn_string(std::string_view text, ConnParams* out);

}  // namespace k::sql
