// printer-sim: a simulated receipt printer (the frame's options in common/program.h, the
// printer's in flags_usage()).

#include <cstdio>
#include <string>
#include <vector>

#include "common/program.h"
#include "printer/device.h"

namespace {

bool frame_option(const std::string& a) {
  return a == "--port" || a == "--scenario" || a == "--transcript";
}

}  // namespace

int main(int argc, char** argv) {
  // The printer's own flags are read here; the frame reads the rest.
  devsim::printer::Facts facts;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::string error;
    if (a == "--pty") {
      rest.push_back(argv[i]);
    } else if (frame_option(a) && i + 1 < argc) {
      rest.push_back(argv[i]);
      rest.push_back(argv[++i]);
    } else if (!devsim::printer::parse_flag(argc, argv, &i, &facts, &error)) {
      std::fprintf(stderr, "printer-sim: %s\n%s", error.c_str(),
                   devsim::printer::flags_usage().c_str());
      return 2;
    }
  }
  devsim::Program program("printer-sim");
  if (!program.parse(static_cast<int>(rest.size()), rest.data())) return 2;
  if (!program.start()) return 1;
  devsim::printer::PrinterSim sim(&program.endpoint(), facts, &program.transcript());
  return program.run();
}
