#pragma once
// Socket addresses as the connection reports them.

#include <sys/socket.h>

#include <string>

namespace k::net {

// The address as text without brackets ("127.0.0.1", "::1"); "" for other families. An
// IPv4-mapped IPv6 address (::ffff:a.b.c.d) is IPv4: its text is a.b.c.d, its family IPv4.
std::string addr_text(const sockaddr* sa);
int addr_port(const sockaddr* sa);
// K_IO_NET_IPV4, K_IO_NET_IPV6 or K_IO_NET_NONE.
int addr_family(const sockaddr* sa);
// The same for an address already in text: an IPv4-mapped IPv6 text of family K_IO_NET_IPV6
// becomes the IPv4 text and family; true when it did.
bool unmap_v4_text(std::string* text, int* family);
// "127.0.0.1:80" or "[::1]:80", for messages.
std::string endpoint_text(const sockaddr* sa);
// The port `fd` is bound to locally, 0 when unknown.
int bound_port(int fd);

}  // namespace k::net
