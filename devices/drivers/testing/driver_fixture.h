#pragma once
// Equipment of the driver tests: the library on a virtual-clock loop, devices whose connection
// is the memory endpoint pair of the simulated-device harness (byte stream, HID reports or BLE
// values), a callback counter that fails on a second callback or one after the close, and the
// verbs a flows test speaks to its simulator:
//
//   clock.advance_ms(3000);  nak_next();  go_silent();  unplug();
//
// A family's test makes the endpoint, attaches its in-process simulator to it, then creates and
// opens the device:
//
//   class RbaFlows : public kd_drv_test::DriverFixture {
//     void SetUp() override {
//       DriverFixture::SetUp();
//       sim_ = std::make_unique<RbaSim>(&make_endpoint(&kHid32));  // and use_framed_peer()
//       ASSERT_TRUE(open(create(KD_DEV_TYPE_INGENICO_RBA, KD_CONN_HID)));
//     }
//   };

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/endpoint.h"
#include "common/framed_peer.h"
#include "core/dev/test_driver.h"
#include "kbase/event.h"
#include "kbase/hash_dict.h"
#include "kdevices/kd_dev.h"

namespace kd_drv_test {

// The loop's virtual clock.
class Clock {
 public:
  explicit Clock(K_event_loop_t* const* el) : el_(el) {}
  // Moves the clock by `ms`, running everything due on the way at its time.
  void advance_ms(int64_t ms) { K_event_loop_advance_ms(*el_, ms); }
  // Runs what is ready without moving the clock.
  void run_until_idle() { K_event_loop_run_until_idle(*el_); }
  int64_t now_ms() const { return K_event_loop_now_ms(*el_); }

 private:
  K_event_loop_t* const* el_;
};

// The completion callback of one call. The first call is kept (the dictionary copied: the
// library frees its own); a second one, or any after the fixture closed the device, fails the
// test.
class Callback {
 public:
  Callback() = default;
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;

  static void fn(KD_result_t result, K_hash_dict_t* kv, void* arg) {
    auto* c = static_cast<Callback*>(arg);
    ++c->calls_;
    if (c->calls_ > 1) ADD_FAILURE() << "a second callback, with " << KD_result_to_str(result);
    if (c->closed_) ADD_FAILURE() << "a callback after the close, with " << KD_result_to_str(result);
    if (c->calls_ > 1 || c->closed_) return;
    c->result_ = result;
    c->had_kv_ = kv != nullptr;
    size_t pos = 0;
    const char* k;
    const char* v;
    while (kv != nullptr && K_hash_dict_next(kv, &pos, &k, &v)) c->kv_[k] = v;
    c->time_ms_ = c->clock_ != nullptr ? c->clock_->now_ms() : 0;
  }
  KD_op_cb_t cb() { return &Callback::fn; }
  void* arg() { return this; }

  int calls() const { return calls_; }
  bool done() const { return calls_ > 0; }
  KD_result_t result() const { return result_; }
  bool had_kv() const { return had_kv_; }
  const std::map<std::string, std::string>& kv() const { return kv_; }
  // The value of `key`, "" when absent.
  std::string value(const std::string& key) const {
    auto it = kv_.find(key);
    return it == kv_.end() ? std::string() : it->second;
  }
  // The loop's time when it came.
  int64_t time_ms() const { return time_ms_; }

 private:
  friend class DriverFixture;
  int calls_ = 0;
  bool closed_ = false;
  KD_result_t result_ = KD_RESULT_NONE;
  bool had_kv_ = false;
  std::map<std::string, std::string> kv_;
  int64_t time_ms_ = 0;
  const Clock* clock_ = nullptr;
};

class DriverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    el_ = K_event_loop_create_virtual(1);
    ASSERT_NE(el_, nullptr);
    KD_init(el_, "Halvani test 1.0");
    KD_TEST_set_connection_factory(&DriverFixture::connection, this);
  }

  void TearDown() override {
    if (dev_ != nullptr) KD_destroy(dev_, nullptr, nullptr);
    dev_ = nullptr;
    clock.run_until_idle();
    endpoints_.clear();
    clock.run_until_idle();
    KD_TEST_set_connection_factory(nullptr, nullptr);
    KD_deinit();
    K_event_loop_destroy(el_);
    el_ = nullptr;
  }

  // A new memory pair for the next connection the device makes: `opts` NULL is a byte stream,
  // else HID reports or BLE values (kbase/io.h). The fixture keeps it until the end.
  devsim::MemoryEndpoint& make_endpoint(const K_io_memory_opts_t* opts = nullptr) {
    std::unique_ptr<devsim::MemoryEndpoint> ep;
    k::Status s = devsim::MemoryEndpoint::create(el_, opts, &ep);
    EXPECT_TRUE(s.ok()) << s.message();
    endpoints_.push_back(std::move(ep));
    fresh_ = true;
    return *endpoints_.back();
  }
  devsim::MemoryEndpoint& endpoint() { return *endpoints_.back(); }
  // Called by a connection for which no endpoint was made beforehand (a device that comes back
  // elsewhere after a reboot), with the location it connects to: it makes the endpoint and
  // attaches the simulator.
  void on_connection(std::function<void(const std::string& location)> fn) {
    on_connection_ = std::move(fn);
  }
  // The device's location at each connection it made, in order.
  const std::vector<std::string>& locations() const { return locations_; }
  // nak_next() speaks to this framed peer.
  void use_framed_peer(devsim::FramedPeer* peer) { peer_ = peer; }

  // The device under test; the fixture destroys it at the end.
  KD_dev_t* create(KD_dev_type_t type, KD_conn_type_t conn, const KD_load_t* load = nullptr,
                   const char* location = "") {
    if (dev_ != nullptr) KD_destroy(dev_, nullptr, nullptr);
    dev_ = KD_create(conn, type, location, load, 0);
    EXPECT_NE(dev_, nullptr);
    return dev_;
  }
  KD_dev_t* dev() const { return dev_; }
  // Hands the device over to a caller that destroys it (kdevctl::run_in_process).
  KD_dev_t* release() {
    KD_dev_t* d = dev_;
    dev_ = nullptr;
    return d;
  }

  // A counter for one call's callback, kept by the fixture.
  Callback& callback() {
    callbacks_.emplace_back();
    callbacks_.back().clock_ = &clock;
    return callbacks_.back();
  }

  // Opens `dev` and runs the loop until the open has answered; true for SUCCESS.
  bool open(KD_dev_t* dev) {
    if (dev == nullptr) return false;
    Callback& c = callback();
    char err[256] = "";
    if (KD_open(dev, c.cb(), c.arg(), err, sizeof err) != KD_RESULT_SUCCESS) {
      ADD_FAILURE() << "open refused: " << err;
      return false;
    }
    run_until(c);
    return c.done() && c.result() == KD_RESULT_SUCCESS;
  }

  // Closes the device and runs the loop until the close has answered (NONE when it did not);
  // from then on every callback counter fails on a call.
  KD_result_t close() {
    Callback& c = callback();
    if (KD_close(dev_, c.cb(), c.arg()) == 1) run_until(c);
    // An operation still running got its callback (CANCEL) before the close's; none may come
    // after it.
    for (Callback& other : callbacks_) other.closed_ = true;
    if (!c.done()) return KD_RESULT_NONE;
    return c.result();
  }

  // Runs the loop until `c` came or `limit_ms` passed, checking `c` after every millisecond in
  // which something was due (the clock moves at once over those in which nothing is).
  void run_until(const Callback& c, int64_t limit_ms = 3600000) {
    clock.run_until_idle();
    const int64_t end = clock.now_ms() + limit_ms;
    while (!c.done() && clock.now_ms() < end) {
      const int64_t next = K_event_loop_next_due_ms(el_);
      clock.advance_ms(std::clamp(next - clock.now_ms(), int64_t{1}, end - clock.now_ms()));
    }
  }

  // The simulator verbs.
  // The next frame the device gets is answered with NAK and not taken.
  void nak_next() {
    ASSERT_NE(peer_, nullptr) << "nak_next needs use_framed_peer()";
    peer_->nak_next();
  }
  // The device stops answering: it takes nothing in and sends nothing.
  void go_silent() { endpoint().set_silent(true); }
  // The device goes away: the connection sees a disconnect.
  void unplug() {
    endpoint().disconnect();
    clock.run_until_idle();
  }

  K_event_loop_t* el_ = nullptr;
  Clock clock{&el_};

 private:
  static K_io_t* connection(KD_dev_t* dev, void* arg, char* errbuf, size_t errlen) {
    auto* self = static_cast<DriverFixture*>(arg);
    self->locations_.push_back(dev->location);
    if (!self->fresh_ && self->on_connection_) self->on_connection_(dev->location);
    if (!self->fresh_) {
      snprintf(errbuf, errlen, "no endpoint made for this connection");
      return nullptr;
    }
    self->fresh_ = false;
    return self->endpoints_.back()->take_device_side();
  }

  KD_dev_t* dev_ = nullptr;
  std::vector<std::unique_ptr<devsim::MemoryEndpoint>> endpoints_;
  bool fresh_ = false;
  devsim::FramedPeer* peer_ = nullptr;
  std::deque<Callback> callbacks_;
  std::function<void(const std::string&)> on_connection_;
  std::vector<std::string> locations_;
};

}  // namespace kd_drv_test
