#pragma once
// Text helpers of the drivers' displays.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kbase/export.h"

// Splits `text` at blanks into lines of at most `width` characters, filling each line with as
// many words as fit (one blank between them, trailing blanks dropped). With `truncate` a word
// longer than `width` is cut to it and the lines past `max_lines` are dropped; without, a text
// that needs more than `max_lines` lines or holds a longer word gives no lines. An empty or
// all-blank text gives none.
K_EXPORT std::vector<std::string> K_text_split_lines(std::string_view text, size_t width,
                                                     size_t max_lines, bool truncate);
