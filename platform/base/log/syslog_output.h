#pragma once
// Lines to the system log through syslog(3).

#include <string>

#include "log/output.h"

namespace k::log {

class SyslogOutput : public QueuedOutput {
 public:
  // Opens the system log with `ident` (NULL: the program's name) and `facility`.
  static k::Status open(const K_log_output_opts_t& o, const char* ident, int facility,
                        std::shared_ptr<SyslogOutput>* out);
  ~SyslogOutput() override;

 protected:
  void write_line(const Line& line) override;

 private:
  SyslogOutput(const K_log_output_opts_t& o, int facility)
      : QueuedOutput(o, "log-syslog"), facility_(facility) {}
  const int facility_;
};

// A facility code (a multiple of 8 up to local7), with 0 read as user. -1 when invalid.
int syslog_facility(int facility);

}  // namespace k::log
