// The text of logged requests and replies (REQ:/RESP: lines), on what the load tool
// (halvani_load.cc) sends and gets back: the version request over STX and over REST, and its
// reply. Compare the figures of two builds: one run holds no baseline of its own.

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "core/logging.h"
#include "core/logging_kvs.h"
#include "kbase/hash_dict.h"

namespace {

using Pairs = std::vector<std::pair<const char*, const char*>>;

K_hash_dict_t* dict_of(const Pairs& pairs) {
  K_hash_dict_t* d = K_hash_dict_create(16, K_HASH_DICT_REQUEST);
  for (const auto& [k, v] : pairs) K_hash_dict_insert(d, k, v);
  return d;
}

void format(benchmark::State& state, const Pairs& pairs, int direction) {
  K_hash_dict_t* d = dict_of(pairs);
  std::string out;
  for (auto _ : state) {
    out.clear();
    h::append_log_kvs_text(out, d, direction);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  K_hash_dict_destroy(d);
}

void BM_LogRequestStxVersion(benchmark::State& state) {
  format(state, {{"h_action", "version"}}, H_LOGGING_KVS_REQUEST);
}
BENCHMARK(BM_LogRequestStxVersion);

void BM_LogRequestRestVersion(benchmark::State& state) {
  format(state, {{"h_action", "sysinfo"}, {"h_sysinfo", "version"}, {"h_api", "Version_v1"}},
         H_LOGGING_KVS_REQUEST);
}
BENCHMARK(BM_LogRequestRestVersion);

void BM_LogReplyVersion(benchmark::State& state) {
  format(state,
         {{"h_errorcode", "SUCCESS"}, {"code", "AUTH"}, {"verbiage", "0.1.0 BUILD 1 (linux)"}},
         H_LOGGING_KVS_REPLY);
}
BENCHMARK(BM_LogReplyVersion);

}  // namespace
