// idtech-nga-sim: a simulated ID TECH NGA reader (Augusta or Spectrum Pro) as a command.
//
//   idtech-nga-sim [--reader augusta|spectrum-pro] [--fault NAME [--fault-times N]
//                  [--late-ms N] [--nak-code XXXX]] [--scenario FILE] [--transcript FILE]
//                  [--port N | --pty]
//
// Faults: silent, late, nak, bad-lrc, bad-sum, no-etx, split, two-frames, garbage,
// unsolicited, drop (fault-times 0: every reply). The first line says where it listens; it
// answers the host until SIGTERM or SIGINT.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/program.h"
#include "nga.h"

int main(int argc, char** argv) {
  devsim::Program program("idtech-nga-sim");
  std::string reader = "augusta";
  std::string fault_name;
  std::string fault_times = "1";
  std::string late_ms = "5000";
  std::string nak_code = "6A00";
  program.add_string("reader", "the reader: augusta | spectrum-pro", &reader);
  program.add_string("fault", "a fault on the next replies", &fault_name);
  program.add_string("fault-times", "how many replies get the fault (0: all)", &fault_times);
  program.add_string("late-ms", "how late a late reply comes", &late_ms);
  program.add_string("nak-code", "the code of a nak fault, four hex digits", &nak_code);
  if (!program.parse(argc, argv)) return 2;
  if (reader != "augusta" && reader != "spectrum-pro") {
    std::fprintf(stderr, "idtech-nga-sim: unknown reader %s\n", reader.c_str());
    return 2;
  }
  ngasim::Fault fault = ngasim::Fault::kNone;
  if (!fault_name.empty() && !ngasim::fault_from_name(fault_name, &fault)) {
    std::fprintf(stderr, "idtech-nga-sim: unknown fault %s\n", fault_name.c_str());
    return 2;
  }
  if (!program.start()) return 1;
  ngasim::Reader device(&program.endpoint(), ngasim::Reader::Wire::kStream);
  device.set_scenario(&program.scenario());
  device.use_transcript(&program.transcript());
  device.set_answerer(reader == "augusta" ? ngasim::augusta_answerer(program.scenario())
                                          : ngasim::spectrum_answerer(program.scenario()));
  if (fault != ngasim::Fault::kNone) {
    device.set_fault(fault, std::atoi(fault_times.c_str()), std::atoll(late_ms.c_str()),
                     static_cast<uint16_t>(std::strtoul(nak_code.c_str(), nullptr, 16)));
  }
  return program.run();
}
