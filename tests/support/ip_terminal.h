#pragma once
// The terminal's side of the IP device server's lines, for tests that connect in as a device:
// a loopback connection and the answer to each question of the server.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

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

// A terminal connected in to a device server: answers the server's lines on a thread of its own
// until the test hangs up or the server closes the connection.
class IpTerminal {
 public:
  IpTerminal(int port, std::string serial)
      : serial_(std::move(serial)), fd_(connect_loopback(port)) {
    if (fd_ < 0) return;
    connected_ = true;
    thread_ = std::thread([this] { answer(); });
  }
  ~IpTerminal() { hang_up(); }
  IpTerminal(const IpTerminal&) = delete;
  IpTerminal& operator=(const IpTerminal&) = delete;

  bool connected() const { return connected_; }
  // False once the server has closed the connection.
  bool open() const { return connected_ && !closed_; }
  void hang_up() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  void answer() {
    std::string pending;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The slice only bounds how late a hang-up is noticed.
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        const std::string reply = terminal_answer(line, serial_);
        if (!reply.empty() && write(fd_, reply.data(), reply.size()) < 0) break;
      }
    }
    closed_ = !stop_;
  }

  std::string serial_;
  int fd_ = -1;
  bool connected_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

}  // namespace support
