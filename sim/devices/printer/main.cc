// printer-sim: a simulated receipt printer over TCP (or a pseudo-terminal with --pty). Prints
// "listening 127.0.0.1:<port>" or "pty <path>" first, then runs until it is stopped.

#include <cstdio>
#include <memory>
#include <string>

#include "common/program.h"
#include "printer/device.h"

int main(int argc, char** argv) {
  devsim::printer::Facts facts;
  bool pty = false;
  std::string transcript;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::string error;
    if (a == "--pty") {
      pty = true;
    } else if (a == "--transcript" && i + 1 < argc) {
      transcript = argv[++i];
    } else if (!devsim::printer::parse_flag(argc, argv, &i, &facts, &error)) {
      std::fprintf(stderr,
                   "printer-sim: %s\nusage: printer-sim [--pty] [--transcript FILE] "
                   "FLAGS\n%s",
                   error.c_str(), devsim::printer::flags_usage().c_str());
      return 2;
    }
  }
  K_event_loop_t* el = K_event_loop_create(1);
  std::unique_ptr<devsim::Endpoint> ep;
  std::string where;
  if (k::Status s = devsim::open_program_endpoint(el, pty, &ep, &where); !s.ok()) {
    std::fprintf(stderr, "printer-sim: %s\n", s.message().c_str());
    return 1;
  }
  devsim::printer::PrinterSim sim(ep.get(), facts);
  devsim::run_program(el, &sim.transcript(), transcript, where);
  return 0;
}
