#pragma once
// Scripted callbacks for the state machine tests. Each callback has a key ("s3", "c3", "pre3",
// "post3"); a script hands it one step per call (the last step repeats) and every call is logged,
// so a test states the expected path as one line.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kbase/handles.hpp"
#include "kbase/state_machine.h"

namespace smtest {

// The statuses a step returns, short for the scripts' tables.
constexpr int N = K_STATE_MACHINE_NEXT;
constexpr int E = K_STATE_MACHINE_ERROR;
constexpr int W = K_STATE_MACHINE_WAIT;
constexpr int D = K_STATE_MACHINE_DONE;

// `status` is what the callback returns. For a pre, 0 means "run the sub-machine", -1 "skip it
// without writing a status"; for a post, 0 means "return the sub-machine's status".
struct Step {
  int status;
  uint64_t next = 0;
};
using Script = std::map<std::string, std::deque<Step>>;

struct Harness {
  Harness() = default;
  explicit Harness(Script s) : script(std::move(s)) {}

  Script script;
  std::vector<std::string> log;
  // Called after the key's call was logged and before its step is taken.
  std::map<std::string, std::function<void()>> hooks;

  Step take(const std::string& key, const std::string& entry, Step dflt) {
    log.push_back(entry);
    if (auto h = hooks.find(key); h != hooks.end()) h->second();
    auto it = script.find(key);
    if (it == script.end() || it->second.empty()) return dflt;
    Step s = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return s;
  }
  std::string path() const {
    std::string out;
    for (const auto& e : log) out += (out.empty() ? "" : " ") + e;
    return out;
  }
};

inline Harness* H(void* arg) { return static_cast<Harness*>(arg); }

template <int N>
K_state_machine_status_t st(void* arg, uint64_t* next) {
  std::string key = "s" + std::to_string(N);
  Step s = H(arg)->take(key, key, {K_STATE_MACHINE_NEXT});
  if (s.next) *next = s.next;
  return static_cast<K_state_machine_status_t>(s.status);
}

template <int N>
K_state_machine_status_t cl(void* arg, int reason, uint64_t* next) {
  std::string key = "c" + std::to_string(N);
  Step s = H(arg)->take(key, key + ":" + std::to_string(reason), {K_STATE_MACHINE_NEXT});
  if (s.next) *next = s.next;
  return static_cast<K_state_machine_status_t>(s.status);
}

template <int N>
bool pre(void* arg, K_state_machine_status_t* status, uint64_t* next) {
  std::string key = "pre" + std::to_string(N);
  Step s = H(arg)->take(key, key, {0});
  if (s.status == 0) return true;
  if (s.status > 0) *status = static_cast<K_state_machine_status_t>(s.status);
  if (s.next) *next = s.next;
  return false;
}

template <int N>
K_state_machine_status_t post(void* arg, K_state_machine_status_t sub, uint64_t* next) {
  std::string key = "post" + std::to_string(N);
  Step s = H(arg)->take(key, key + ":" + std::to_string(sub), {0});
  if (s.next) *next = s.next;
  return s.status == 0 ? sub : static_cast<K_state_machine_status_t>(s.status);
}

using Sm = k::StateMachinePtr;

inline Sm make(const char* descr = "Test", uint32_t flags = 0x80) {
  return Sm(K_state_machine_create(0, descr, flags));
}

// Builds a cleanup machine from one or more states and attaches copies only: the original is
// destroyed before the machine it was attached to ever runs.
struct CleanupState {
  uint64_t id;
  K_state_machine_cleanup_cb fn;
  const char* descr = "Cleaning";
};
inline bool insert_with_cleanup(K_state_machine_t* m, uint64_t id, const char* descr,
                                K_state_machine_state_cb fn,
                                std::initializer_list<CleanupState> cleanup, uint32_t status = 0,
                                const char* cleanup_descr = "Clean up") {
  K_state_machine_cleanup_t* c = K_state_machine_cleanup_create(0, cleanup_descr, 0x80);
  for (const CleanupState& s : cleanup)
    K_state_machine_cleanup_insert_state(c, s.id, 0, s.descr, s.fn, nullptr, 0);
  bool ok = K_state_machine_insert_state(m, id, status, descr, fn, c, 0);
  K_state_machine_cleanup_destroy(c);
  return ok;
}

// Runs `m` once per expected result and returns what the runs answered.
inline std::vector<int> run_times(K_state_machine_t* m, Harness* h, size_t n) {
  std::vector<int> out;
  for (size_t i = 0; i < n; ++i) out.push_back(K_state_machine_run(m, h));
  return out;
}

}  // namespace smtest
