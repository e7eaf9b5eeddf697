#include "net/sockaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "kbase/io.h"

namespace k::net {

std::string addr_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

int addr_port(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa->sa_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  }
  return 0;
}

int addr_family(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return K_IO_NET_IPV4;
  if (sa->sa_family == AF_INET6) return K_IO_NET_IPV6;
  return K_IO_NET_NONE;
}

std::string endpoint_text(const sockaddr* sa) {
  std::string a = addr_text(sa);
  if (sa->sa_family == AF_INET6) a = "[" + a + "]";
  return a + ":" + std::to_string(addr_port(sa));
}

int bound_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return addr_port(reinterpret_cast<sockaddr*>(&ss));
}

}  // namespace k::net
