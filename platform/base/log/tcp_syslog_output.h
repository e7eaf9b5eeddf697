/*
 * Sends queued log lines to a syslog server over one TCP connection kept by a writer thread.
 * open() checks the options and makes the eventfd; run() connects, frames each line and removes it
 * once sent. wake() signals that eventfd, which interrupts the waits for lines, for socket room
 * and between retries.
 */
#pragma once
// Syslog messages over TCP (RFC 5424 octet-counted, or RFC 3164 LF-terminated) with reconnect.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "log/output.h"

struct addrinfo;

namespace k::log {

class TcpSyslogOutput : public QueuedOutput {
 public:
  static k::Status open(const K_log_output_opts_t& o, const K_log_tcp_syslog_opts_t& t,
                        std::shared_ptr<TcpSyslogOutput>* out);
  ~TcpSyslogOutput() override;

  bool connected() const { return connected_.load(std::memory_order_acquire); }
  // The bytes that carry `line` on the wire, framing included.
  std::string frame(const Line& line) const;

 protected:
  // run() frames and sends the lines itself, which leaves nothing to do here.
  void write_line(const Line&) override {}
  void run() override;
  void wake() override;

 private:
  TcpSyslogOutput(const K_log_output_opts_t& o, const K_log_tcp_syslog_opts_t& t, int facility);

  bool connect_once();
  bool connect_addr(const ::addrinfo* ai);
  bool peer_closed();
  bool send_all(const std::string& bytes);
  void idle_wait();
  void pause(int ms);
  void drain_wake();
  void close_sock();

  const std::string host_;
  const std::string port_;
  const int facility_;
  const K_log_syslog_format_t format_;
  std::string app_;
  std::string hostname_;
  const long pid_;
  int wake_fd_ = -1;
  int sock_ = -1;
  int64_t connected_at_ms_ = 0;
  std::atomic<bool> connected_{false};
};

}  // namespace k::log
