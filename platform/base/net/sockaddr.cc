/*
 * Turns socket addresses into the text, port and family that connections report and that messages
 * show. The functions share the IPv4-mapped test, so text and family agree for one address. Other
 * families give empty text, port 0 and K_IO_NET_NONE.
 */
#include "net/sockaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "kbase/io.h"

namespace k::net {
namespace {

// An IPv4 peer of a dual-stack socket arrives as ::ffff:a.b.c.d; it is reported as a.b.c.d, so
// that one peer has one address whichever socket it reached.
bool v4_mapped(const sockaddr* sa, in_addr* out) {
  if (sa->sa_family != AF_INET6) return false;
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  if (!IN6_IS_ADDR_V4MAPPED(&a)) return false;
  std::memcpy(out, a.s6_addr + 12, 4);
  return true;
}

}  // namespace

std::string addr_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  in_addr v4;
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (v4_mapped(sa, &v4)) {
    inet_ntop(AF_INET, &v4, buf, sizeof buf);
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
  in_addr v4;
  if (sa->sa_family == AF_INET || v4_mapped(sa, &v4)) return K_IO_NET_IPV4;
  if (sa->sa_family == AF_INET6) return K_IO_NET_IPV6;
  return K_IO_NET_NONE;
}

// Both arguments are left alone when the answer is false, including for text that does not parse.
bool unmap_v4_text(std::string* text, int* family) {
  in6_addr a;
  if (*family != K_IO_NET_IPV6 || inet_pton(AF_INET6, text->c_str(), &a) != 1 ||
      !IN6_IS_ADDR_V4MAPPED(&a)) {
    return false;
  }
  char buf[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, a.s6_addr + 12, buf, sizeof buf);
  *text = buf;
  *family = K_IO_NET_IPV4;
  return true;
}

// The brackets keep the port's colon apart from those of the address. A mapped address counts as
// IPv4 and gets none.
std::string endpoint_text(const sockaddr* sa) {
  std::string a = addr_text(sa);
  if (addr_family(sa) == K_IO_NET_IPV6) a = "[" + a + "]";
  return a + ":" + std::to_string(addr_port(sa));
}

// A failing getsockname and an address that is not IP both give 0.
int bound_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return addr_port(reinterpret_cast<sockaddr*>(&ss));
}

}  // namespace k::net
