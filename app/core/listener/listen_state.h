#pragma once
// The listener's module state, shared by its set-up and its connection handling.

#include <stdint.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/encode/comm_state.h"
#include "kbase/adaptive_mutex.hpp"
#include "kbase/event.h"
#include "kbase/io.h"
#include "kbase/tls.h"

namespace h::listen {

// One accepted connection (conn_data_t). Its timers run on the connection's lane; their
// callbacks find the connection again through the map, by id, under listen_mutex.
struct ConnData {
  ConnData() = default;
  ConnData(const ConnData&) = delete;
  ConnData& operator=(const ConnData&) = delete;
  ~ConnData();  // removes both timers

  K_io_t* io = nullptr;
  uint64_t id = 0;
  int64_t accept_ts = 0;  // Unix seconds
  int64_t accept_ms = 0;  // on the loop's clock, for the time connected
  K_event_timer_t* idle_timer = nullptr;
  int64_t idle_timeout_ms = 0;  // 0: never
  K_event_timer_t* req_receive_timer = nullptr;
  int64_t req_receive_timeout_ms = 0;  // 0: never
  std::shared_ptr<h::comm::Entry> entry;  // the reader's entry of the connection (lane only)
};

struct State {
  K_event_loop_t* el = nullptr;
  K_tls_ctx_t* sctx = nullptr;
  std::set<int> proxy_ports;
  std::vector<uint64_t> ports;  // from start-up
  std::string ini_directory;    // from start-up

  k::AdaptiveMutex listen_mutex;
  std::vector<K_io_t*> listeners;  // guarded by listen_mutex
  // io_data_map, by connection id; guarded by listen_mutex.
  std::unordered_map<uint64_t, std::unique_ptr<ConnData>> io_data_map;
};

State& state();

}  // namespace h::listen
