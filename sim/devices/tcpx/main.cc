// tcpx-sim: a simulated Ingenico TCPX terminal as a command.
//
//   tcpx-sim [--model M] [--appver V] [--keytype M|S|U|2|3] [--serial S] [--cless yes|no|fail]
//            [--loadid TEXT] [--kernel DIGITS] [--session-open]
//            [--card out|in|CARD[,CARD...]] (CARD: swipe|chip|noaid|tap|tapmsd|none)
//            [--card-after-ms N] [--insert-status C|xHH|bin:C] [--remove-after-ms N]
//            [--track1 T] [--track2 T] [--cless-arm ok|notinit|fail]
//            [--lang-pref en|fr|de|none] [--apps "LABEL\nAID;..."] [--confirm-app]
//            [--start-stop HEX] [--prev-amount] [--cvm none|offline|online|online-back]
//            [--pin-error 165|166|167] [--offline-end declined|nomatch|blocked]
//            [--final approved|declined] [--tap-result HEX] [--phone-tap] [--engine-notes yes]
//            [--bitmap yes|no] [--ack-direct yes|no] [--no-vega-ack SCODE] [--vega-ack-err N]
//            [--menu N|N:ID|back|cancel|timeout] [--key K[,K...]] [--input A[,A...]]
//            [--keyed ACCOUNT,MMYY|status=N] [--pin ok|back|bypass|cancel|timeout|nokek]
//            [--key-load STATUS] [--mac ok|mismatch|1|2|8] [--mac-value MAC]
//            [--init-rcode HEX] [--init-out FILE]
//            [--scenario FILE] [--transcript FILE] [--port N | --pty]
//
// The first line says where it listens; it answers the host until SIGTERM or SIGINT. Flags
// given replace the scenario's [device] facts.

#include <cstdio>
#include <string>

#include "common/program.h"
#include "device.h"

// Settles the terminal's facts in layers, then runs one terminal on the program's endpoint. The
// defaults of Facts come first, the scenario's [device] values replace them, and options from the
// command line replace those. Option texts therefore wait in a local table until the scenario has
// been applied. The endpoint is started only once the facts are settled, and the terminal gets its
// scenario and transcript before the loop runs. A bad command line or an unknown [device] key
// exits with 2, a failed start with 1, and otherwise the loop's result is the exit status.
int main(int argc, char** argv) {
  devsim::Program program("tcpx-sim");
  // Ties an option to the Facts field it sets through a pointer to member, so one loop can
  // register all the text options and another can copy them. A new text option needs only a new
  // row.
  struct Flag {
    const char* name;
    const char* help;
    std::string tcpxsim::Facts::*field;
    // Holds the option's text between parsing and the copy into the facts; empty means the option
    // was not given.
    std::string value;
  };
  // The parser keeps pointers into this array, so it has to stay in place, with its rows unmoved,
  // until the values have been copied out below.
  Flag flags[] = {
      {"model", "the model name (iPP320)", &tcpxsim::Facts::model, {}},
      {"appver", "the TCPX application version (0312)", &tcpxsim::Facts::appver, {}},
      {"keytype", "the key management type: M | S | U | 2 | 3", &tcpxsim::Facts::keytype, {}},
      {"serial", "the serial number, blank-padded to 16", &tcpxsim::Facts::serial, {}},
      {"cless", "contactless: yes | no | fail", &tcpxsim::Facts::cless, {}},
      {"loadid", "the saved load id (none: no record)", &tcpxsim::Facts::loadid, {}},
      {"kernel", "the kernel version digits (05026)", &tcpxsim::Facts::kernel, {}},
      {"card",
       "the card: out | in (chip card in the reader), or in turn: swipe | chip | noaid | tap | "
       "tapmsd | none, comma-separated",
       &tcpxsim::Facts::card,
       {}},
      {"card-after-ms",
       "the first card comes this long after the entry prompt",
       &tcpxsim::Facts::card_after_ms,
       {}},
      {"remove-after-ms",
       "an inserted card is taken out this long after the removal wait",
       &tcpxsim::Facts::remove_after_ms,
       {}},
      {"insert-status",
       "the insert answer's status: C | xHH | bin:C",
       &tcpxsim::Facts::insert_status,
       {}},
      {"track1", "the swiped card's track 1", &tcpxsim::Facts::track1, {}},
      {"track2", "the swiped card's track 2", &tcpxsim::Facts::track2, {}},
      {"cless-arm",
       "the contactless start's answer: ok | notinit | fail",
       &tcpxsim::Facts::cless_arm,
       {}},
      {"lang-pref",
       "the chip card's language preference: en | fr | de | none",
       &tcpxsim::Facts::lang_pref,
       {}},
      {"apps",
       "the chip card's applications: LABEL\\nAID entries, ';'-separated",
       &tcpxsim::Facts::apps,
       {}},
      {"cvm",
       "the CVM after the call back: none | offline | online | online-back",
       &tcpxsim::Facts::cvm,
       {}},
      {"pin-error", "one wrong offline PIN first: 165 | 166 | 167", &tcpxsim::Facts::pin_error, {}},
      {"offline-end",
       "the continue ends offline: declined | nomatch | blocked",
       &tcpxsim::Facts::offline_end,
       {}},
      {"final",
       "the end after the host's answer: approved | declined",
       &tcpxsim::Facts::final_result,
       {}},
      {"tap-result",
       "VEGA TLV hex: the tap's report in place of the card's own",
       &tcpxsim::Facts::tap_result,
       {}},
      {"start-stop",
       "hex: the engine stops EMV_START with this rcode (A4 until reloaded)",
       &tcpxsim::Facts::start_stop,
       {}},
      {"bitmap", "bitmaps on the terminal: yes | no", &tcpxsim::Facts::bitmap, {}},
      {"ack-direct",
       "link ACKs of VEGA EMV requests and ACKs: yes | no",
       &tcpxsim::Facts::ack_direct,
       {}},
      {"no-vega-ack",
       "an scode whose EMV requests get no VEGA ACK",
       &tcpxsim::Facts::no_vega_ack,
       {}},
      {"vega-ack-err",
       "every EMV request gets a VEGA ACK with this error status",
       &tcpxsim::Facts::vega_ack_err,
       {}},
      {"menu", "the menu answer: N | N:ID | back | cancel | timeout", &tcpxsim::Facts::menu, {}},
      {"key", "confirmation keys in turn: F, D, E or X, comma-separated", &tcpxsim::Facts::key, {}},
      {"input",
       "input answers in turn: TEXT | empty | status=N, comma-separated",
       &tcpxsim::Facts::input,
       {}},
      {"keyed", "the keyed entry: ACCOUNT,MMYY | status=N", &tcpxsim::Facts::keyed, {}},
      {"pin",
       "the PIN entry: ok | back | bypass | cancel | timeout | nokek",
       &tcpxsim::Facts::pin,
       {}},
      {"key-load", "the status of key load answers (0)", &tcpxsim::Facts::key_load, {}},
      {"mac", "the MAC answer: ok | mismatch | 1 | 2 | 8", &tcpxsim::Facts::mac, {}},
      {"mac-value", "the generated MAC (A1B2C3D4)", &tcpxsim::Facts::mac_value, {}},
      {"init-rcode", "the hex rcode of each EMV_INIT answer (01)", &tcpxsim::Facts::init_rcode, {}},
      {"init-out",
       "a file for the reassembled EMV initialisation data",
       &tcpxsim::Facts::init_out,
       {}},
  };
  // The loop variable has to be a reference: with a copy, &f.value would point at a string that
  // dies with each pass, and the rows read later would stay empty.
  for (Flag& f : flags) program.add_string(f.name, f.help, &f.value);
  // These options take no value, so they can only switch a fact on. Leaving one out keeps what the
  // scenario or the default says.
  bool session_open = false, confirm_app = false, prev_amount = false, phone_tap = false;
  program.add_flag("session-open", "the first session open is answered 'already open'",
                   &session_open);
  program.add_flag("confirm-app", "the engine asks to confirm the application", &confirm_app);
  program.add_flag("prev-amount", "the engine asks for the previous amount", &prev_amount);
  program.add_flag("phone-tap", "the first tap is a phone that asks its owner to look at it",
                   &phone_tap);
  if (!program.parse(argc, argv)) return 2;

  // Starts with the defaults of Facts, so a key the scenario leaves out keeps its default.
  tcpxsim::Facts facts;
  std::string bad;
  // Has to run after parsing, which takes in the command line, and before the loop below, or the
  // scenario would overwrite the options.
  if (!tcpxsim::apply_facts(program.scenario(), &facts, &bad)) {
    std::fprintf(stderr, "tcpx-sim: unknown [device] key %s\n", bad.c_str());
    return 2;
  }
  for (const Flag& f : flags) {
    // Example: with card = swipe in the scenario, "--card chip" makes facts.card "chip", while
    // without the option it stays "swipe". An option given as an empty text counts as not given,
    // so it cannot blank a scenario's value. The expression reads as facts.*(f.field), since the
    // dot binds tighter than the .* operator.
    if (!f.value.empty()) facts.*f.field = f.value;
  }
  // The facts are texts, so a switch is stored as the word "yes", the same form a scenario uses.
  if (session_open) facts.session_open = "yes";
  if (confirm_app) facts.confirm_app = "yes";
  if (prev_amount) facts.prev_amount = "yes";
  if (phone_tap) facts.phone_tap = "yes";
  if (!program.start()) return 1;
  // Declared after program, so it is destroyed first; the endpoint it is attached to has to
  // outlive it. The facts are passed by value, so changing the local copy after this line has no
  // effect on the terminal.
  tcpxsim::Terminal terminal(&program.endpoint(), facts);
  // The scenario and the transcript are set before run(), because messages are handled on the loop
  // and the first one must already find both in place.
  terminal.set_scenario(program.scenario());
  terminal.use_transcript(&program.transcript());
  return program.run();
}
