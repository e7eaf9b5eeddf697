#pragma once
// The terminal's side of the IP device server's lines, for tests that connect in as a device:
// a loopback connection and the answer to each question of the server.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace support {

// A connection to 127.0.0.1:`port`; -1 when nothing accepts it.
inline int connect_loopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// The answer line of terminal `serial` to the server's `line` (identification, open,
// heartbeat), with its newline; "" for anything else.
inline std::string terminal_answer(const std::string& line, const std::string& serial) {
  if (line == "serial?") return "SN=" + serial + "\n";
  if (line == "open?") return "OK\n";
  if (line == "ping?") return "pong\n";
  return "";
}

}  // namespace support
