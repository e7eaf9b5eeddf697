// The encrypted dictionary as a sale uses it: a request's card data put in, each value read
// back twice, the dictionary destroyed; and one value read from a kept dictionary.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "core/crypto/enc_dict.h"

namespace {

constexpr const char* kCard[][2] = {
    {"account", "4111111111111111"},
    {"track1", "B4111111111111111^CARD/TEST^25121010000000000000"},
    {"track2", "4111111111111111=25121010000000000000"},
    {"expdate", "1225"},
    {"cv", "123"},
    {"customer_name", "CARD/TEST"},
    {"username", "bench"},
    {"password", "bench-pw"},
};

void BM_EncDictCardLifecycle(benchmark::State& state) {
  for (auto _ : state) {
    h_enc_dict_t* d = h_enc_dict_create();
    for (const auto& kv : kCard) h_enc_dict_insert(d, kv[0], kv[1]);
    for (int round = 0; round < 2; ++round) {
      for (const auto& kv : kCard) std::free(h_enc_dict_get_direct(d, kv[0]));
    }
    h_enc_dict_destroy(d);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncDictCardLifecycle);

void BM_EncDictRead(benchmark::State& state) {
  h_enc_dict_t* d = h_enc_dict_create();
  for (const auto& kv : kCard) h_enc_dict_insert(d, kv[0], kv[1]);
  for (auto _ : state) std::free(h_enc_dict_get_direct(d, "track2"));
  state.SetItemsProcessed(state.iterations());
  h_enc_dict_destroy(d);
}
BENCHMARK(BM_EncDictRead);

}  // namespace
