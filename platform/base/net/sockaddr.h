#pragma once
// Socket addresses as the connection reports them.

#include <sys/socket.h>

#include <string>

namespace k::net {

// The address as text without brackets ("127.0.0.1", "::1"); "" for other families.
std::string addr_text(const sockaddr* sa);
int addr_port(const sockaddr* sa);
// K_IO_NET_IPV4, K_IO_NET_IPV6 or K_IO_NET_NONE.
int addr_family(const sockaddr* sa);
// "127.0.0.1:80" or "[::1]:80", for messages.
std::string endpoint_text(const sockaddr* sa);
// The port `fd` is bound to locally, 0 when unknown.
int bound_port(int fd);

}  // namespace k::net
