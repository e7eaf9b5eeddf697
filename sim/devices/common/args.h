#pragma once
// Simulator command-line values with escapes, so that a scan or a reply with control bytes can
// be given from a shell.

#include <string>
#include <string_view>

namespace devsim {

// The bytes `text` stands for: \r \n \t \\ and \xNN; a backslash before anything else stays.
std::string unescape_arg(std::string_view text);

}  // namespace devsim
