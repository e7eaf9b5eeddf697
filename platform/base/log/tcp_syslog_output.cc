// The writer thread owns a blocking-style connection: it sleeps in poll() on an eventfd (new
// lines, stop) together with the socket, so a server closing the link is seen while idle and
// the output reconnects before the next line rather than losing it into a dead connection.

#include "log/tcp_syslog_output.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>

#include "log/syslog_output.h"

namespace k::log {

namespace {

// Applies to each address in turn, so a host with three silent addresses can take 30 seconds per
// attempt.
constexpr int kConnectTimeoutMs = 10000;
constexpr int kFirstRetryMs = 500;
constexpr int kMaxRetryMs = 30000;
constexpr int64_t kStableConnMs = 1000;  // a connection that lasted this long retries at once

int64_t mono_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Syslog header fields allow printable US-ASCII only, without blanks.
std::string header_field(std::string_view v, size_t max) {
  std::string out;
  // Replacing byte for byte keeps the length: "my app" becomes "my_app", and a two-byte UTF-8
  // letter becomes two underscores.
  for (char c : v.substr(0, max)) out += (c > 0x20 && c < 0x7f) ? c : '_';
  // Header fields are separated by blanks, so an empty one would shift those after it; a dash
  // holds its place.
  return out.empty() ? "-" : out;
}

}  // namespace

TcpSyslogOutput::TcpSyslogOutput(const K_log_output_opts_t& o, const K_log_tcp_syslog_opts_t& t,
                                 int facility)
    : QueuedOutput(o, "log-tcpsyslog"),
      host_(t.host),
      port_(std::to_string(t.port)),
      facility_(facility),
      format_(static_cast<K_log_syslog_format_t>(t.format)),
      pid_(long(getpid())) {
  const size_t app_max = format_ == K_LOG_SYSLOG_RFC3164 ? 32 : 48;
  app_ = header_field(t.ident ? t.ident : "", app_max);
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  hostname_ = header_field(host, 255);
}

TcpSyslogOutput::~TcpSyslogOutput() {
  close_sock();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

k::Status TcpSyslogOutput::open(const K_log_output_opts_t& o, const K_log_tcp_syslog_opts_t& t,
                                std::shared_ptr<TcpSyslogOutput>* out) {
  if (!t.host || !*t.host) return k::Status::Error("no syslog host");
  if (t.port == 0) return k::Status::Error("syslog port must be 1-65535");
  if (t.format != K_LOG_SYSLOG_RFC5424 && t.format != K_LOG_SYSLOG_RFC3164) {
    return k::Status::Error("unknown syslog format");
  }
  int fac = syslog_facility(t.facility);
  if (fac < 0) return k::Status::Error("invalid syslog facility " + std::to_string(t.facility));
  std::shared_ptr<TcpSyslogOutput> s(new (std::nothrow) TcpSyslogOutput(o, t, fac));
  if (!s) return k::Status::Error("out of memory");
  // Non-blocking, so drain_wake returns at once when nothing is pending. If creation fails,
  // dropping s runs the destructor, which skips descriptors still at -1.
  s->wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->wake_fd_ < 0) return k::errno_status("eventfd", errno);
  *out = std::move(s);
  return k::Status::OK();
}

std::string TcpSyslogOutput::frame(const Line& line) const {
  // The facility is a multiple of 8, so its low three bits are free for the severity: 8 and 6 give
  // 14.
  const int pri = facility_ + line.severity;
  const int64_t ms = line.time_ms;
  // Rounds down before 1970 too, so milli stays within 0 to 999: -1 ms gives second -1 and milli
  // 999.
  time_t secs = time_t(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int milli = int(ms - int64_t(secs) * 1000);
  tm parts;
  std::string_view body = line.body_text();
  // The host is at most 255 characters and the app name at most 48, so the header fits and
  // snprintf's result is the length really written.
  char head[600];
  if (format_ == K_LOG_SYSLOG_RFC5424) {
    gmtime_r(&secs, &parts);
    int n = snprintf(head, sizeof head, "<%d>1 %04d-%02d-%02dT%02d:%02d:%02d.%03dZ %s %s %ld - - ",
                     pri, parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                     parts.tm_min, parts.tm_sec, milli, hostname_.c_str(), app_.c_str(), pid_);
    std::string msg(head, size_t(std::max(n, 0)));
    msg.append(body);
    // The count covers header and text but not itself or the blank after it. The reader goes by
    // length, so line feeds in the text need no splitting.
    return std::to_string(msg.size()) + " " + msg;
  }
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  localtime_r(&secs, &parts);
  int n = snprintf(head, sizeof head, "<%d>%s %2d %02d:%02d:%02d %s %s[%ld]: ", pri,
                   kMonths[parts.tm_mon], parts.tm_mday, parts.tm_hour, parts.tm_min,
                   parts.tm_sec, hostname_.c_str(), app_.c_str(), pid_);
  std::string_view h(head, size_t(std::max(n, 0)));
  // LF ends a message in this framing, so each line of a multi-line text is a message of its own.
  std::string out;
  // Blank lines are dropped: "a", an empty line and "b" give two messages. An empty text gives no
  // bytes, which send_all accepts, so run still removes the line.
  while (!body.empty()) {
    size_t lf = body.find('\n');
    std::string_view part = body.substr(0, lf);
    if (!part.empty()) {
      out.append(h);
      out.append(part);
      out += '\n';
    }
    if (lf == std::string_view::npos) break;
    body.remove_prefix(lf + 1);
  }
  return out;
}

void TcpSyslogOutput::wake() {
  // Wakes add up in the eventfd counter and keep it readable until drain_wake, so one sent just
  // before the thread sleeps is not lost.
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void TcpSyslogOutput::drain_wake() {
  uint64_t v;
  (void)!::read(wake_fd_, &v, sizeof v);
}

void TcpSyslogOutput::close_sock() {
  if (sock_ >= 0) ::close(sock_);
  sock_ = -1;
  connected_.store(false, std::memory_order_release);
}

bool TcpSyslogOutput::connect_addr(const addrinfo* ai) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return false;
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return false;
    }
    const int64_t until = mono_ms() + kConnectTimeoutMs;
    for (;;) {
      pollfd p[2] = {{fd, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
      // Recomputed each round against a fixed deadline, so wakes for new lines do not extend the
      // connect timeout.
      int left = int(std::max<int64_t>(0, until - mono_ms()));
      int r = poll(p, 2, left);
      if (r < 0 && errno == EINTR) continue;
      if (p[1].revents) drain_wake();
      if (r <= 0 || aborted()) {
        ::close(fd);
        return false;
      }
      if (p[0].revents) break;
    }
    // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return false;
    }
  }
  sock_ = fd;
  return true;
}

bool TcpSyslogOutput::connect_once() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host_.c_str(), port_.c_str(), &hints, &res) != 0) return false;
  for (const addrinfo* ai = res; ai && !aborted(); ai = ai->ai_next) {
    if (connect_addr(ai)) break;
  }
  freeaddrinfo(res);
  if (sock_ < 0) return false;
  connected_at_ms_ = mono_ms();
  connected_.store(true, std::memory_order_release);
  return true;
}

bool TcpSyslogOutput::peer_closed() {
  pollfd p{sock_, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) return true;
  // A syslog server sends nothing; read what it did send, and look for its end.
  char buf[512];
  for (;;) {
    ssize_t n = recv(sock_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return true;
    // EAGAIN means the link is open with nothing more to read; an interrupted call also counts as
    // open and is left to a later check.
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

// True once the kernel has taken every byte, which does not prove that the server got them.
// Waiting for room has no time limit; an abort or a broken link ends it.
bool TcpSyslogOutput::send_all(const std::string& bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // MSG_NOSIGNAL turns a write to a closed link into an error instead of SIGPIPE, which by
    // default ends the process.
    ssize_t n = send(sock_, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      left -= size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd w[2] = {{sock_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(w, 2, -1) < 0 && errno != EINTR) return false;
    // Left unread, the eventfd would make every later poll return at once. No new line is missed,
    // since run looks at the queue again itself.
    if (w[1].revents) drain_wake();
    if (aborted()) return false;
    if (w[0].revents & (POLLERR | POLLHUP)) return false;
  }
  return true;
}

void TcpSyslogOutput::idle_wait() {
  pollfd p[2] = {{wake_fd_, POLLIN, 0}, {sock_, POLLIN | POLLRDHUP, 0}};
  int r = poll(p, 2, -1);
  if (r <= 0) return;
  if (p[0].revents) drain_wake();
  if (p[1].revents && peer_closed()) close_sock();
}

void TcpSyslogOutput::pause(int ms) {
  // New lines do not cut the pause short; only a stop does.
  const int64_t until = mono_ms() + ms;
  while (!aborted()) {
    int64_t left = until - mono_ms();
    if (left <= 0) return;
    pollfd p{wake_fd_, POLLIN, 0};
    if (poll(&p, 1, int(left)) > 0) drain_wake();
  }
}

void TcpSyslogOutput::run() {
  int retry_ms = 0;
  while (!aborted()) {
    if (sock_ < 0) {
      // A stop with nothing queued needs no connection; with lines left, the loop keeps trying to
      // connect until they are sent or it is aborted.
      if (stopping() && !front()) break;
      if (retry_ms > 0) pause(retry_ms);
      if (aborted()) break;
      if (!connect_once()) {
        // The clamp lifts the first 0 to 500, then doubling gives 1000, 2000 and so on to 16000;
        // 32000 is cut to 30000.
        retry_ms = std::clamp(retry_ms * 2, kFirstRetryMs, kMaxRetryMs);
        continue;
      }
    }
    LinePtr line = front();
    if (!line) {
      if (stopping()) break;
      idle_wait();
    } else if (!peer_closed() && send_all(frame(*line))) {
      // Removed only after the whole frame was sent: on failure the line stays in front and goes
      // out again from its first byte on the next connection.
      pop_front();
      continue;
    } else {
      close_sock();
    }
    if (sock_ < 0) {
      // A link that held retries at once; one the server keeps dropping backs off.
      bool held = mono_ms() - connected_at_ms_ >= kStableConnMs;
      // A successful connect leaves retry_ms alone, so the backoff carries on: after a 500 ms
      // pause, a link dropped within 200 ms makes the next pause 1000.
      retry_ms = held ? 0 : std::clamp(retry_ms * 2, kFirstRetryMs, kMaxRetryMs);
    }
  }
  close_sock();
}

}  // namespace k::log
