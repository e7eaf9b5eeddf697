#pragma once
// The frame of a simulator program: the options every simulator takes, its endpoint, its first
// line and its loop. A family's main.cc adds its own options, attaches its device to endpoint()
// after start(), and returns run():
//
//   --port N           listen on 127.0.0.1:N (0, the default: a free port);
//                      first line "listening 127.0.0.1:<port>"
//   --pty              a pseudo-terminal instead; first line "pty <path>"
//   --connect H:P      connect in to 127.0.0.1:P (an IP device server) instead;
//                      first line "connecting 127.0.0.1:<port>"
//   --tls              the TCP listener speaks TLS, with a certificate made at start for
//                      "127.0.0.1" and signed by itself (clients must not verify it)
//   --scenario FILE    facts and rules (common/scenario.h)
//   --transcript FILE  one line per message (common/transcript.h), written as they come
//
// One Program per process: run() ends on SIGTERM or SIGINT.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/endpoint.h"
#include "common/scenario.h"
#include "common/transcript.h"
#include "kbase/event.h"

namespace devsim {

class Program {
 public:
  explicit Program(std::string name);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The family's options, before parse().
  void add_string(const char* name, const char* help, std::string* value);
  void add_flag(const char* name, const char* help, bool* value);
  // Reads argv and the scenario file; false with the reason and the usage on stderr (exit 2).
  bool parse(int argc, char** argv);
  // Makes the loop, the endpoint and the transcript file and prints the first line to `out`;
  // false with the reason on stderr.
  bool start(std::FILE* out = stdout);
  // Runs the loop until SIGTERM or SIGINT; the exit code.
  int run();

  K_event_loop_t* loop() const { return el_; }
  Endpoint& endpoint() const { return *endpoint_; }
  Scenario& scenario() { return scenario_; }
  Transcript& transcript() { return transcript_; }

 private:
  struct Option {
    std::string name;
    std::string help;
    std::string* text = nullptr;
    bool* flag = nullptr;
  };
  class Stop;

  std::string name_;
  std::vector<Option> options_;
  int connect_port() const;  // 0 when --connect names no loopback port

  std::string port_ = "0";
  std::string connect_;
  bool pty_ = false;
  bool tls_ = false;
  std::string scenario_file_;
  std::string transcript_file_;
  Scenario scenario_;
  Transcript transcript_;
  std::FILE* transcript_out_ = nullptr;
  K_event_loop_t* el_ = nullptr;
  std::unique_ptr<Endpoint> endpoint_;
  Stop* stop_ = nullptr;
};

}  // namespace devsim
