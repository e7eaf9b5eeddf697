#pragma once
// The pairs of a request body, read the way the client request wire defines them.
//
// Lines end at CR or LF. A line is key '=' value (the line's first byte is part of the key even
// when it is an '='; the key ends at the next one); blanks (spaces, not tabs) around key and value
// are stripped; lines without '=' or without a key are left out. A value whose first byte after
// the '=' other than spaces and tabs is a double quote is quoted: it may span lines, "" stands
// for one double quote, and it ends at the next lone double quote (the rest of that line is left
// out); a quoted value that never ends loses its last byte as if it were the closing quote.
// Keys match without regard to ASCII case: a repeated key keeps its first place and spelling and
// takes the later value. Keys and values end at a NUL byte, as the simulator keeps them (the
// bytes after a NUL still tell keys apart).

#include <string_view>

#include "payserver.h"

namespace paysim {

// Replaces the contents of `out` with the pairs of `body`.
void parse_request_pairs(std::string_view body, Pairs* out);

}  // namespace paysim
