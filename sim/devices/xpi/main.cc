// xpi-sim: a simulated XPI PIN pad as a command.
//
//   xpi-sim [--model M] [--appver V] [--kernel K] [--serial S] [--enc NOE|TRA] [--keyid ID]
//           [--swipe F1,F2,F3,FLAG] [--e07 TAG=VALUE,...] [--loadid TEXT] [--m43 STATUS]
//           [--fault KIND:CMD,...] [--scenario FILE] [--transcript FILE]
//           [--port N [--tls] | --pty | --connect HOST:PORT]
//
// The first line says where it listens; it answers the host until SIGTERM or SIGINT. Flags
// given replace the scenario's [device] facts.

#include <cstdio>
#include <string>

#include "common/program.h"
#include "device.h"

int main(int argc, char** argv) {
  devsim::Program program("xpi-sim");
  struct Flag {
    const char* name;
    const char* help;
    std::string xpisim::Facts::*field;
    std::string value;
  };
  Flag flags[] = {
      {"model", "the model text of the S95 answer", &xpisim::Facts::model, {}},
      {"appver", "the application version field (019.08)", &xpisim::Facts::appver, {}},
      {"kernel", "the EMV kernel version", &xpisim::Facts::kernel, {}},
      {"serial", "the serial number", &xpisim::Facts::serial, {}},
      {"enc", "the encryption type of E01: NOE, TRA or any three characters",
       &xpisim::Facts::enc, {}},
      {"keyid", "the encryption key id (E14, E07)", &xpisim::Facts::keyid, {}},
      {"swipe", "the card a swipe reads: F1,F2,F3,FLAG (FLAG 1: a tap)", &xpisim::Facts::swipe,
       {}},
      {"e07", "the encrypted data items: TAG=VALUE,...", &xpisim::Facts::e07, {}},
      {"loadid", "the load id M40 answers", &xpisim::Facts::loadid, {}},
      {"m43", "the status of the M43 answer", &xpisim::Facts::m43, {}},
      {"fault",
       "KIND:CMD,...: silent, nak, badlrc, eot, split, garbage or drop for the requests "
       "starting with CMD (none: every request)",
       &xpisim::Facts::fault,
       {}},
  };
  for (Flag& f : flags) program.add_string(f.name, f.help, &f.value);
  if (!program.parse(argc, argv)) return 2;

  xpisim::Facts facts;
  std::string bad;
  if (!xpisim::apply_facts(program.scenario(), &facts, &bad)) {
    std::fprintf(stderr, "xpi-sim: unknown [device] key %s\n", bad.c_str());
    return 2;
  }
  for (const Flag& f : flags) {
    if (!f.value.empty()) facts.*f.field = f.value;
  }
  if (!program.start()) return 1;
  xpisim::PinPad pad(&program.endpoint(), facts);
  pad.set_scenario(program.scenario());
  pad.use_transcript(&program.transcript());
  return program.run();
}
