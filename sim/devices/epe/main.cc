// epe-sim: a simulated Equinox LUXE terminal as a command (the frame's options in
// common/program.h, the terminal's in flags_usage()). With --connect it connects in to an IP
// device server and speaks EPEMUX. A scenario's [device] keys are the flags without their
// dashes ("platform = 2.7.9", "close-after-response = yes"); flags given replace them.

#include <cstdio>
#include <string>
#include <vector>

#include "common/program.h"
#include "epe/device.h"

namespace {

bool frame_option(const std::string& a) {
  return a == "--port" || a == "--scenario" || a == "--transcript" || a == "--connect";
}

bool is_switch(const std::string& flag) {
  return flag == "--close-after-response" || flag == "--charset" || flag == "--split";
}

// Reads flags given as words; false with the text printed.
bool read_flags(std::vector<std::string> words, devsim::epe::Facts* facts) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  for (int i = 0; i < static_cast<int>(argv.size()); ++i) {
    std::string error;
    if (!devsim::epe::parse_flag(static_cast<int>(argv.size()), argv.data(), &i, facts, &error)) {
      std::fprintf(stderr, "epe-sim: %s\n%s", error.c_str(), devsim::epe::flags_usage().c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest = {argv[0]};
  std::vector<std::string> flags;
  bool mux = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--tls" || a == "--pty") {
      rest.push_back(argv[i]);
    } else if (frame_option(a) && i + 1 < argc) {
      mux = mux || a == "--connect";
      rest.push_back(argv[i]);
      rest.push_back(argv[++i]);
    } else {
      flags.push_back(a);
    }
  }
  devsim::Program program("epe-sim");
  if (!program.parse(static_cast<int>(rest.size()), rest.data())) return 2;
  std::vector<std::string> facts_words;
  for (const auto& [key, value] : program.scenario().device) {
    facts_words.push_back("--" + key);
    if (!is_switch("--" + key)) facts_words.push_back(value);
  }
  devsim::epe::Facts facts;
  if (!read_flags(facts_words, &facts) || !read_flags(flags, &facts)) return 2;
  if (!program.start()) return 1;
  devsim::epe::EpeSim sim(&program.endpoint(), facts, &program.transcript(), mux);
  sim.set_scenario(&program.scenario());
  return program.run();
}
