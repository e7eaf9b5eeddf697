// idtech-nga-sim: a simulated ID TECH NGA reader (Augusta or Spectrum Pro) as a command.
//
//   idtech-nga-sim [--reader augusta|spectrum-pro] [--fault NAME [--fault-times N]
//                  [--late-ms N] [--nak-code XXXX]] [--scenario FILE] [--transcript FILE]
//                  [Spectrum Pro facts: README.md] [--port N | --pty]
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
#include "spectrum.h"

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
  // The Spectrum Pro's facts (README.md), handed on as flags.
  static const char* const kSpectrumValues[] = {
      "fw", "app", "model", "serial", "kernel", "status", "loadid", "pinpad-fw", "pinpad-model",
      "pinpad-serial", "keys", "card", "insert-after-polls", "remove-after-polls", "mute-status-after-polls",
      "start-status", "continue-status", "complete-status", "start-output"};
  static const char* const kSpectrumFlags[] = {"no-terminal-data", "silent-after-ack",
                                               "logs-full"};
  std::vector<std::string> values(std::size(kSpectrumValues));
  bool flags[std::size(kSpectrumFlags)] = {};
  for (size_t i = 0; i < values.size(); ++i) {
    program.add_string(kSpectrumValues[i], "a Spectrum Pro fact (README.md)", &values[i]);
  }
  for (size_t i = 0; i < std::size(kSpectrumFlags); ++i) {
    program.add_flag(kSpectrumFlags[i], "a Spectrum Pro fact (README.md)", &flags[i]);
  }
  if (!program.parse(argc, argv)) return 2;
  std::vector<std::string> spectrum_flags;
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i].empty()) continue;
    spectrum_flags.push_back(std::string("--") + kSpectrumValues[i]);
    spectrum_flags.push_back(values[i]);
  }
  for (size_t i = 0; i < std::size(kSpectrumFlags); ++i) {
    if (flags[i]) spectrum_flags.push_back(std::string("--") + kSpectrumFlags[i]);
  }
  ngasim::SpectrumFacts facts;
  std::string facts_error;
  if (!ngasim::spectrum_facts_from(spectrum_flags, &facts, &facts_error)) {
    std::fprintf(stderr, "idtech-nga-sim: %s\n", facts_error.c_str());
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
  device.set_answerer(reader == "augusta" ? ngasim::augusta_answerer(program.scenario())
                                          : ngasim::spectrum_answerer(facts));
  if (fault != ngasim::Fault::kNone) {
    device.set_fault(fault, std::atoi(fault_times.c_str()), std::atoll(late_ms.c_str()),
                     static_cast<uint16_t>(std::strtoul(nak_code.c_str(), nullptr, 16)));
  }
  return program.run();
}
