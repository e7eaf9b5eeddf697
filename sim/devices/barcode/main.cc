// barcode-sim: a simulated barcode scanner (the frame's options in common/program.h):
//   --scan TEXT      the scan, with \r \n \t \\ \xNN escapes
//   --every-ms N     sent every N ms once a host is connected

#include <cstdlib>
#include <string>

#include "barcode/device.h"
#include "common/args.h"
#include "common/program.h"

int main(int argc, char** argv) {
  std::string scan;
  std::string every = "0";
  devsim::Program program("barcode-sim");
  program.add_string("scan", "the scan, with \\r \\n \\t \\\\ \\xNN escapes", &scan);
  program.add_string("every-ms", "send the scan every N ms", &every);
  if (!program.parse(argc, argv)) return 2;
  if (!program.start()) return 1;
  devsim::barcode::BarcodeSim sim(&program.endpoint(),
                                  devsim::barcode::Facts{devsim::unescape_arg(scan),
                                                         std::atoll(every.c_str())},
                                  &program.transcript());
  return program.run();
}
