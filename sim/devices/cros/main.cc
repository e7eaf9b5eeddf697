// cros-sim: a simulated CROS card reader (the frame's options in common/program.h). Over TCP
// and a pty it speaks the serial framing.
//   --block N            largest block, in BCD in the init reply (default 100)
//   --model --fw --hw --fwconf --battery --charging yes|no --kernel --serial
//   --ksn-pin --ksn-emv --ksn-msr --termcaps --termtype --addltermcaps --loadid
//   --cancel answer|silent|silent-after=N|busy=N
//   --pending-online     waits for an online result from before the open
//   --withhold-ack       never acknowledges the host's blocks
//   --bad-packet-crc --bad-message-crc --split --two-in-one   faults

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/program.h"
#include "cros/device.h"

int main(int argc, char** argv) {
  devsim::cros::Facts f;
  std::string block = "100";
  std::string charging = "no";
  std::string cancel = "answer";
  devsim::Program program("cros-sim");
  program.add_string("block", "largest block size", &block);
  program.add_string("model", "model text (D3)", &f.model);
  program.add_string("fw", "firmware version", &f.fw);
  program.add_string("hw", "hardware version", &f.hw);
  program.add_string("fwconf", "firmware configuration", &f.fwconf);
  program.add_string("battery", "battery level", &f.battery);
  program.add_string("charging", "yes or no", &charging);
  program.add_string("kernel", "EMV kernel version", &f.kernel);
  program.add_string("serial", "serial number", &f.serial);
  program.add_string("ksn-pin", "PIN KSN, hex", &f.ksn_pin);
  program.add_string("ksn-emv", "EMV KSN, hex", &f.ksn_emv);
  program.add_string("ksn-msr", "MSR KSN, hex", &f.ksn_msr);
  program.add_string("termcaps", "9F33, hex", &f.termcaps);
  program.add_string("termtype", "9F35, hex", &f.termtype);
  program.add_string("addltermcaps", "9F40, hex", &f.addltermcaps);
  program.add_string("loadid", "load identifier (9F4E)", &f.loadid);
  program.add_string("cancel", "answer, silent, silent-after=N or busy=N", &cancel);
  program.add_flag("pending-online", "waits for an online result", &f.pending_online);
  program.add_flag("withhold-ack", "never acknowledges blocks", &f.withhold_ack);
  program.add_flag("bad-packet-crc", "the first packet has a bad CRC", &f.bad_packet_crc);
  program.add_flag("bad-message-crc", "the first message has a bad CRC", &f.bad_message_crc);
  program.add_flag("split", "packets written in two halves", &f.split);
  program.add_flag("two-in-one", "messages sent together share one write", &f.two_in_one);
  if (!program.parse(argc, argv)) return 2;
  f.block = static_cast<size_t>(std::atoll(block.c_str()));
  f.charging = charging == "yes";
  if (k::Status s = devsim::cros::parse_cancel(cancel, &f); !s.ok()) {
    std::fprintf(stderr, "cros-sim: %s\n", s.message().c_str());
    return 2;
  }
  if (f.block == 0 || f.block > 9999) {
    std::fprintf(stderr, "cros-sim: --block takes 1 to 9999\n");
    return 2;
  }
  if (!program.start()) return 1;
  devsim::cros::CrosSim sim(&program.endpoint(), devsim::cros::Wire::kSerial, f,
                            &program.transcript());
  return program.run();
}
