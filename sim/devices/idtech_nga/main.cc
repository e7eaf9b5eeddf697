// idtech-nga-sim: a simulated ID TECH NGA reader (Augusta or Spectrum Pro) as a command.
//
//   idtech-nga-sim [--reader augusta|spectrum-pro] [--fault NAME [--fault-times N]
//                  [--late-ms N] [--nak-code XXXX]] [--scenario FILE] [--transcript FILE]
//                  [--port N | --pty] [the Augusta's facts, nga.h]
//
// Faults: silent, late, nak, bad-lrc, bad-sum, no-etx, split, two-frames, garbage,
// unsolicited, drop (fault-times 0: every reply). The first line says where it listens; it
// answers the host until SIGTERM or SIGINT.

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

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
  std::string augusta_values[std::size(ngasim::kAugustaFlags)];
  bool augusta_switches[std::size(ngasim::kAugustaSwitches)] = {};
  for (size_t i = 0; ngasim::kAugustaFlags[i] != nullptr; ++i) {
    program.add_string(ngasim::kAugustaFlags[i], "an Augusta fact", &augusta_values[i]);
  }
  for (size_t i = 0; ngasim::kAugustaSwitches[i] != nullptr; ++i) {
    program.add_flag(ngasim::kAugustaSwitches[i], "an Augusta fact", &augusta_switches[i]);
  }
  if (!program.parse(argc, argv)) return 2;
  std::vector<std::string> augusta_args;
  for (size_t i = 0; ngasim::kAugustaFlags[i] != nullptr; ++i) {
    if (augusta_values[i].empty()) continue;
    augusta_args.push_back(std::string("--") + ngasim::kAugustaFlags[i]);
    augusta_args.push_back(augusta_values[i]);
  }
  for (size_t i = 0; ngasim::kAugustaSwitches[i] != nullptr; ++i) {
    if (augusta_switches[i]) augusta_args.push_back(std::string("--") + ngasim::kAugustaSwitches[i]);
  }
  ngasim::AugustaFacts facts;
  std::string error;
  if (!ngasim::augusta_facts(augusta_args, &facts, &error)) {
    std::fprintf(stderr, "idtech-nga-sim: %s\n", error.c_str());
    return 2;
  }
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
  ngasim::Augusta augusta(facts);
  if (reader == "augusta") {
    augusta.attach(&device);
  } else {
    device.set_answerer(ngasim::spectrum_answerer(program.scenario()));
  }
  if (fault != ngasim::Fault::kNone) {
    device.set_fault(fault, std::atoi(fault_times.c_str()), std::atoll(late_ms.c_str()),
                     static_cast<uint16_t>(std::strtoul(nak_code.c_str(), nullptr, 16)));
  }
  return program.run();
}
