// LIKE escaping and time-based random ids.

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "kbase/rand.h"
#include "kbase/sql.h"

extern "C" {

// The result comes from malloc and is the caller's to free; null means null input or no memory.
// "5%_a" becomes "5\%\_a".
K_EXPORT char* K_sql_like_escape(const char* value) noexcept {
  if (!value) return nullptr;
  std::string out;
  for (const char* p = value; *p; ++p) {
    if (*p == '\\' || *p == '%' || *p == '_') out += '\\';
    out += *p;
  }
  char* s = static_cast<char*>(std::malloc(out.size() + 1));
  if (s) std::memcpy(s, out.c_str(), out.size() + 1);
  return s;
}

K_EXPORT uint32_t K_sql_timerand_id32(void) noexcept {
  uint16_t r = 0;
  K_rand_bytes(&r, sizeof r);
  uint32_t secs = static_cast<uint32_t>(std::time(nullptr));
  // Only the low 16 bits of the seconds survive the shift, so the time part starts over every
  // 65536 s.
  return (secs << 16) | r;
}

K_EXPORT int64_t K_sql_timerand_id64(void) noexcept {
  uint32_t r = 0;
  K_rand_bytes(&r, sizeof r);
  // Dropping the top bit keeps the id from turning negative.
  uint64_t secs = static_cast<uint64_t>(std::time(nullptr)) & 0x7fffffffu;
  return static_cast<int64_t>((secs << 32) | r);
}

}  // extern "C"
