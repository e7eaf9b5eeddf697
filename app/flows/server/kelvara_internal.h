#pragma once
// The link state shared by the link (kelvara_link.cc) and the request machine
// (kelvara_request.cc).

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "kbase/event.h"
#include "kbase/io.h"
#include "kelvara/lk.h"

namespace h::kelvara {

struct Link {
  K_event_loop_t* el = nullptr;  // the loop connections are made on; set by comm_kelvara_init
  std::mutex conn_mutex;         // guards conn and its creation
  LK_conn_t* conn = nullptr;
  // The payment server's port: changed by modifyconfig, read by both connections' set-up.
  std::atomic<uint16_t> port{0};
  std::mutex stored_conn_mutex;  // guards stored_conn
  LK_conn_t* stored_conn = nullptr;
  // Handed over by the io-creation callback; read for connection logging.
  std::atomic<K_io_t*> conn_io{nullptr};
  std::atomic<K_io_t*> stored_conn_io{nullptr};
};

Link& link();

// The CONN line of a connection event of `who` ("Payment Server", ...): connected on `io` (NULL
// allowed; peer, host, handshake time, protocol, cipher, session reuse), disconnected, error.
// False for any other event, which it leaves alone.
bool log_link_event(const char* who, K_io_t* io, const LK_conn_t* conn, int event);

}  // namespace h::kelvara
