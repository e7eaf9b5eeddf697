// K_hash_dict_t against std::unordered_map<std::string, std::string> on the same keys and values:
// building a dictionary from empty, and looking every key up in a built one.

#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "kbase/hash_dict.h"

namespace {

// Keys shaped like those of client requests, device results and receipts: short words, then the
// same words with a running number (line and field numbers, EMV tags).
struct Data {
  // Parallel arrays: values[i] belongs to keys[i], and every benchmark here walks both with one
  // index taken from keys.size().
  std::vector<std::string> keys;
  std::vector<std::string> values;
};

const Data& data(size_t n) {
  // Built data stays for the life of the process. An unordered_map keeps its elements in place
  // when it rehashes, so a reference returned for one n stays valid after another n is added.
  static std::unordered_map<size_t, Data> cache;
  // For a new n this puts in an empty Data, which the code below then fills through the same
  // iterator; for a known n the filled one is returned at once.
  auto [it, fresh] = cache.try_emplace(n);
  if (!fresh) return it->second;
  static const char* const kWords[] = {
      "action",        "transactionamount", "invoicenumber", "merchantid", "terminalid",
      "clerkid",       "accountnumber",     "expdate",       "trackdata",  "entrymode",
      "authcode",      "responsetext",      "receiptline",   "tipamount",  "cashbackamount",
      "customfield",   "emvtag",            "approvalcode",  "batchnumber", "sequencenumber",
      "deviceserial",  "transactionid",     "cardtype",      "signature",  "status"};
  constexpr size_t kNum = sizeof kWords / sizeof kWords[0];
  Data& d = it->second;
  for (size_t i = 0; i < n; ++i) {
    std::string k = kWords[i % kNum];
    // The first 25 keys are bare words and later ones carry the round number: i = 25 gives
    // action1, i = 51 gives transactionamount2. No word ends in a digit, so all keys differ and no
    // insert replaces an earlier one.
    if (i >= kNum) k += std::to_string(i / kNum);
    d.keys.push_back(k);
    // Every fifth value is a text of 22 characters or more, the rest are short amounts: i = 5
    // gives "APPROVED - THANK YOU 5", i = 13 gives 102947 % 100000, so "2947.00".
    d.values.push_back(i % 5 == 0 ? "APPROVED - THANK YOU " + std::to_string(i)
                                  : std::to_string(i * 7919 % 100000) + ".00");
  }
  return d;
}

// The keys are made before the timed loop. Each iteration creates, fills and destroys one
// dictionary, so the cost of freeing it is part of the figure.
void Insert_Dict(benchmark::State& state, unsigned flags) {
  const Data& d = data(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    K_hash_dict_t* h = K_hash_dict_create(0, flags);
    for (size_t i = 0; i < d.keys.size(); ++i)
      K_hash_dict_insert(h, d.keys[i].c_str(), d.values[i].c_str());
    benchmark::DoNotOptimize(h);
    K_hash_dict_destroy(h);
  }
  // One iteration inserts range(0) keys, so the rate is per key and can be compared across sizes.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Insert_UnorderedMap(benchmark::State& state) {
  const Data& d = data(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::unordered_map<std::string, std::string> m;
    // The map stores its own copies of key and value, and it is destroyed at the end of each
    // iteration, inside the timing like the destroy call in Insert_Dict.
    for (size_t i = 0; i < d.keys.size(); ++i) m.insert_or_assign(d.keys[i], d.values[i]);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void Get_Dict(benchmark::State& state, unsigned flags) {
  const Data& d = data(static_cast<size_t>(state.range(0)));
  // Filled once outside the loop, so only lookups are timed. They run in insertion order and ask
  // only for keys that were inserted.
  K_hash_dict_t* h = K_hash_dict_create(0, flags);
  for (size_t i = 0; i < d.keys.size(); ++i)
    K_hash_dict_insert(h, d.keys[i].c_str(), d.values[i].c_str());
  for (auto _ : state)
    for (const std::string& k : d.keys) benchmark::DoNotOptimize(K_hash_dict_get(h, k.c_str()));
  K_hash_dict_destroy(h);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Get_UnorderedMap(benchmark::State& state) {
  const Data& d = data(static_cast<size_t>(state.range(0)));
  std::unordered_map<std::string, std::string> m;
  for (size_t i = 0; i < d.keys.size(); ++i) m.insert_or_assign(d.keys[i], d.values[i]);
  for (auto _ : state)
    for (const std::string& k : d.keys) {
      // The key is already a std::string, so find builds no temporary one.
      auto it = m.find(k);
      benchmark::DoNotOptimize(it == m.end() ? nullptr : it->second.c_str());
    }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// BENCHMARK registers functions that take only the state, so these wrappers fix the flags.
void BM_Insert_Dict(benchmark::State& state) { Insert_Dict(state, 0); }
void BM_Insert_RequestDict(benchmark::State& state) { Insert_Dict(state, K_HASH_DICT_REQUEST); }
void BM_Get_Dict(benchmark::State& state) { Get_Dict(state, 0); }
void BM_Get_RequestDict(benchmark::State& state) { Get_Dict(state, K_HASH_DICT_REQUEST); }

}  // namespace

// Sizes 6 and 16 use only bare words; 1000 reaches suffix 39 and 100000 reaches 3999.
BENCHMARK(BM_Insert_Dict)->Arg(6)->Arg(16)->Arg(1000)->Arg(100000);
BENCHMARK(BM_Insert_RequestDict)->Arg(6)->Arg(16)->Arg(1000)->Arg(100000);
BENCHMARK(BM_Insert_UnorderedMap)->Arg(6)->Arg(16)->Arg(1000)->Arg(100000);
BENCHMARK(BM_Get_Dict)->Arg(6)->Arg(16)->Arg(1000)->Arg(100000);
BENCHMARK(BM_Get_RequestDict)->Arg(6)->Arg(16)->Arg(1000)->Arg(100000);
BENCHMARK(BM_Get_UnorderedMap)->Arg(6)->Arg(16)->Arg(1000)->Arg(100000);
