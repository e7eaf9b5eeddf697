// The shared random source.
#include <cstdlib>
#include <iterator>
#include <mutex>

#include "core/util/rand.h"
#include "kbase/rand.h"
#include "kbase/time.h"

namespace {

std::mutex rand_mutex;
K_rand_t* rander = nullptr;  // guarded by rand_mutex

K_rand_t* source_locked() {
  if (!rander) rander = K_rand_create();
  return rander;
}

}  // namespace

bool h_rand_init() {
  std::scoped_lock lock(rand_mutex);
  return source_locked() != nullptr;
}

void h_rand_deinit() {
  std::scoped_lock lock(rand_mutex);
  K_rand_destroy(rander);
  rander = nullptr;
}

uint64_t h_gen_rand_uint() {
  // Ids are drawn from the system generator a block at a time per thread: a draw costs the
  // generator's setup each time, whatever its size. They are ids, never keys.
  struct Block {
    uint64_t v[256];
    size_t left = 0;
  };
  thread_local Block block;
  if (block.left > 0) return block.v[--block.left];
  if (K_rand_bytes(block.v, sizeof block.v)) {
    block.left = std::size(block.v);
    return block.v[--block.left];
  }
  K_rand_t* r = nullptr;
  {
    std::scoped_lock lock(rand_mutex);
    r = source_locked();
  }
  if (r) return K_rand_uint64(r);
  uint64_t v = 0;
  K_rand_bytes(&v, sizeof v);
  return v;
}

int64_t h_gen_rand_time(int64_t min_s, int64_t max_s) {
  int64_t offset = min_s;
  {
    std::scoped_lock lock(rand_mutex);
    if (K_rand_t* r = source_locked()) offset = K_rand_range(r, min_s, max_s);
  }
  return K_time() + offset;
}
