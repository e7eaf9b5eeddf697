#pragma once
// Name resolution off the loop: getaddrinfo runs on a worker thread and the answer comes back
// to the connection's lane (a numeric address is read at once and its answer posted there).

#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include "net/conn.h"

namespace k::net {

struct Resolved {
  std::vector<sockaddr_storage> addrs;  // in the order to try
  std::string error;                    // set when there are none
};

// Resolves `host` and `port` for TCP over `family` (K_IO_NET_*); `done` runs on the lane of
// `conn` (inside a Scope, unless the connection is torn down by then). False when the work
// cannot be handed to a worker (done never runs).
bool resolve_async(Conn* conn, std::string host, int port, int family,
                   std::function<void(Resolved)> done);

// The same, at once, on the calling thread; AI_PASSIVE when `passive` (listeners).
Resolved resolve_now(const std::string& host, int port, int family, bool passive);

}  // namespace k::net
