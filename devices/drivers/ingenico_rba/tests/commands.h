#pragma once
// Scenario rows run as commands: the terminal simulator program and kdevctl over TCP or a pty,
// and the host's lines of the transcript the simulator wrote.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files_ports.h"
#include "tests/support/process.h"

namespace rba_test {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The host's lines of a transcript text: the ACKs that answer the terminal's frames left out,
// an ACK the host sends first kept.
inline std::string host_lines(const std::string& transcript) {
  std::string out;
  std::istringstream in(transcript);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (line.rfind("> ", 0) != 0) continue;
    if (line == "> <ACK>" && !first) continue;
    first = false;
    out += line.substr(2) + "\n";
  }
  return out;
}

struct CommandRow {
  const char* type;  // kdevctl --type
  const std::vector<std::string>& sim_flags;
  const std::vector<std::string>& words;
  const char* out;
  const char* host;  // null: not compared
  const char* load;  // the EMV configuration INI (kdevctl --load); null: none
  int exit = 0;      // kdevctl's exit status (1: the open failed)
};

// The row over a connection of the simulator program: "IP", "SERIAL" or "TLS" (the simulator's
// self-signed certificate taken unverified unless `verify`).
inline void run_commands(const CommandRow& row, const std::string& conn, bool verify = false) {
  SCOPED_TRACE(conn);
  const support::TempDir dir("ingenico_scenario");
  const std::string transcript = dir.file("transcript_" + conn + ".txt");
  std::vector<std::string> sim = {INGENICO_RBA_SIM_BIN, "--transcript", transcript};
  sim.insert(sim.end(), row.sim_flags.begin(), row.sim_flags.end());
  if (conn == "SERIAL") {
    sim.push_back("--pty");
  } else {
    sim.insert(sim.end(), {"--port", "0"});
    if (conn == "TLS") sim.push_back("--tls");
  }
  support::Process terminal;
  ASSERT_TRUE(terminal.start(sim));
  const std::string first = terminal.first_line();
  const std::string prefix = conn == "SERIAL" ? "pty " : "listening ";
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first << terminal.err();
  std::vector<std::string> args = {KDEVCTL_BIN, "--type", row.type, "--conn", conn,
                                   "--location", first.substr(prefix.size())};
  if (conn == "TLS" && !verify) args.push_back("--tls-insecure");
  if (row.load != nullptr) {
    support::write_file(dir.file("load.ini"), row.load);
    args.insert(args.end(), {"--load", dir.file("load.ini")});
  }
  args.insert(args.end(), row.words.begin(), row.words.end());
  support::Process kdevctl;
  ASSERT_TRUE(kdevctl.start(args));
  EXPECT_EQ(kdevctl.wait_exit(), row.exit) << kdevctl.err();
  EXPECT_EQ(kdevctl.out(), row.out);
  EXPECT_EQ(terminal.stop(), 0) << terminal.err();
  if (row.host != nullptr) EXPECT_EQ(host_lines(read_file(transcript)), row.host);
}

}  // namespace rba_test
