#pragma once
// The device suites' harness: payserver-sim and halvani-headless-scripted, whose ingenico_rba
// devices are the scripted device double, both as processes; requests on a scripted device.

#include <memory>

#include "../support/secrets_check.h"
#include "scripted_device.h"
#include "store_testing.h"

namespace e2e {

#if defined(PAYSERVER_SIM_BIN) && defined(HALVANI_SCRIPTED_BIN)

inline constexpr char kDeviceUsers[] = "[server]\nusers = u1:p1\n";

// MSR, SIGNATURE, CONFIRM, FREEFORM, LIST and the text display.
inline constexpr char kSwipeCaps[] = "0x78084";

// Standin on, with room for a few dozen sales of 5.00.
inline constexpr char kStandinLimits[] =
    "\n[standin]\nenabled = yes\nmax_trans = 100\nmax_tran_amount = 100.00\n"
    "max_aggregate_amount = 1000.00\nmax_offline_time = 8\n";

// Swipe devices SIM0001 to SIM<n>, each answering with `trackdata`.
inline std::string swipe_devices(int n, const std::string& trackdata) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    char serial[16];
    snprintf(serial, sizeof serial, "SIM%04d", i);
    out += std::string("[device ") + serial + "]\ncaps = " + kSwipeCaps + "\n[answer " + serial +
           " payment_start]\ntrackdata = " + trackdata + "\n";
  }
  return out;
}

// The value of `key` in a reply, "<absent>" when it has none.
inline std::string reply_value(const StxReply& r, const std::string& key) {
  auto it = r.pairs.find(key);
  return it == r.pairs.end() ? "<absent>" : it->second;
}

// A request for `action` on the scripted device `serial` as user u1.
inline std::string device_request(const std::string& action, const std::string& serial,
                                  const std::string& extra = "") {
  return "h_action=" + action + "\r\nh_device=HID:" + serial +
         "\r\nh_devicetype=ingenico_rba\r\nusername=u1\r\npassword=p1\r\n" + extra;
}

inline std::string scripted_db_path(const Halvani& h) { return h.dir() + "/data/halvani.db"; }

// payserver-sim (on `scenario`, by default user u1 alone) and halvani-headless-scripted on a
// script of scripted devices, the calls recorded in calls.jsonl; `extra` goes into Halvani's
// [halvani] section.
class ScriptedRun {
 public:
  explicit ScriptedRun(const std::string& devices, std::vector<std::string> sim_args = {},
                       const std::string& scenario = kDeviceUsers, std::string extra = "")
      : sim_(scenario, std::move(sim_args)), extra_(std::move(extra)) {
    write_file(dir_.file("devices.ini"),
               "[script]\nrecord = " + dir_.file("calls.jsonl") + "\n" + devices);
  }

  bool start() {
    if (!sim_.start()) return false;
    halvani_ = std::make_unique<Halvani>(
        HALVANI_SCRIPTED_BIN,
        std::vector<std::string>{"HALVANI_SCRIPTED_DEVICE=" + dir_.file("devices.ini")}, extra_,
        sim_.payment_server());
    return halvani_->start();
  }

  Halvani& halvani() { return *halvani_; }
  // What the program that did not start wrote on its standard error.
  std::string start_error() { return halvani_ ? halvani_->process().err() : sim_.process().err(); }
  PaySim& sim() { return sim_; }
  int port() const { return halvani_->port(); }
  std::string record_path() const { return dir_.file("calls.jsonl"); }
  std::vector<scripted::Call> calls() {
    return scripted::read_record_file(dir_.file("calls.jsonl"));
  }
  // The recorded calls of `op`.
  std::vector<scripted::Call> calls_of(const std::string& op) {
    std::vector<scripted::Call> out;
    for (scripted::Call& c : calls())
      if (c.op == op) out.push_back(std::move(c));
    return out;
  }
  // Waits until the double has recorded a call of `op` for `serial`.
  bool wait_for_call(const std::string& op, const std::string& serial) {
    return wait_for_change(dir_.path(), [&] {
      for (const scripted::Call& c : calls_of(op))
        if (c.serial == serial) return true;
      return false;
    });
  }

 private:
  TempDir dir_;
  PaySim sim_;
  std::string extra_;
  std::unique_ptr<Halvani> halvani_;
};

// The position of the first request from `from` on that holds every pair of `want`; npos when
// none.
inline size_t find_request_with(const std::vector<std::map<std::string, std::string>>& reqs,
                                size_t from, const std::map<std::string, std::string>& want) {
  for (size_t i = from; i < reqs.size(); ++i) {
    bool all = true;
    for (const auto& [k, v] : want) {
      auto it = reqs[i].find(k);
      all = all && it != reqs[i].end() && it->second == v;
    }
    if (all) return i;
  }
  return std::string::npos;
}

// Where `card`'s PAN, tracks, security code or PIN block turn up: every file Halvani wrote (logs,
// the database file and its journal as bytes), the console output, the double's record file,
// `replies` (but a NONFINANCIAL one, which carries its card by design) and every cell of the
// store's database.
inline std::vector<std::string> find_scripted_secrets(ScriptedRun& run,
                                                      const std::vector<StxReply>& replies,
                                                      const support::TestCard& card) {
  const std::vector<support::Secret> secrets = support::card_secrets(card);
  std::vector<std::string> found;
  Halvani& h = run.halvani();
  support::find_secrets_in_files(h.dir(), secrets, &found);
  support::find_secrets("standard output", h.process().out(), secrets, &found);
  support::find_secrets("standard error", h.process().err(), secrets, &found);
  support::find_secrets("the record file", support::file_text(run.record_path()), secrets,
                        &found);
  for (const StxReply& r : replies)
    if (r.pairs.count("h_errorcode") == 0 || r.pairs.at("h_errorcode") != "NONFINANCIAL")
      support::find_secrets_in_pairs("reply", r.pairs, secrets, &found);
  Db db(scripted_db_path(h));
  for (const auto& table : db.rows("SELECT name FROM sqlite_master WHERE type = 'table'"))
    support::find_secrets_in_rows(table[0], db.rows("SELECT * FROM \"" + table[0] + "\""),
                                  secrets, &found);
  return found;
}

#endif  // PAYSERVER_SIM_BIN && HALVANI_SCRIPTED_BIN

}  // namespace e2e
