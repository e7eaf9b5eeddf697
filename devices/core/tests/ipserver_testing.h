#pragma once
// Equipment of the IP device server tests: a virtual-clock loop with the library and its server
// registry, a recorder of every server callback, a test driver for the server's device type and
// simulated terminals that connect in over the in-memory transport.
//
// The test driver speaks lines: its IP-client open writes "serial?\n" and takes "SN=<serial>"
// (the serial number), "NOSN" (no serial number) or "ERR" (failure); the borrower's open writes
// "open?\n" and takes "OK" (so does its open after a reboot, which the driver starts at once);
// the heartbeat writes "ping?\n" and takes "pong"; info writes
// "info?\n" and reports the line under "reply". Each waits at most kStepMs.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/endpoint.h"
#include "core/dev/device.h"
#include "core/dev/test_driver.h"
#include "core/ipserver/registry.h"
#include "dev_testing.h"
#include "kbase/event.h"
#include "kbase/io.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_ipserver.h"

namespace kd_test {

constexpr KD_dev_type_t kIpType = KD_DEV_TYPE_EQUINOX_EPE;
constexpr int64_t kStepMs = 3000;

// Every callback the server made, in order, with the loop's time.
struct ServerLog {
  struct Line {
    std::string kind;  // "listen", "connected", "disconnected", "failure", "error", "warn", ...
    std::string text;
    int64_t time_ms;
  };
  std::vector<Line> lines;
  std::vector<std::string> opened;  // "<ipaddr>|<port>|<type>|<serial>"
  std::vector<std::string> beats;   // "<port>|<type>|<serial>"
  std::vector<int> events;          // deny-list event kinds
  bool ban = false;
  bool refuse_connect = false;
  int heartbeat_answer = 1;
  K_event_loop_t* el = nullptr;

  std::vector<std::string> of(const std::string& kind) const {
    std::vector<std::string> out;
    for (const Line& l : lines) {
      if (l.kind == kind) out.push_back(l.text);
    }
    return out;
  }
  bool has(const std::string& kind, const std::string& text) const {
    for (const Line& l : lines) {
      if (l.kind == kind && l.text == text) return true;
    }
    return false;
  }
  // Whether a line of `kind` starts with `prefix`.
  bool has_prefix(const std::string& kind, const std::string& prefix) const {
    for (const Line& l : lines) {
      if (l.kind == kind && l.text.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  void add(const char* kind, const char* text) {
    lines.push_back({kind, text, el != nullptr ? K_event_loop_now_ms(el) : 0});
  }
};
inline ServerLog g_log;

namespace server_cbs {
inline void listen(K_io_t*, const char* m) { g_log.add("listen", m); }
inline void listen_stop(K_io_t*, const char* m) { g_log.add("listen_stop", m); }
inline void connected(KD_ipserver_client_t*, const char* m) { g_log.add("connected", m); }
inline void disconnected(KD_ipserver_client_t*, const char*, int, KD_dev_type_t, const char*,
                         const char* m) {
  g_log.add("disconnected", m);
}
inline void failure(KD_ipserver_client_t*, const char*, int, const char*, const char* m) {
  g_log.add("failure", m);
}
inline void error(KD_ipserver_client_t*, const char* m) { g_log.add("error", m); }
inline void warn(KD_ipserver_client_t*, const char* m) { g_log.add("warn", m); }
inline void info(KD_ipserver_client_t*, const char* m) { g_log.add("info", m); }
inline void debug(const char* m) { g_log.add("debug", m); }
inline int event(K_io_t*, int kind) {
  g_log.events.push_back(kind);
  return kind == KD_IPSERVER_EVENT_CONNECT && g_log.refuse_connect ? 1 : 0;
}
inline int is_banned(K_io_t*) { return g_log.ban ? 1 : 0; }
inline void opened(KD_ipserver_client_t*, const char* ipaddr, int port, KD_dev_type_t type,
                   const char* serial) {
  g_log.opened.push_back(std::string(ipaddr) + "|" + std::to_string(port) + "|" +
                         KD_dev_type_to_str(type) + "|" + serial);
}
inline int heartbeat(int port, KD_dev_type_t type, const char* serial) {
  g_log.beats.push_back(std::to_string(port) + "|" + KD_dev_type_to_str(type) + "|" + serial);
  return g_log.heartbeat_answer;
}

inline void register_all() {
  KD_ipserver_register_log_conn(listen, listen_stop, connected, disconnected);
  KD_ipserver_register_log_conn_failure(failure);
  KD_ipserver_register_log_event(error, warn, info, debug);
  KD_ipserver_register_ipblacklist(event, is_banned);
  KD_ipserver_register_device_opened(opened);
  KD_ipserver_register_device_heartbeat(heartbeat);
}
}  // namespace server_cbs

// The test driver of kIpType.
struct IpDriver {
  bool has_heartbeat = true;
  std::vector<int> op_done;
};
inline IpDriver g_ip_driver;

namespace ip_driver {

inline KD_result_t fail(KD_dev_t* dev, const std::string& line) {
  K_hash_dict_insert(dev->result, "error", ("device answered " + line).c_str());
  return KD_RESULT_DEVICE_ERROR;
}

inline KD_result_t on_serial(KD_dev_t* d, const std::string& line) {
  if (line == "NOSN") return KD_RESULT_SUCCESS;
  if (line.rfind("SN=", 0) != 0) return fail(d, line);
  K_hash_dict_insert(d->result, "serialnum", line.c_str() + 3);
  K_hash_dict_insert(d->info, "serialnum", line.c_str() + 3);
  K_hash_dict_insert(d->info, "device_model", "SIM;LUXE");
  return KD_RESULT_SUCCESS;
}
inline KD_result_t on_open(KD_dev_t* d, const std::string& line) {
  return line == "OK" ? KD_result_t{KD_RESULT_SUCCESS} : fail(d, line);
}
inline KD_result_t on_pong(KD_dev_t* d, const std::string& line) {
  return line == "pong" ? KD_result_t{KD_RESULT_SUCCESS} : fail(d, line);
}
inline KD_result_t on_info(KD_dev_t* d, const std::string& line) {
  K_hash_dict_insert(d->result, "reply", line.c_str());
  return KD_RESULT_SUCCESS;
}

using LineHandler = KD_result_t (*)(KD_dev_t* dev, const std::string& line);

// Ends when a whole line waits; the handler turns it into the step's outcome.
template <LineHandler Handler>
K_state_machine_status_t await(void* arg, uint64_t*) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  const uint8_t* bytes = K_buf_data(dev->read_parser);
  const size_t len = K_buf_len(dev->read_parser);
  for (size_t i = 0; i < len; ++i) {
    if (bytes[i] != '\n') continue;
    std::string line(reinterpret_cast<const char*>(bytes), i);
    K_buf_drop(dev->read_parser, i + 1);
    K_event_timer_stop(dev->op_timer);
    const KD_result_t r = Handler(dev, line);
    if (r != KD_RESULT_SUCCESS) {
      dev->result_code = r;
      return K_STATE_MACHINE_ERROR;
    }
    return K_STATE_MACHINE_DONE;
  }
  return K_STATE_MACHINE_WAIT;
}

template <LineHandler Handler>
KD_result_t ask(KD_dev_t* dev, const char* what) {
  K_state_machine_t* sm = K_state_machine_create(0, what, 0);
  K_state_machine_insert_state(sm, 1, 0, "await line", await<Handler>, nullptr, 0);
  dev->sm = sm;
  const std::string q = std::string(what) + "?\n";
  KD_dev_add_write(dev, q.data(), q.size(), nullptr);
  K_event_timer_start(dev->op_timer, kStepMs);
  return KD_RESULT_SUCCESS;
}

inline int create(KD_dev_t* dev) {
  KD_driver_slots_t& s = dev->slots;
  s.open_ipclient = [](KD_dev_t* d) { return ask<on_serial>(d, "serial"); };
  s.open = [](KD_dev_t* d) { return ask<on_open>(d, "open"); };
  s.open_reboot = [](KD_dev_t* d) { return ask<on_open>(d, "open"); };
  s.reboot = [](KD_dev_t*) -> KD_result_t { return KD_RESULT_SUCCESS; };
  if (g_ip_driver.has_heartbeat) s.heartbeat = [](KD_dev_t* d) { return ask<on_pong>(d, "ping"); };
  s.info = [](KD_dev_t* d) { return ask<on_info>(d, "info"); };
  s.op_done = [](KD_dev_t*, int reason) { g_ip_driver.op_done.push_back(reason); };
  return 1;
}

}  // namespace ip_driver

// A terminal that connects in: answers the test driver's questions as scripted and records
// every line it was asked.
class SimTerminal {
 public:
  SimTerminal(K_event_loop_t* el, std::string serial) : serial_(std::move(serial)) {
    EXPECT_TRUE(devsim::MemoryEndpoint::create(el, nullptr, &ep_).ok());
    ep_->set_handler([this](devsim::Endpoint& ep, std::span<const uint8_t> bytes) {
      pending_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        const std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        asked.push_back(line);
        answer(ep, line);
      }
    });
  }
  // The server's side of the connection, to hand to the server.
  K_io_t* take() { return ep_->take_device_side(); }
  void hang_up() { ep_->disconnect(); }
  bool connected() const { return ep_->connected(); }
  void send(const std::string& line) { ep_->send(line + "\n"); }
  int count(const std::string& question) const {
    return static_cast<int>(std::count(asked.begin(), asked.end(), question));
  }

  std::vector<std::string> asked;
  std::string serial_answer;  // empty: "SN=<serial>"
  bool silent_pong = false;   // heartbeats get no answer
  bool hold_pong = false;     // heartbeats are answered by release_pong()
  int held_pongs = 0;
  void release_pong() {
    for (; held_pongs > 0; --held_pongs) send("pong");
  }

 private:
  void answer(devsim::Endpoint& ep, const std::string& line) {
    if (line == "serial?") {
      ep.send((serial_answer.empty() ? "SN=" + serial_ : serial_answer) + "\n");
    } else if (line == "open?") {
      ep.send(std::string("OK\n"));
    } else if (line == "info?") {
      ep.send("I am " + serial_ + "\n");
    } else if (line == "ping?") {
      if (hold_pong) {
        ++held_pongs;
      } else if (!silent_pong) {
        ep.send(std::string("pong\n"));
      }
    }
  }

  std::string serial_;
  std::unique_ptr<devsim::MemoryEndpoint> ep_;
  std::string pending_;
};

// A virtual-clock loop with the library, the server registry, the recorder and the driver.
class IpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log = ServerLog();
    g_ip_driver = IpDriver();
    el_ = K_event_loop_create_virtual(1);
    ASSERT_NE(el_, nullptr);
    g_log.el = el_;
    KD_init(el_, "Halvani test 1.0");
    KD_ipserver_init();  // KD_init's own call makes this one do nothing
    server_cbs::register_all();
    KD_TEST_set_driver_create(kIpType, ip_driver::create);
  }

  void TearDown() override {
    for (KD_dev_t* dev : devices_) KD_destroy(dev, nullptr, nullptr);
    idle();
    KD_ipserver_deinit();
    idle();
    terminals_.clear();
    idle();
    KD_TEST_set_driver_create(kIpType, nullptr);
    KD_ipserver_set_max_conns(1000);
    KD_ipserver_set_heartbeat_slots(75);
    KD_deinit();
    K_event_loop_destroy(el_);
  }

  // A terminal that has connected in and been opened by the server.
  SimTerminal& connect(const std::string& serial, bool tls = false) {
    terminals_.push_back(std::make_unique<SimTerminal>(el_, serial));
    SimTerminal& t = *terminals_.back();
    kd::ipserver::TEST_accept(kIpType, t.take(), tls);
    idle();
    return t;
  }

  // A device of connection type IPCLIENT for `serial`, owned by the fixture.
  KD_dev_t* borrower(const std::string& serial) {
    KD_dev_t* dev = KD_create(KD_CONN_IPCLIENT, kIpType, serial.c_str(), nullptr, 0);
    if (dev != nullptr) devices_.push_back(dev);
    return dev;
  }
  void forget(KD_dev_t* dev) { std::erase(devices_, dev); }

  struct Snapshot {
    std::string serial;
    bool idle;
    bool tls;
    std::string info;
  };
  static std::vector<Snapshot> snapshot() {
    KD_enumerate_ipclient_t* s = KD_enumerate_ipclient_create();
    std::vector<Snapshot> out;
    for (size_t i = 0; i < KD_enumerate_ipclient_len(s); ++i) {
      out.push_back({KD_enumerate_ipclient_serialnum(s, i), KD_enumerate_ipclient_idle(s, i),
                     KD_enumerate_ipclient_tls(s, i), KD_enumerate_ipclient_dev_info(s, i)});
    }
    KD_enumerate_ipclient_destroy(s);
    return out;
  }

  void idle() { K_event_loop_run_until_idle(el_); }
  void advance(int64_t ms) { K_event_loop_advance_ms(el_, ms); }
  int64_t now() { return K_event_loop_now_ms(el_); }

  K_event_loop_t* el_ = nullptr;
  std::vector<std::unique_ptr<SimTerminal>> terminals_;
  std::vector<KD_dev_t*> devices_;
};

}  // namespace kd_test
