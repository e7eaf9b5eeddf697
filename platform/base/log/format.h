#pragma once
// printf formatting of log texts. The conversions log lines use (%s, %c, %d, %i, %u, %x, %X with
// the length modifiers hh, h, l, ll, z, and %%, no flags, width or precision) are written here
// directly; any other format goes through vsnprintf. The text is the same either way.

#include <stdarg.h>

#include <string>

namespace k::log {

// Appends `fmt` formatted with `ap` to `out`. `ap` is left as vsnprintf leaves it.
void append_format(std::string& out, const char* fmt, va_list ap);

}  // namespace k::log
