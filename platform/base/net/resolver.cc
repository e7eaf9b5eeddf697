#include "net/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "kbase/thread.h"

namespace k::net {
namespace {

struct Job {
  Conn* conn;  // holds a reference
  std::string host;
  int port;
  int family;
  std::function<void(Resolved)> done;
};

// The workers live as long as the process: a lookup may outlast any loop, and a worker stuck
// in getaddrinfo must not hold up an exit.
K_threadpool_t* pool() {
  static K_threadpool_t* p = K_threadpool_create(2, "resolver");
  return p;
}

void run_job(void* arg) {
  std::unique_ptr<Job> job(static_cast<Job*>(arg));
  Resolved r = resolve_now(job->host, job->port, job->family, false);
  Conn* conn = job->conn;
  // If the connection or its loop has gone the answer has nowhere to go and is dropped.
  conn->post_if_alive(
      [done = std::move(job->done), r = std::move(r)]() mutable { done(std::move(r)); });
  conn->unref();
}

// An address written as numbers: nothing to look up, so no worker and no wake-up of one.
bool numeric(const std::string& host, int family) {
  in_addr v4;
  in6_addr v6;
  return (family != K_IO_NET_IPV6 && inet_pton(AF_INET, host.c_str(), &v4) == 1) ||
         (family != K_IO_NET_IPV4 && inet_pton(AF_INET6, host.c_str(), &v6) == 1);
}

}  // namespace

Resolved resolve_now(const std::string& host, int port, int family, bool passive) {
  Resolved r;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_family = family == K_IO_NET_IPV4   ? AF_INET
                    : family == K_IO_NET_IPV6 ? AF_INET6
                                              : AF_UNSPEC;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    r.error = "cannot resolve '" + host +
              "': " + (rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
    return r;
  }
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    r.addrs.push_back(ss);
  }
  freeaddrinfo(res);
  if (r.addrs.empty()) r.error = "cannot resolve '" + host + "': no address of that family";
  return r;
}

bool resolve_async(Conn* conn, std::string host, int port, int family,
                   std::function<void(Resolved)> done) {
  if (numeric(host, family)) {
    Resolved r = resolve_now(host, port, family, false);
    return conn->post_if_alive(
        [done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
  }
  K_threadpool_t* p = pool();
  if (!p) return false;
  auto* job = new (std::nothrow) Job{conn, std::move(host), port, family, std::move(done)};
  if (!job) return false;
  conn->ref();
  if (!K_threadpool_add(p, run_job, job, nullptr)) {
    conn->unref();
    delete job;
    return false;
  }
  return true;
}

}  // namespace k::net
