// pax-sim: a simulated PAX terminal as a command (the frame's options in common/program.h,
// the terminal's in flags_usage()).
//
//   pax-sim [--serial S] [--model M] [--os V] [--lines N] [--width N] [--appname A]
//           [--appversion V] [--extras K=V,...] [--frames N] [--keep-open] [--bad-lrc N]
//           [--garbage TEXT] [--split] [--scenario FILE] [--transcript FILE]
//           [--port N [--tls] | --pty]
//
// Flags given replace the scenario's [device] facts.

#include <cstdio>
#include <string>
#include <vector>

#include "common/args.h"
#include "common/program.h"
#include "pax/device.h"

namespace {

bool frame_option(const std::string& a) {
  return a == "--port" || a == "--scenario" || a == "--transcript" || a == "--connect";
}

}  // namespace

int main(int argc, char** argv) {
  // The terminal's flags are read here (after the scenario's facts); the frame reads the rest.
  std::vector<char*> rest = {argv[0]};
  std::vector<int> own;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--pty" || a == "--tls") {
      rest.push_back(argv[i]);
    } else if (frame_option(a) && i + 1 < argc) {
      rest.push_back(argv[i]);
      rest.push_back(argv[++i]);
    } else {
      own.push_back(i);
      if (a != "--keep-open" && a != "--split" && i + 1 < argc) ++i;
    }
  }
  devsim::Program program("pax-sim");
  if (!program.parse(static_cast<int>(rest.size()), rest.data())) return 2;
  devsim::pax::Facts facts;
  std::string error;
  if (!devsim::pax::apply_facts(program.scenario(), &facts, &error)) {
    std::fprintf(stderr, "pax-sim: %s\n", error.c_str());
    return 2;
  }
  for (int i : own) {
    if (!devsim::pax::parse_flag(argc, argv, &i, &facts, &error)) {
      std::fprintf(stderr, "pax-sim: %s\n%s", error.c_str(), devsim::pax::flags_usage().c_str());
      return 2;
    }
  }
  facts.garbage = devsim::unescape_arg(facts.garbage);
  if (!program.start()) return 1;
  devsim::pax::PaxSim sim(&program.endpoint(), facts, program.scenario(), &program.transcript());
  return program.run();
}
