// idtech-nga-sim: a simulated ID TECH NGA reader (Augusta or Spectrum Pro) as a command.
//
//   idtech-nga-sim [--reader augusta|spectrum-pro] [--fault NAME [--fault-times N]
//                  [--late-ms N] [--nak-code XXXX]] [--scenario FILE] [--transcript FILE]
//                  [the Augusta's facts, nga.h] [Spectrum Pro facts: README.md]
//                  [--port N | --pty]
//
// Faults: silent, late, nak, bad-lrc, bad-sum, no-etx, split, two-frames, garbage,
// unsolicited, drop (fault-times 0: every reply). The first line says where it listens; it
// answers the host until SIGTERM or SIGINT.

#include <cstdio>
#include <cstdlib>
#include <map>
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
  // The readers' facts (the Augusta's in nga.h, the Spectrum Pro's in README.md): one flag for
  // a name the two share, handed on to each reader that knows it.
  static const char* const kSpectrumValues[] = {
      "fw", "app", "model", "serial", "kernel", "status", "loadid", "pinpad-fw", "pinpad-model",
      "pinpad-serial", "keys", "card", "insert-after-polls", "remove-after-polls",
      "mute-status-after-polls", "start-status", "continue-status", "complete-status",
      "start-output", "pin", "pin-ksn", "pin-block", "input", "block-size", nullptr};
  static const char* const kSpectrumSwitches[] = {"no-terminal-data", "silent-after-ack",
                                                  "logs-full", nullptr};
  std::map<std::string, std::string> values;
  std::map<std::string, bool> switches;
  for (const char* const* list : {ngasim::kAugustaFlags, kSpectrumValues}) {
    for (size_t i = 0; list[i] != nullptr; ++i) {
      if (values.count(list[i]) == 0) program.add_string(list[i], "a reader's fact", &values[list[i]]);
    }
  }
  for (const char* const* list : {ngasim::kAugustaSwitches, kSpectrumSwitches}) {
    for (size_t i = 0; list[i] != nullptr; ++i) {
      if (switches.count(list[i]) == 0) program.add_flag(list[i], "a reader's fact", &switches[list[i]]);
    }
  }
  if (!program.parse(argc, argv)) return 2;
  auto args_of = [&](const char* const* names, const char* const* flags) {
    std::vector<std::string> args;
    for (size_t i = 0; names[i] != nullptr; ++i) {
      if (values[names[i]].empty()) continue;
      args.push_back(std::string("--") + names[i]);
      args.push_back(values[names[i]]);
    }
    for (size_t i = 0; flags[i] != nullptr; ++i) {
      if (switches[flags[i]]) args.push_back(std::string("--") + flags[i]);
    }
    return args;
  };
  ngasim::AugustaFacts augusta_facts;
  std::string error;
  if (!ngasim::augusta_facts(args_of(ngasim::kAugustaFlags, ngasim::kAugustaSwitches),
                             &augusta_facts, &error)) {
    std::fprintf(stderr, "idtech-nga-sim: %s\n", error.c_str());
    return 2;
  }
  ngasim::SpectrumFacts spectrum_facts;
  if (!ngasim::spectrum_facts_from(args_of(kSpectrumValues, kSpectrumSwitches), &spectrum_facts,
                                   &error)) {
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
  ngasim::Augusta augusta(augusta_facts);
  if (reader == "augusta") {
    augusta.attach(&device);
  } else {
    device.set_answerer(ngasim::spectrum_answerer(spectrum_facts, &device));
  }
  if (fault != ngasim::Fault::kNone) {
    device.set_fault(fault, std::atoi(fault_times.c_str()), std::atoll(late_ms.c_str()),
                     static_cast<uint16_t>(std::strtoul(nak_code.c_str(), nullptr, 16)));
  }
  return program.run();
}
