// The text of logged requests and replies (REQ:/RESP: lines), on what the load tool
// (halvani_load.cc) sends and gets back: the version request over STX and over REST, and its
// reply. Compare the figures of two builds: one run holds no baseline of its own.
// Lines below the active level, beside one that is written to a buffer in the same run: they
// must cost nothing (no formatting, no copy), a few nanoseconds against the written line's
// microsecond.

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "core/log/logging.h"
#include "core/log/logging_kvs.h"
#include "kbase/log.h"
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

// A logger whose one output takes tag 1 only, into a buffer emptied now and then.
class BufferLog {
 public:
  BufferLog() : log_(K_log_create()) {
    char err[128];
    const K_log_output_opts_t opts{1, 0, nullptr, nullptr};
    out_ = K_log_add_buffer(log_, &opts, 1 << 20, 0, err, sizeof err);
  }
  ~BufferLog() { K_log_destroy(log_, 1000); }
  K_log_t* log() const { return log_; }
  void trim(int64_t i) {
    if (i % 1024 == 0) K_log_buffer_clear(out_);
  }

 private:
  K_log_t* log_;
  K_log_output_t* out_ = nullptr;
};

void BM_LogLineWritten(benchmark::State& state) {
  BufferLog b;
  int64_t i = 0;
  for (auto _ : state) {
    K_log_id(b.log(), 1, 42, 1, "sent %zu bytes to %s: %s", size_t(i), "terminal", "ACK");
    b.trim(++i);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineWritten);

void BM_LogLineBelowLevel(benchmark::State& state) {
  BufferLog b;
  int64_t i = 0;
  for (auto _ : state) {
    K_log_id(b.log(), 2, 42, 1, "sent %zu bytes to %s: %s", size_t(i), "terminal", "ACK");
    benchmark::ClobberMemory();
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineBelowLevel);

// Halvani's own request line, its level not active (logging is not started here at all).
void BM_LogRequestBelowLevel(benchmark::State& state) {
  K_hash_dict_t* d = dict_of({{"h_action", "sale"}, {"amount", "5.00"}, {"ordernum", "1"}});
  for (auto _ : state) {
    h_logging_log_kvs(H_LOG_TRAN_DETAIL, 42, H_LOGID_TRAN, d, H_LOGGING_KVS_REQUEST);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  K_hash_dict_destroy(d);
}
BENCHMARK(BM_LogRequestBelowLevel);

}  // namespace
