// idtech-neo-sim: a simulated ID TECH NEO reader over a byte stream (the frame's options in
// common/program.h); HID and BLE are reached in-process only.
//   --model NAME | --product-type HEX6   the reader (VP5300 by default)
//   --fw TEXT --serial TEXT --kernel TEXT --kernel-type 0|1 --loadid TEXT
//   --key-slots LIST --battery HEX2 --crc-order lsb|msb --card-in --remove-after-polls N
//   payments: --card chip|tap|msd|swipe|none --card-aid AID --attribution HEX2
//     --start-dfee25 / --continue-dfee25 / --complete-dfee25 HEX4 --dfee02 HEX8
//     --start-status HEX2 --acks N --display-codes LIST --chip-swiped
//   loads: --cless-aids LIST (the reader's contactless AIDs)
//   faults: --silent --late-ms N --bad-crc --split --joined --garbage --unsolicited HEX --drop

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/program.h"
#include "idtech_neo/device.h"

int main(int argc, char** argv) {
  devsim::Program program("idtech-neo-sim");
  struct Text {
    const char* name;
    const char* help;
    std::string value;
  };
  std::vector<Text> texts = {
      {"model", "the reader's model", ""},
      {"product-type", "six hex digits", ""},
      {"fw", "the firmware version reply", ""},
      {"serial", "the serial number", ""},
      {"kernel", "the kernel version reply", ""},
      {"kernel-type", "0 or 1", ""},
      {"loadid", "the configuration load id", ""},
      {"key-slots", "the key slots", ""},
      {"battery", "two hex digits", ""},
      {"crc-order", "lsb or msb", ""},
      {"remove-after-polls", "polls until the card leaves", ""},
      {"late-ms", "every reply this late", ""},
      {"unsolicited", "hex data of a 61-01 message", ""},
      {"card", "chip, tap, msd, swipe or none", ""},
      {"card-aid", "the card's AID", ""},
      {"attribution", "the start reply's attribution byte", ""},
      {"start-dfee25", "the start reply's EMV result code", ""},
      {"continue-dfee25", "the continue reply's EMV result code", ""},
      {"complete-dfee25", "the complete reply's EMV result code", ""},
      {"dfee02", "a tap's error code data", ""},
      {"start-status", "the first start reply's status", ""},
      {"acks", "status 0x63 frames before each start reply", ""},
      {"display-codes", "display codes before each start reply", ""},
      {"cless-aids", "the reader's contactless AIDs", ""},
  };
  struct Flag {
    const char* name;
    const char* help;
    bool value = false;
  };
  std::vector<Flag> flags = {{"card-in", "a card is in the slot"},
                             {"chip-swiped", "a chip card's swipe"},
                             {"silent", "no replies"},
                             {"bad-crc", "replies with a wrong CRC"},
                             {"split", "replies in two writes"},
                             {"joined", "replies joined with another frame"},
                             {"garbage", "bytes before each reply"},
                             {"drop", "drop the connection at the first command"}};
  for (Text& t : texts) program.add_string(t.name, t.help, &t.value);
  for (Flag& f : flags) program.add_flag(f.name, f.help, &f.value);
  if (!program.parse(argc, argv)) return 2;
  devsim::Scenario s = program.scenario();
  for (const Text& t : texts) {
    std::string key = t.name;
    for (char& c : key) c = c == '-' ? '_' : c;
    if (!t.value.empty()) s.device.emplace_back(key, t.value);
  }
  for (const Flag& f : flags) {
    std::string key = f.name;
    for (char& c : key) c = c == '-' ? '_' : c;
    if (f.value) s.device.emplace_back(key, "1");
  }
  devsim::neo::Facts facts;
  std::string bad;
  if (!devsim::neo::apply_facts(s, &facts, &bad)) {
    std::fprintf(stderr, "idtech-neo-sim: bad value of %s\n", bad.c_str());
    return 2;
  }
  if (!program.start()) return 1;
  devsim::neo::NeoSim sim(&program.endpoint(), facts, devsim::neo::Wire::kStream,
                          &program.transcript());
  sim.set_scenario(program.scenario());
  return program.run();
}
