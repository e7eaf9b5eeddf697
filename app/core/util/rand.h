#pragma once
// The shared random source. The draws may come from any thread.

#include <stdint.h>

// Create and free the shared random source (core start-up and shutdown). A draw without a source
// creates one.
bool h_rand_init();
void h_rand_deinit();
// The next unsigned 64-bit random value.
uint64_t h_gen_rand_uint();
// Now (Unix seconds) plus a random number of seconds in [min_s, max_s) (min_s when max_s <=
// min_s), used to spread the expiry of cached data.
int64_t h_gen_rand_time(int64_t min_s, int64_t max_s);
