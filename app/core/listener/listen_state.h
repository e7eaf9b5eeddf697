#pragma once
// The listener's module state, shared by its set-up and its connection handling.

#include <stdint.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/client/connection.h"
#include "kbase/adaptive_mutex.hpp"
#include "kbase/event.h"
#include "kbase/io.h"
#include "kbase/tls.h"

namespace h::listen {

struct State {
  K_event_loop_t* el = nullptr;
  K_tls_ctx_t* sctx = nullptr;
  std::set<int> proxy_ports;
  std::vector<uint64_t> ports;  // from start-up
  std::string ini_directory;    // from start-up

  k::AdaptiveMutex listen_mutex;
  std::vector<K_io_t*> listeners;  // guarded by listen_mutex
  // The connections held, by id, from accept to their close event; guarded by listen_mutex.
  std::unordered_map<uint64_t, std::shared_ptr<h::comm::Connection>> conns;
};

State& state();

}  // namespace h::listen
