// The one mapping of user ids to their database column values and texts.
#include "core/util/user_id.h"

#include <cerrno>
#include <cstdlib>

int32_t h_user_id_to_db(uint32_t id) { return static_cast<int32_t>(id); }

uint32_t h_user_id_from_db(int64_t value) { return static_cast<uint32_t>(value); }

std::string h_user_id_to_str(uint32_t id) { return std::to_string(h_user_id_to_db(id)); }

bool h_user_id_from_str(const char* text, uint32_t* id) {
  if (!text || !*text) return false;
  const char* p = text;
  bool negative = *p == '-';
  if (negative) ++p;
  // strtoull would itself skip blanks and take a sign, so without this test "-+5" or " 5" would
  // pass.
  if (*p < '0' || *p > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long n = std::strtoull(p, &end, 10);
  if (errno == ERANGE || *end != '\0') return false;
  if (negative) {
    // The magnitude may reach 2^31, one more than a positive INT32 holds: "-2147483648" gives
    // 0x80000000, "-1" gives 0xFFFFFFFF, and "-2147483649" is refused.
    if (n > 0x80000000ull) return false;
    *id = h_user_id_from_db(-static_cast<int64_t>(n));
  } else {
    if (n > 0xFFFFFFFFull) return false;
    *id = static_cast<uint32_t>(n);
  }
  return true;
}
