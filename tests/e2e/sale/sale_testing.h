#pragma once
// Helpers of the card sales through halvani-headless, payserver-sim and ingenico-rba-sim: the
// terminal's program, its transcript, and the pairs of a reply.

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../store_testing.h"
#include "kbase/handles.hpp"
#include "kbase/stx.h"

namespace e2e {

#if defined(INGENICO_RBA_SIM_BIN)

using Pairs = std::map<std::string, std::string>;

// Waits until `done` holds after a change in `dir`, asking at least four times a second: some
// conditions (a reply on a connection) show in no file.
inline bool wait_in(const std::string& dir, const std::function<bool()>& done) {
  return wait_for_change(dir, done, std::chrono::milliseconds(250));
}

// ingenico-rba-sim as the README's run command starts it, on a free port, its transcript in a
// directory of its own; `scenario`, when given, holds its fault rules.
class TerminalSim {
 public:
  explicit TerminalSim(const std::string& scenario = "") {
    if (scenario.empty()) return;
    write_file(dir_.file("scenario.ini"), scenario);
    extra_ = {"--scenario", dir_.file("scenario.ini")};
  }
  bool start() {
    std::vector<std::string> args = {
        INGENICO_RBA_SIM_BIN, "--port", "0", "--enc", "0", "--card", "amount", "--choice", "N"};
    args.insert(args.end(), {"--transcript", transcript_path()});
    args.insert(args.end(), extra_.begin(), extra_.end());
    if (!proc_.start(args)) return false;
    const std::string line = proc_.first_line();
    const std::string head = "listening 127.0.0.1:";
    if (line.rfind(head, 0) != 0) return false;
    port_ = std::stoi(line.substr(head.size()));
    return true;
  }
  std::string device() const { return "IP:127.0.0.1:" + std::to_string(port_); }
  std::string dir() const { return dir_.path(); }
  std::string transcript_path() const { return dir_.file("terminal.log"); }
  Process& process() { return proc_; }
  // The transcript's messages (ACK and NAK lines left out).
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(transcript_path()));
    for (std::string line; std::getline(in, line);)
      if (line != "> <ACK>" && line != "< <ACK>" && line != "> <NAK>" && line != "< <NAK>")
        out.push_back(line);
    return out;
  }

 private:
  TempDir dir_;
  std::vector<std::string> extra_;
  int port_ = 0;
  Process proc_;
};

// The messages from `from` on that begin with `prefix`.
inline std::vector<std::string> starting(const std::vector<std::string>& lines, size_t from,
                                         const std::string& prefix) {
  std::vector<std::string> out;
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].rfind(prefix, 0) == 0) out.push_back(lines[i]);
  return out;
}

inline std::string value(const Pairs& p, const std::string& key) {
  const auto it = p.find(key);
  return it == p.end() ? "<absent>" : it->second;
}

// The pairs of an STX reply frame, quoted values (receipt blocks span lines) read as the codec
// writes them.
inline Pairs reply_pairs(const std::string& frame) {
  Pairs out;
  K_stx_msg_t msg;
  if (K_stx_read(frame.data(), frame.size(), 0, &msg) != K_STX_COMPLETE) return out;
  k::DictPtr d(K_hash_dict_create_request());
  K_stx_parse_kv(msg.body, msg.body_len, d.get());
  size_t pos = 0;
  const char* key = nullptr;
  const char* val = nullptr;
  while (K_hash_dict_next(d.get(), &pos, &key, &val)) out[key] = val;
  return out;
}

inline Pairs ask_pairs(int port, const std::string& body) {
  Peer p("127.0.0.1", port);
  if (!p.send(stx_frame("R", body))) return {};
  const std::vector<std::string> frames = stx_frames(p.text(1));
  return frames.empty() ? Pairs{} : reply_pairs(frames[0]);
}

#endif

}  // namespace e2e
