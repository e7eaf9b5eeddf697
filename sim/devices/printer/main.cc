// printer-sim: a simulated receipt printer over TCP (or a pseudo-terminal with --pty). Prints
// "listening 127.0.0.1:<port>" or "pty <path>" first, then runs until it is stopped.

#include <cstdio>
#include <memory>
#include <string>

#include "printer/device.h"

namespace {

void usage() {
  std::fprintf(stderr, "usage: printer-sim [--pty] [--transcript FILE] FLAGS\n%s",
               devsim::printer::flags_usage().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  devsim::printer::Facts facts;
  bool pty = false;
  std::string transcript;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--pty") {
      pty = true;
    } else if (a == "--transcript" && i + 1 < argc) {
      transcript = argv[++i];
    } else {
      std::string error;
      if (!devsim::printer::parse_flag(argc, argv, &i, &facts, &error)) {
        std::fprintf(stderr, "printer-sim: %s\n", error.c_str());
        usage();
        return 2;
      }
    }
  }
  K_event_loop_t* el = K_event_loop_create(1);
  std::unique_ptr<devsim::Endpoint> ep;
  std::string where;
  if (pty) {
    std::unique_ptr<devsim::PtyEndpoint> p;
    k::Status s = devsim::PtyEndpoint::create(el, &p);
    if (!s.ok()) {
      std::fprintf(stderr, "printer-sim: %s\n", s.message().c_str());
      return 1;
    }
    where = "pty " + p->slave_path();
    ep = std::move(p);
  } else {
    std::unique_ptr<devsim::TcpEndpoint> t;
    k::Status s = devsim::TcpEndpoint::create(el, &t);
    if (!s.ok()) {
      std::fprintf(stderr, "printer-sim: %s\n", s.message().c_str());
      return 1;
    }
    where = "listening " + t->location();
    ep = std::move(t);
  }
  devsim::printer::PrinterSim sim(ep.get(), facts);
  std::FILE* out = transcript.empty() ? nullptr : std::fopen(transcript.c_str(), "w");
  if (out != nullptr) sim.transcript().write_to(out);
  std::printf("%s\n", where.c_str());
  std::fflush(stdout);
  K_event_loop_run(el);
  return 0;
}
