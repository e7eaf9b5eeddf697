// ingenico-rba-sim: a simulated Ingenico terminal (RBA application) as a command.
//
//   ingenico-rba-sim [--model M] [--version VVVV] [--serial S] [--mfgsn S] [--kernel K]
//                    [--enc E] [--reboot HHMM] [--scenario FILE] [--transcript FILE]
//                    (--port 0 | --pty)
//
// Prints "listening 127.0.0.1:<port>" or "pty <path>" as its first line, then answers the host
// until SIGINT or SIGTERM. Flags given replace the scenario's [device] facts.

#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/endpoint.h"
#include "common/scenario.h"
#include "device.h"
#include "kbase/event.h"

namespace {

constexpr const char* kUsage =
    "usage: ingenico-rba-sim [--model M] [--version VVVV] [--serial S] [--mfgsn S] [--kernel K]\n"
    "                        [--enc E] [--reboot HHMM] [--scenario FILE] [--transcript FILE]\n"
    "                        (--port 0 | --pty)\n";

int usage(const char* why) {
  std::fprintf(stderr, "ingenico-rba-sim: %s\n%s", why, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  struct Flag {
    const char* name;
    std::string rbasim::Facts::*field;
  };
  const Flag fact_flags[] = {{"--model", &rbasim::Facts::model},
                             {"--version", &rbasim::Facts::version},
                             {"--serial", &rbasim::Facts::serial},
                             {"--mfgsn", &rbasim::Facts::mfgsn},
                             {"--kernel", &rbasim::Facts::kernel},
                             {"--enc", &rbasim::Facts::enc},
                             {"--reboot", &rbasim::Facts::reboot}};
  std::vector<std::pair<std::string rbasim::Facts::*, std::string>> given;
  std::string scenario_file, transcript_file;
  bool pty = false, tcp = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--pty") {
      pty = true;
      continue;
    }
    if (i + 1 >= argc) return usage(("missing value of " + a).c_str());
    const std::string v = argv[++i];
    bool known = false;
    for (const Flag& f : fact_flags) {
      if (a == f.name) {
        given.emplace_back(f.field, v);
        known = true;
      }
    }
    if (known) continue;
    if (a == "--scenario") {
      scenario_file = v;
    } else if (a == "--transcript") {
      transcript_file = v;
    } else if (a == "--port") {
      if (v != "0") return usage("--port takes 0 (a free port)");
      tcp = true;
    } else {
      return usage(("unknown flag " + a).c_str());
    }
  }
  if (pty == tcp) return usage("give one of --port 0 and --pty");

  rbasim::Facts facts;
  devsim::Scenario scenario;
  if (!scenario_file.empty()) {
    if (k::Status s = devsim::read_scenario_file(scenario_file, &scenario); !s.ok()) {
      std::fprintf(stderr, "ingenico-rba-sim: %s\n", s.message().c_str());
      return 2;
    }
    std::string bad;
    if (!rbasim::apply_facts(scenario, &facts, &bad)) {
      std::fprintf(stderr, "ingenico-rba-sim: %s: unknown [device] key %s\n",
                   scenario_file.c_str(), bad.c_str());
      return 2;
    }
  }
  for (const auto& [field, value] : given) facts.*field = value;
  std::FILE* transcript = nullptr;
  if (!transcript_file.empty()) {
    transcript = std::fopen(transcript_file.c_str(), "w");
    if (transcript == nullptr) return usage(("cannot write " + transcript_file).c_str());
    std::setvbuf(transcript, nullptr, _IOLBF, 0);
  }

  // Signals are taken by the waiting thread below; the loop's threads inherit the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  K_event_loop_t* el = K_event_loop_create(1);
  std::unique_ptr<devsim::Endpoint> ep;
  std::string where;
  if (tcp) {
    std::unique_ptr<devsim::TcpEndpoint> t;
    if (k::Status s = devsim::TcpEndpoint::create(el, &t); !s.ok()) {
      std::fprintf(stderr, "ingenico-rba-sim: %s\n", s.message().c_str());
      return 1;
    }
    where = "listening " + t->location();
    ep = std::move(t);
  } else {
    std::unique_ptr<devsim::PtyEndpoint> p;
    if (k::Status s = devsim::PtyEndpoint::create(el, &p); !s.ok()) {
      std::fprintf(stderr, "ingenico-rba-sim: %s\n", s.message().c_str());
      return 1;
    }
    where = "pty " + p->slave_path();
    ep = std::move(p);
  }
  {
    rbasim::Terminal terminal(ep.get(), facts);
    terminal.set_scenario(std::move(scenario));
    terminal.transcript().write_to(transcript);
    std::printf("%s\n", where.c_str());
    std::fflush(stdout);
    std::thread waiter([&sigs, el] {
      int sig = 0;
      sigwait(&sigs, &sig);
      K_event_loop_finish(el);
    });
    K_event_loop_run(el);
    waiter.join();
  }
  ep.reset();
  K_event_loop_destroy(el);
  if (transcript != nullptr) std::fclose(transcript);
  return 0;
}
