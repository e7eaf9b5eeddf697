// cros-sim: a simulated CROS card reader (the frame's options in common/program.h; the reader's
// own in cros/device.cc kFlags). Over TCP and a pty it speaks the serial framing.

#include <cstdio>
#include <string>

#include "common/program.h"
#include "cros/device.h"

int main(int argc, char** argv) {
  devsim::cros::Facts facts;
  devsim::cros::FlagText texts;
  devsim::Program program("cros-sim");
  for (size_t i = 0; i < devsim::cros::kFlagCount; ++i) {
    const devsim::cros::Flag& f = devsim::cros::kFlags[i];
    if (f.on != nullptr) {
      program.add_flag(f.name, f.help, &(facts.*(f.on)));
    } else if (f.text != nullptr) {
      program.add_string(f.name, f.help, &(facts.*(f.text)));
    } else {
      program.add_string(f.name, f.help, &(texts.*(f.flag_text)));
    }
  }
  if (!program.parse(argc, argv)) return 2;
  if (k::Status s = devsim::cros::read_flag_texts(texts, &facts); !s.ok()) {
    std::fprintf(stderr, "cros-sim: %s\n", s.message().c_str());
    return 2;
  }
  if (!program.start()) return 1;
  devsim::cros::CrosSim sim(&program.endpoint(), devsim::cros::Wire::kSerial, facts,
                            &program.transcript());
  return program.run();
}
