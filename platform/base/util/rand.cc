#include "kbase/rand.h"

#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Holds nothing: each draw goes to OpenSSL's generator, which is thread-safe and reseeds itself.
struct K_rand_s {
  char unused = 0;
};

namespace {

// Draws cannot report failure, and handing out predictable numbers as ids or codes would be
// worse than stopping, so a generator that fails after it worked at creation ends the process.
uint64_t draw_u64() {
  uint64_t v = 0;
  if (!K_rand_bytes(&v, sizeof v)) {
    std::fputs("fatal: the system random generator failed\n", stderr);
    std::abort();
  }
  return v;
}

}  // namespace

bool K_rand_bytes(void* buf, size_t n) noexcept {
  if (n == 0) return true;
  if (!buf) return false;
  auto* p = static_cast<unsigned char*>(buf);
  size_t left = n;
  while (left > 0) {
    int chunk = left > size_t(INT_MAX) ? INT_MAX : int(left);
    if (RAND_bytes(p, chunk) != 1) {
      std::memset(buf, 0, n);
      return false;
    }
    p += chunk;
    left -= size_t(chunk);
  }
  return true;
}

K_rand_t* K_rand_create(void) noexcept {
  unsigned char probe[8];
  if (!K_rand_bytes(probe, sizeof probe)) return nullptr;
  return new (std::nothrow) K_rand_s;
}

void K_rand_destroy(K_rand_t* r) noexcept { delete r; }

uint64_t K_rand_uint64(K_rand_t*) noexcept { return draw_u64(); }

int64_t K_rand_range(K_rand_t*, int64_t lo, int64_t hi) noexcept {
  if (hi <= lo) return lo;
  uint64_t span = uint64_t(hi) - uint64_t(lo);
  // Reject the lowest (2^64 mod span) values so that every residue is equally likely.
  uint64_t threshold = (uint64_t{0} - span) % span;
  uint64_t x;
  do x = draw_u64();
  while (x < threshold);
  return int64_t(uint64_t(lo) + x % span);
}
