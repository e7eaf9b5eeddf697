/*
 * Turns backslash escapes into the bytes they name in one pass.
 */
#include "common/args.h"

#include <cctype>
#include <cstdlib>

namespace devsim {

std::string unescape_arg(std::string_view text) {
  auto hex = [&](size_t i) {
    return i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]));
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A NUL marks "no escape", so a final lone backslash is copied as it is.
    const char c = i + 1 < text.size() && text[i] == '\\' ? text[i + 1] : '\0';
    if (c == 'r' || c == 'n' || c == 't' || c == '\\') {
      out.push_back(c == 'r' ? '\r' : c == 'n' ? '\n' : c == 't' ? '\t' : '\\');
      ++i;
    } else if (c == 'x' && hex(i + 2) && hex(i + 3)) {
      out.push_back(
          static_cast<char>(std::strtol(std::string(text.substr(i + 2, 2)).c_str(), nullptr, 16)));
      // Three here plus the loop's own step pass all four characters of "\x1b".
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace devsim
