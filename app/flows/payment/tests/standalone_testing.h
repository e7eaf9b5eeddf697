#pragma once
// The standalone loop's harness: the simulated payment server, the store, the device library
// with a standalone IP device server port, the scripted device double in place of the RBA
// devices, and a terminal that connects in over TCP as the scripted device SIM0002 and answers
// the server's identification, open and heartbeat lines. The device server starts the loop
// itself, as for a device in the field.

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "../../../../tests/support/ip_terminal.h"
#include "core/devserver/devserver.h"
#include "core/process/process.h"
#include "core/sysinfo/records.h"
#include "flows/tests/device_flow_testing.h"
#include "kdevices/kd_ipserver.h"

namespace h::flowtest {

// The device's lines over a real connection to the device server, read and answered whenever
// the test pumps it.
class Terminal {
 public:
  Terminal(int port, std::string serial)
      : serial_(std::move(serial)), fd_(support::connect_loopback(port)) {
    if (fd_ >= 0) fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~Terminal() { hang_up(); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool connected() const { return fd_ >= 0; }
  void hang_up() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // Reads what arrived and answers each whole line.
  void pump() {
    if (fd_ < 0) return;
    char buf[512];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) pending_.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      const std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      asked.push_back(line);
      const std::string reply = support::terminal_answer(line, serial_);
      if (!reply.empty() && write(fd_, reply.data(), reply.size()) < 0) hang_up();
    }
  }

  std::vector<std::string> asked;

 private:
  std::string serial_;
  int fd_ = -1;
  std::string pending_;
};

// Device capabilities: the text display and the stored credentials have no names.
constexpr uint32_t kTextDisplay = 0x40000;
constexpr uint32_t kStoredCredentials = 0x1000000;
// A swipe device that chooses from lists, confirms, takes input, shows text and holds its
// credentials.
constexpr uint32_t kLoopCaps =
    KD_CAP_MSR | KD_CAP_CONFIRM | KD_CAP_FREEFORM | KD_CAP_LIST | kTextDisplay | kStoredCredentials;
constexpr char kSerial[] = "SIM0002";

class StandaloneTest : public DeviceFlowTest {
 protected:
  void TearDown() override {
    if (terminal_) {
      terminal_->hang_up();
      wait_for_end();
    }
    terminal_.reset();
    if (el_) {
      KD_ipserver_stop_all();
      h_deviceserver_clear_standalone_ports();
      K_event_loop_run_until_idle(el_);
    }
    h_records_deinit();
    h_el = nullptr;
    DeviceFlowTest::TearDown();
  }

  // Simulator (user u1/p1 and `rules`), store, link and devices with the standalone port, the
  // scripted device SIM0002 with `caps` and `ops` beside the defaults (`server`: the setting of
  // the device server's port): the stored credentials
  // u1/p1, an amount of 5.00 and a swipe of the secret card. Every selection waits until the
  // connection closes unless the test queues answers before it.
  void open(uint32_t caps, std::map<std::string, scripted::OpScript> ops = {},
            std::vector<paysim::Rule> rules = {}, const char* server = "ipserver_standalone") {
    paysim::Scenario sc;
    sc.users["u1"] = "p1";
    sc.rules = std::move(rules);
    start_sim(sc);
    port_ = support::free_port();
    open_link("level=CRIT|ERROR|WARN|INFO|TRAN_DETAIL\n[device_server]\n" + std::string(server) +
              "=ingenico_rba:" + std::to_string(port_) + "\n");
    h_el = el_;
    h_records_init();
    KD_init(el_, "Halvani test");
    scripted::DeviceScript d = device(caps, kSerial);
    d.ops["get_credentials"].fallback =
        answer(KD_RESULT_SUCCESS, {{"username", "u1"}, {"password", "p1"}});
    d.ops["input"].fallback = answer(KD_RESULT_SUCCESS, {{"input", "500"}});
    d.ops["payment_start"].fallback =
        answer(KD_RESULT_SUCCESS, {{"trackdata", support::kSecretCard.trackdata()}});
    scripted::Answer held;
    held.hold = true;
    d.ops["select_list"].fallback = held;
    for (auto& [op, script] : ops) d.ops[op] = std::move(script);
    scripted::Script s;
    s.type = KD_DEV_TYPE_INGENICO_RBA;
    s.devices.push_back(std::move(d));
    scripted::install(std::move(s));
    h_devices_init();
    h_deviceserver_register_callbacks();
    char err[256] = "";
    ASSERT_TRUE(h_deviceserver_start_all(err, sizeof err)) << err;
  }

  // The terminal connects in; the device server identifies it and offers it a loop.
  void connect() {
    terminal_ = std::make_unique<Terminal>(port_, kSerial);
    ASSERT_TRUE(terminal_->connected());
  }

  // Turns the loop, pumping the terminal, until `done` holds.
  template <typename Pred>
  void until(Pred done, const char* what) {
    run_until(
        [&] {
          if (terminal_) terminal_->pump();
          return done();
        },
        what);
  }

  // Waits until the device has been asked `op` `n` times in all.
  void until_calls(const char* op, size_t n) {
    until([&] { return scripted::calls_of(op).size() >= n; }, op);
  }

  // The simulator's requests of `action`.
  std::vector<std::map<std::string, std::string>> sim_actions(const std::string& action) {
    std::vector<std::map<std::string, std::string>> out;
    for (auto& r : sim_requests())
      if (r.count("action") && r.at("action") == action) out.push_back(std::move(r));
    return out;
  }

  // The log written since the case began.
  std::string case_log() {
    const std::string text = log();
    return text.size() > case_from_ ? text.substr(case_from_) : "";
  }
  // The next case of a table starts here: its log, its loop.
  void new_case() { case_from_ = log().size(); }

  // The id the case's loop registered under, from its first log line ("" before it).
  std::string loop_id() {
    static const std::regex kId(R"(\[H_ID (h_int_standalone(?:_internal)?_id:\d+)\] Attempting)");
    std::smatch m;
    const std::string text = case_log();
    return std::regex_search(text, m, kId) ? m[1].str() : "";
  }

  bool loop_alive() {
    const std::string id = loop_id();
    h_txn_t* txn = id.empty() ? nullptr : h_txn_find_registered(id.c_str());
    h_txn_unref(txn);
    return txn != nullptr;
  }

  // The loop ends once the device is gone.
  void wait_for_end() {
    until([&] { return !loop_id().empty() && !loop_alive(); }, "the loop to end");
  }

  void hang_up_and_wait() {
    terminal_->hang_up();
    wait_for_end();
  }

  // The texts of the selections the device showed, "title: item|item".
  static std::vector<std::string> selections() {
    std::vector<std::string> out;
    for (const scripted::Call& c : scripted::calls_of("select_list"))
      out.push_back(c.args.at("title") + ": " + c.args.at("items"));
    return out;
  }
  static std::vector<std::string> displayed() {
    std::vector<std::string> out;
    for (const scripted::Call& c : scripted::calls_of("display_string"))
      out.push_back(c.args.at("text"));
    return out;
  }

  static scripted::OpScript choices(std::initializer_list<const char*> indexes) {
    scripted::OpScript s;
    for (const char* idx : indexes) s.queue.push_back(answer(KD_RESULT_SUCCESS, {{"idx", idx}}));
    s.fallback.hold = true;
    return s;
  }

  int port_ = 0;
  std::unique_ptr<Terminal> terminal_;
  size_t case_from_ = 0;
};

}  // namespace h::flowtest
