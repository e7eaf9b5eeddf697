// epe-sim: a simulated Equinox LUXE terminal as a command (the frame's options in
// common/program.h, the terminal's in flags_usage()). With --connect it connects in to an IP
// device server and speaks EPEMUX.

#include <cstdio>
#include <string>
#include <vector>

#include "common/program.h"
#include "epe/device.h"

namespace {

bool frame_option(const std::string& a) {
  return a == "--port" || a == "--scenario" || a == "--transcript" || a == "--connect";
}

}  // namespace

int main(int argc, char** argv) {
  devsim::epe::Facts facts;
  std::vector<char*> rest = {argv[0]};
  bool mux = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::string error;
    if (a == "--tls") {
      rest.push_back(argv[i]);
    } else if (frame_option(a) && i + 1 < argc) {
      mux = mux || a == "--connect";
      rest.push_back(argv[i]);
      rest.push_back(argv[++i]);
    } else if (!devsim::epe::parse_flag(argc, argv, &i, &facts, &error)) {
      std::fprintf(stderr, "epe-sim: %s\n%s", error.c_str(), devsim::epe::flags_usage().c_str());
      return 2;
    }
  }
  devsim::Program program("epe-sim");
  if (!program.parse(static_cast<int>(rest.size()), rest.data())) return 2;
  if (!program.start()) return 1;
  devsim::epe::EpeSim sim(&program.endpoint(), facts, &program.transcript(), mux);
  sim.set_scenario(&program.scenario());
  return program.run();
}
