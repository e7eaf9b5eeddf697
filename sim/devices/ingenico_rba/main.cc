// ingenico-rba-sim: a simulated Ingenico terminal (RBA application) as a command.
//
//   ingenico-rba-sim [--app rba|upp] [--model M] [--version VVVV] [--serial S] [--mfgsn S]
//                    [--kernel K] [--enc E] [--reboot HHMM] [--settings S] [--forms F]
//                    [--upload-status C] [--card-in N] [--card C] [--continue-step S]
//                    [--pin P] [--seccode DIGITS] [--mac ok|fail1|fail9] [--button K]
//                    [--entry T] [--list N] [--keyed DATA] [--sign ok|cancel] [--sig-blocks N]
//                    [--video-ms N]
//                    [--scenario FILE] [--transcript FILE]
//                    [--port N [--tls] | --pty | --connect HOST:PORT]
//
// The first line says where it listens; it answers the host until SIGTERM or SIGINT. Flags
// given replace the scenario's [device] facts.

#include <cstdio>
#include <string>

#include "common/program.h"
#include "device.h"

int main(int argc, char** argv) {
  devsim::Program program("ingenico-rba-sim");
  struct Flag {
    const char* name;
    const char* help;
    std::string rbasim::Facts::*field;
    std::string value;
  };
  Flag flags[] = {
      {"app", "the payment application: rba | upp", &rbasim::Facts::app, {}},
      {"model", "the model text (iSC250, iPP320, L5000 ...)", &rbasim::Facts::model, {}},
      {"version", "the version field: four characters (2305), x.y.z-b for upp",
       &rbasim::Facts::version, {}},
      {"serial", "the serial number", &rbasim::Facts::serial, {}},
      {"mfgsn", "the manufacturing serial number", &rbasim::Facts::mfgsn, {}},
      {"kernel", "the EMV kernel version", &rbasim::Facts::kernel, {}},
      {"enc", "the card-data encryption kind", &rbasim::Facts::enc, {}},
      {"reboot", "the daily reboot time, HHMM", &rbasim::Facts::reboot, {}},
      {"settings", "match | differ=G/I:V | missing=G/I,...", &rbasim::Facts::settings, {}},
      {"forms", "present | missing=NAME,...", &rbasim::Facts::forms, {}},
      {"upload-status", "the final status of an upload (0: stored)",
       &rbasim::Facts::upload_status, {}},
      {"card-in", "card polls answered with a card inserted", &rbasim::Facts::card_in, {}},
      {"card",
       "swipe | debit | cless | chip | chipdecline | chipfail | late | exit=XY | amount (by "
       "the cents: .01 chip, .02 cless, .03 debit, .04 chipdecline, .07 none, .08 late, others "
       "swipe)",
       &rbasim::Facts::card,
       {}},
      {"continue-step", "the kernel's step after its track 2 data (none: silent)",
       &rbasim::Facts::continue_step, {}},
      {"pin", "ok | cancel | nokey | mismatch", &rbasim::Facts::pin, {}},
      {"seccode", "the keyed security code", &rbasim::Facts::seccode, {}},
      {"mac", "MAC answers: ok | fail1 | fail9", &rbasim::Facts::mac, {}},
      {"button", "the key pressed on 24. forms: a letter, esc or cr", &rbasim::Facts::button, {}},
      {"choice", "the key pressed on tip and cash back choices (N: none)", &rbasim::Facts::choice,
       {}},
      {"entry", "the text keyed into 21. and 27. entries, or cancel", &rbasim::Facts::entry, {}},
      {"list", "the item number chosen on 35. lists, or cancel", &rbasim::Facts::list, {}},
      {"keyed", "the keyed card data of 23. and 87., or cancel", &rbasim::Facts::keyed, {}},
      {"sign", "ok, or cancel on the signature prompt", &rbasim::Facts::sign, {}},
      {"sig-blocks", "the 29. blocks of a signature", &rbasim::Facts::sig_blocks, {}},
      {"video-ms", "how long an approval form plays before its 24. answer",
       &rbasim::Facts::video_ms, {}},
      {"card-tags", "tag items the EMV card's data adds, ',' between them",
       &rbasim::Facts::card_tags, {}},
  };
  for (Flag& f : flags) program.add_string(f.name, f.help, &f.value);
  if (!program.parse(argc, argv)) return 2;

  rbasim::Facts facts;
  std::string bad;
  if (!rbasim::apply_facts(program.scenario(), &facts, &bad)) {
    std::fprintf(stderr, "ingenico-rba-sim: unknown [device] key %s\n", bad.c_str());
    return 2;
  }
  for (const Flag& f : flags) {
    if (!f.value.empty()) facts.*f.field = f.value;
  }
  if (!program.start()) return 1;
  rbasim::Terminal terminal(&program.endpoint(), facts);
  terminal.set_scenario(program.scenario());
  terminal.use_transcript(&program.transcript());
  return program.run();
}
