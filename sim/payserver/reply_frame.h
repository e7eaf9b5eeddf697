#pragma once
// Reply frames written straight from a reply's pairs: STX, identifier, FS, body, ETX.
//
// The bytes are those of the kbase STX writer given the pairs in an ordered dictionary: the
// identifier without STX, ETX and FS; a key/value body of "key=value" CR LF lines in the order of
// first appearance, a key that repeats (exactly) written once with its last value; keys and values
// end at a NUL byte and lose their STX and ETX bytes; a value holding CR, LF, a double quote, STX,
// ETX or FS is quoted, double quotes doubled. A text body is the text without STX and ETX.

#include <string>
#include <string_view>

#include "answers.h"

namespace paysim {

// Appends the frame of `reply` (a key/value or text reply) to `out`.
void append_reply_frame(std::string* out, std::string_view id, const Reply& reply);

}  // namespace paysim
