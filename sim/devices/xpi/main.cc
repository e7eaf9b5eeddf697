// xpi-sim: a simulated XPI PIN pad as a command.
//
//   xpi-sim [--model M] [--appver V] [--kernel K] [--serial S] [--enc NOE|TRA] [--keyid ID]
//           [--swipe F1,F2,F3,FLAG] [--e07 TAG=VALUE,...] [--loadid TEXT] [--m43 STATUS]
//           [--card chip|cless|swipe] [--icc HEX] [--pin-ksn KSN,BLOCK] [--cid HEX] [--c36 HEX]
//           [--c34 HEX] [--script-status N] [--upload-status N] [--m44 N] [--confirm N]
//           [--entry TEXT[,STATUS]] [--select N] [--sig-parts N] [--z62 ANSWER]
//           [--keyed ACCT,YYMM[,CVV]]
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
      {"enc",
       "the encryption type of E01: NOE, TRA or any three characters",
       &xpisim::Facts::enc,
       {}},
      {"keyid", "the encryption key id (E14, E07)", &xpisim::Facts::keyid, {}},
      {"swipe", "the card a swipe reads: F1,F2,F3,FLAG (FLAG 1: a tap)", &xpisim::Facts::swipe, {}},
      {"e07", "the encrypted data items: TAG=VALUE,...", &xpisim::Facts::e07, {}},
      {"loadid", "the load id M40 answers", &xpisim::Facts::loadid, {}},
      {"m43", "the status of the M43 answer", &xpisim::Facts::m43, {}},
      {"card", "the card a C30 card entry reads: chip, cless or swipe", &xpisim::Facts::card, {}},
      {"icc", "the C31 TLV as hex (default by card)", &xpisim::Facts::icc, {}},
      {"pin-ksn", "KSN,BLOCK: the online PIN tag 9FA005 of the C31", &xpisim::Facts::pin_ksn, {}},
      {"cid", "9F27 of the C33 answer (80 online, 00 decline)", &xpisim::Facts::cid, {}},
      {"c36", "the TLV of the C36 answer as hex", &xpisim::Facts::c36, {}},
      {"c34", "the TLV of the C34 answer as hex", &xpisim::Facts::c34, {}},
      {"script-status", "the status of the C25 answers", &xpisim::Facts::script_status, {}},
      {"upload-status", "the status of every D50 answer", &xpisim::Facts::upload_status, {}},
      {"m44", "the status of the M44 answer", &xpisim::Facts::m44, {}},
      {"confirm", "the S11 selection (0 yes, 2 no)", &xpisim::Facts::confirm, {}},
      {"entry", "TEXT[,STATUS]: what S18 and Z56 answer", &xpisim::Facts::entry, {}},
      {"select", "the S13 status (10-13: an entry)", &xpisim::Facts::select, {}},
      {"sig-parts", "the S22 answers a signature comes in", &xpisim::Facts::sig_parts, {}},
      {"z62", "the Z62 answer: 71:S:KSN:BLOCK or Z62:NN", &xpisim::Facts::z62, {}},
      {"keyed", "ACCT,YYMM[,CVV]: the S16 answer", &xpisim::Facts::keyed, {}},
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
