/*
 * Formats printf text in two stages: a direct pass over simple directives, then vsnprintf when
 * that pass gives up. append_format runs the first stage on a copy of the argument list and
 * remembers the output's length, so a failed attempt can be cut off and repeated in full. In the
 * first stage the length modifier decides which type is fetched for the conversion letter after
 * it.
 */
#include "log/format.h"

#include <stdio.h>
#include <sys/types.h>

#include <cstdint>
#include <cstring>

namespace k::log {

namespace {

enum class Len { kNone, kHH, kH, kL, kLL, kZ };

// Reads the length modifier at `p`; advances past it.
Len read_len(const char*& p) {
  switch (*p) {
    case 'h':
      if (p[1] == 'h') {
        p += 2;
        return Len::kHH;
      }
      ++p;
      return Len::kH;
    case 'l':
      if (p[1] == 'l') {
        p += 2;
        return Len::kLL;
      }
      ++p;
      return Len::kL;
    case 'z':
      ++p;
      return Len::kZ;
    default:
      return Len::kNone;
  }
}

// Digits fill the buffer from its end, lowest first: 255 in base 16 stores f, then f before it.
// The loop runs once even for 0, which gives "0". The largest 64-bit value has 20 decimal digits,
// so 24 bytes suffice for bases 10 and 16.
void append_unsigned(std::string& out, uint64_t v, unsigned base, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char buf[24];
  size_t n = sizeof buf;
  do {
    buf[--n] = digits[v % base];
    v /= base;
  } while (v);
  out.append(buf + n, sizeof buf - n);
}

int64_t signed_arg(Len len, va_list& ap) {
  switch (len) {
    // Variadic arguments narrower than int arrive promoted, so they are fetched as int and
    // narrowed afterwards: 300 under %hhd gives 44.
    case Len::kHH:
      return static_cast<signed char>(va_arg(ap, int));
    case Len::kH:
      return static_cast<short>(va_arg(ap, int));
    case Len::kL:
      return va_arg(ap, long);
    case Len::kLL:
      return va_arg(ap, long long);
    case Len::kZ:
      return va_arg(ap, ssize_t);
    default:
      return va_arg(ap, int);
  }
}

uint64_t unsigned_arg(Len len, va_list& ap) {
  switch (len) {
    case Len::kHH:
      return static_cast<unsigned char>(va_arg(ap, unsigned));
    case Len::kH:
      return static_cast<unsigned short>(va_arg(ap, unsigned));
    case Len::kL:
      return va_arg(ap, unsigned long);
    case Len::kLL:
      return va_arg(ap, unsigned long long);
    case Len::kZ:
      return va_arg(ap, size_t);
    default:
      return va_arg(ap, unsigned);
  }
}

// Writes the text and returns true, or returns false at the first directive it does not write.
bool format_simple(std::string& out, const char* fmt, va_list& ap) {
  const char* p = fmt;
  for (;;) {
    // Formats are short: a plain scan beats a library call per directive.
    const char* pc = p;
    while (*pc && *pc != '%') ++pc;
    out.append(p, size_t(pc - p));
    if (!*pc) return true;
    p = pc + 1;
    if (*p == '%') {
      out += '%';
      ++p;
      continue;
    }
    const Len len = read_len(p);
    // A format that ends right after '%' or a modifier reads its NUL here and takes the default
    // branch, so the scan never goes on past the end.
    switch (*p++) {
      case 'd':
      case 'i': {
        const int64_t v = signed_arg(len, ap);
        if (v < 0) out += '-';
        // The magnitude is computed unsigned because negating INT64_MIN would overflow. For -5, 0
        // - (2^64 - 5) wraps to 5.
        append_unsigned(out, v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v), 10, false);
        break;
      }
      case 'u':
        append_unsigned(out, unsigned_arg(len, ap), 10, false);
        break;
      case 'x':
        append_unsigned(out, unsigned_arg(len, ap), 16, false);
        break;
      case 'X':
        append_unsigned(out, unsigned_arg(len, ap), 16, true);
        break;
      case 's': {
        if (len != Len::kNone) return false;  // wide characters
        const char* s = va_arg(ap, const char*);
        out.append(s ? s : "(null)");
        break;
      }
      case 'c':
        if (len != Len::kNone) return false;
        out += static_cast<char>(static_cast<unsigned char>(va_arg(ap, int)));
        break;
      default:
        return false;
    }
  }
}

void append_vsnprintf(std::string& out, const char* fmt, va_list ap) {
  char buf[512];
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(buf, sizeof buf, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  // The result excludes the NUL, so 511 characters are the most that fit; at 512 the text is
  // formatted again from `ap`, which the first call left alone by using a copy.
  if (size_t(n) < sizeof buf) {
    out.append(buf, size_t(n));
    return;
  }
  size_t at = out.size();
  out.resize(at + size_t(n) + 1);
  vsnprintf(out.data() + at, size_t(n) + 1, fmt, ap);
  out.resize(at + size_t(n));
}

}  // namespace

void append_format(std::string& out, const char* fmt, va_list ap) {
  const size_t at = out.size();
  va_list copy;
  va_copy(copy, ap);
  const bool done = format_simple(out, fmt, copy);
  va_end(copy);
  if (done) return;
  // Started over by the C library, from the first argument.
  out.resize(at);
  append_vsnprintf(out, fmt, ap);
}

}  // namespace k::log
