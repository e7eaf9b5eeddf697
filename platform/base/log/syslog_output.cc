// syslog(3) is process-wide: the identity passed to openlog must outlive every later call, so
// it lives in static storage, and closelog waits for the last syslog output to go.

#include "log/syslog_output.h"

#include <syslog.h>

#include <cstring>
#include <mutex>
#include <new>

namespace k::log {

namespace {

std::mutex g_mu;
char g_ident[64];
int g_open = 0;  // syslog outputs alive

}  // namespace

int syslog_facility(int facility) {
  if (facility == 0) return LOG_USER;
  if (facility < 0 || facility % 8 != 0 || facility > LOG_LOCAL7) return -1;
  return facility;
}

k::Status SyslogOutput::open(const K_log_output_opts_t& o, const char* ident, int facility,
                             std::shared_ptr<SyslogOutput>* out) {
  int fac = syslog_facility(facility);
  if (fac < 0) return k::Status::Error("invalid syslog facility " + std::to_string(facility));
  std::shared_ptr<SyslogOutput> s(new (std::nothrow) SyslogOutput(o, fac));
  if (!s) return k::Status::Error("out of memory");
  std::lock_guard lk(g_mu);
  if (ident) {
    std::strncpy(g_ident, ident, sizeof g_ident - 1);
    g_ident[sizeof g_ident - 1] = '\0';
  }
  openlog(ident ? g_ident : nullptr, LOG_PID | LOG_NDELAY, fac);
  ++g_open;
  *out = std::move(s);
  return k::Status::OK();
}

SyslogOutput::~SyslogOutput() {
  std::lock_guard lk(g_mu);
  if (--g_open == 0) closelog();
}

void SyslogOutput::write_line(const Line& line) {
  std::string_view body = line.body_text();
  syslog(facility_ | (line.severity & LOG_PRIMASK), "%.*s", int(body.size()), body.data());
}

}  // namespace k::log
