// barcode-sim: a simulated barcode scanner over TCP (or a pseudo-terminal with --pty). Prints
// "listening 127.0.0.1:<port>" or "pty <path>" first, then runs until it is stopped.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "barcode/device.h"
#include "common/program.h"

int main(int argc, char** argv) {
  devsim::barcode::Facts facts;
  bool pty = false;
  std::string transcript;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--pty") {
      pty = true;
    } else if (a == "--scan" && has_value) {
      facts.scan = devsim::unescape_arg(argv[++i]);
    } else if (a == "--every-ms" && has_value) {
      facts.every_ms = std::atoll(argv[++i]);
    } else if (a == "--transcript" && has_value) {
      transcript = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: barcode-sim [--pty] [--transcript FILE] --scan TEXT --every-ms N\n");
      return 2;
    }
  }
  K_event_loop_t* el = K_event_loop_create(1);
  std::unique_ptr<devsim::Endpoint> ep;
  std::string where;
  if (k::Status s = devsim::open_program_endpoint(el, pty, &ep, &where); !s.ok()) {
    std::fprintf(stderr, "barcode-sim: %s\n", s.message().c_str());
    return 1;
  }
  devsim::barcode::BarcodeSim sim(ep.get(), facts);
  devsim::run_program(el, &sim.transcript(), transcript, where);
  return 0;
}
