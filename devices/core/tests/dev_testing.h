#pragma once
// Shared equipment of the framework's device tests: a virtual-clock loop with the library set up
// on it, devices of a test driver whose connections are in-memory endpoints of the simulated
// device harness, and a recorder for completion callbacks.
//
// The fake driver drives a passthrough device (bbpos_cros over HID): its waiting operations
// write "<name>?\n" to the device and end when a line comes back; "ERR" ends them with
// DEVICE_ERROR.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/endpoint.h"
#include "core/dev/device.h"
#include "core/dev/test_driver.h"
#include "core/ops/op.h"
#include "kbase/event.h"
#include "kbase/hash_dict.h"
#include "kbase/state_machine.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_messaging.h"
#include "kdevices/kd_msg.h"

namespace kd_test {

constexpr KD_dev_type_t kType = KD_DEV_TYPE_BBPOS_CROS;
constexpr KD_conn_type_t kConn = KD_CONN_HID;

// What one completion callback saw. The dictionary is copied: the library frees its own.
struct Outcome {
  int calls = 0;
  KD_result_t result = KD_RESULT_NONE;
  bool had_kv = false;
  std::map<std::string, std::string> kv;
  std::string error() const {
    auto it = kv.find("error");
    return it == kv.end() ? std::string() : it->second;
  }
};

inline void record(KD_result_t result, K_hash_dict_t* kv, void* arg) {
  auto* o = static_cast<Outcome*>(arg);
  ++o->calls;
  o->result = result;
  o->had_kv = kv != nullptr;
  o->kv.clear();
  size_t pos = 0;
  const char* k;
  const char* v;
  while (kv != nullptr && K_hash_dict_next(kv, &pos, &k, &v)) o->kv[k] = v;
}

// The fake driver's settings and what it saw; reset by each test's fixture.
struct FakeDriver {
  bool has_open = false;
  KD_result_t open_answer = KD_RESULT_SUCCESS;
  bool open_waits = false;          // the open machine waits for a line
  KD_result_t slot_answer = KD_RESULT_SUCCESS;  // of the slots that answer at once
  int64_t step_timeout_ms = 0;      // waiting machines start op_timer with it
  bool close_machine = false;       // slot 9 runs a machine that waits for a line

  int destroyed = 0;
  int op_done = 0;
  std::vector<int> cleanup_reasons;
  std::string display;
  std::string icc;
  bool no_host = false;
  bool quick_remove = false;
  std::vector<uint64_t> amounts;
  bool allow_other = false;
  std::string title;
  std::vector<std::string> items;
  size_t upload_len = 0;
  int pole_calls = 0;
  std::string extselect_seen;
};
inline FakeDriver g_fake;

namespace fake {

inline K_state_machine_status_t cleanup_state(void* arg, int reason, uint64_t*) {
  (void)arg;
  g_fake.cleanup_reasons.push_back(reason);
  return K_STATE_MACHINE_DONE;
}

// Ends when a whole line waits in the unread bytes; "ERR" fails the step.
inline K_state_machine_status_t await_line(void* arg, uint64_t*) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  if (!dev->extselect_answer.empty()) g_fake.extselect_seen = dev->extselect_answer;
  const uint8_t* data = K_buf_data(dev->read_parser);
  const size_t len = K_buf_len(dev->read_parser);
  for (size_t i = 0; i < len; ++i) {
    if (data[i] != '\n') continue;
    std::string line(reinterpret_cast<const char*>(data), i);
    K_buf_drop(dev->read_parser, i + 1);
    K_event_timer_stop(dev->op_timer);
    if (line == "ERR") {
      dev->result_code = KD_RESULT_DEVICE_ERROR;
      K_hash_dict_insert(dev->result, "error", "device said no");
      return K_STATE_MACHINE_ERROR;
    }
    K_hash_dict_insert(dev->result, "reply", line.c_str());
    return K_STATE_MACHINE_DONE;
  }
  return K_STATE_MACHINE_WAIT;
}

// Builds the waiting machine and asks the device with "<what>?\n".
inline KD_result_t start_waiting(KD_dev_t* dev, const char* what) {
  K_state_machine_t* sm = K_state_machine_create(0, what, 0);
  K_state_machine_cleanup_t* cleanup = K_state_machine_cleanup_create(0, "fake cleanup", 0);
  K_state_machine_cleanup_insert_state(cleanup, 1, 0, "note reason", cleanup_state, nullptr, 0);
  K_state_machine_insert_state(sm, 1, 0, "await line", await_line, cleanup, 0);
  K_state_machine_cleanup_destroy(cleanup);
  dev->sm = sm;
  std::string ask = std::string(what) + "?\n";
  KD_messaging_add_message(dev, ask.data(), ask.size());
  if (g_fake.step_timeout_ms > 0) K_event_timer_start(dev->op_timer, g_fake.step_timeout_ms);
  return KD_RESULT_SUCCESS;
}

inline KD_result_t answer(KD_dev_t* dev) {
  if (g_fake.slot_answer != KD_RESULT_SUCCESS) return g_fake.slot_answer;
  K_hash_dict_insert(dev->result, "answered", "yes");
  return KD_RESULT_SUCCESS;
}

inline int create(KD_dev_t* dev) {
  KD_driver_slots_t& s = dev->slots;
  s.caps = [](KD_dev_t*) -> uint32_t { return 0x45E107; };
  if (g_fake.has_open) {
    s.open = [](KD_dev_t* dev) -> KD_result_t {
      if (g_fake.open_answer != KD_RESULT_SUCCESS) {
        K_hash_dict_insert(dev->result, "error", "driver refused");
        return g_fake.open_answer;
      }
      if (g_fake.open_waits) return start_waiting(dev, "open");
      return KD_RESULT_SUCCESS;
    };
  }
  s.close = [](KD_dev_t* dev) -> KD_result_t {
    if (!g_fake.close_machine) return KD_RESULT_FUNCNOTSUPPORTED;
    return start_waiting(dev, "close");
  };
  s.destroy = [](KD_dev_t*) { ++g_fake.destroyed; };
  s.op_done = [](KD_dev_t*, int) { ++g_fake.op_done; };
  s.signature = [](KD_dev_t* dev) { return start_waiting(dev, "signature"); };
  s.keyed = [](KD_dev_t* dev, KD_trantype_t, uint64_t, KD_keyedverify_t) {
    return start_waiting(dev, "keyed");
  };
  s.payment_start = [](KD_dev_t* dev, KD_trantype_t, uint64_t, bool quick_remove,
                       KD_interface_t, int64_t) {
    g_fake.quick_remove = quick_remove;
    return start_waiting(dev, "payment");
  };
  s.payment_begin = [](KD_dev_t* dev, KD_trantype_t, uint64_t, KD_interface_t) {
    return answer(dev);
  };
  s.payment_complete = [](KD_dev_t* dev, const char* icc, bool no_host) {
    g_fake.icc = icc;
    g_fake.no_host = no_host;
    return answer(dev);
  };
  s.pin = [](KD_dev_t* dev, const char*, KD_pin_type_t) { return answer(dev); };
  s.info = [](KD_dev_t* dev) {
    K_hash_dict_insert(dev->result, "serialnum", "SN-1");
    return answer(dev);
  };
  s.cardclass = [](KD_dev_t* dev, KD_cardclass_t) { return answer(dev); };
  s.confirm = [](KD_dev_t* dev, const char* message, const char*, KD_trantype_t, uint64_t) {
    g_fake.display = message;
    return answer(dev);
  };
  s.display_string = [](KD_dev_t* dev, const char* text) {
    g_fake.display = text;
    return answer(dev);
  };
  s.select_amount = [](KD_dev_t* dev, KD_amount_type_t, KD_trantype_t, uint64_t,
                       const K_u64_list_t* amounts, bool allow_other) {
    g_fake.amounts.clear();
    for (size_t i = 0; i < K_u64_list_count(amounts); ++i) {
      uint64_t v = 0;
      K_u64_list_get_nth(amounts, i, &v);
      g_fake.amounts.push_back(v);
    }
    g_fake.allow_other = allow_other;
    return answer(dev);
  };
  s.select_list = [](KD_dev_t* dev, const char* title, const K_str_list_t* items) {
    g_fake.title = title;
    g_fake.items.clear();
    for (size_t i = 0; i < K_str_list_count(items); ++i) {
      g_fake.items.push_back(K_str_list_get_nth(items, i));
    }
    return answer(dev);
  };
  s.upload_file = [](KD_dev_t* dev, const uint8_t*, size_t len, const char*) {
    g_fake.upload_len = len;
    return answer(dev);
  };
  s.ms_key_load = [](KD_dev_t* dev, const char*, const char*, const char*) {
    return answer(dev);
  };
  s.mac_generate = [](KD_dev_t* dev, const char*, const char*, bool) { return answer(dev); };
  s.set_lang = [](KD_dev_t* dev) { return answer(dev); };
  s.update_pole = [](KD_dev_t*, const char*) -> KD_result_t {
    ++g_fake.pole_calls;
    return KD_RESULT_SUCCESS;
  };
  return 1;
}

}  // namespace fake

// A virtual-clock loop with the library on it and the fake driver for kType.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = FakeDriver();
    el_ = K_event_loop_create_virtual(1);
    ASSERT_NE(el_, nullptr);
    KD_init(el_, "Halvani test 1.0");
    KD_TEST_set_driver_create(kType, fake::create);
    KD_TEST_set_connection_factory(&DeviceTest::make_connection, this);
  }

  void TearDown() override {
    for (KD_dev_t* dev : devices_) KD_destroy(dev, nullptr, nullptr);
    devices_.clear();
    idle();
    endpoints_.clear();
    idle();
    KD_TEST_set_connection_factory(nullptr, nullptr);
    KD_TEST_set_driver_create(kType, nullptr);
    KD_deinit();
    K_event_loop_destroy(el_);
  }

  // The device's record goes with the fixture unless the test destroys it (then forget()).
  KD_dev_t* create(KD_conn_type_t conn = kConn, KD_dev_type_t type = kType,
                   const KD_load_t* load = nullptr) {
    KD_dev_t* dev = KD_create(conn, type, "", load, 0);
    if (dev != nullptr) devices_.push_back(dev);
    return dev;
  }
  void forget(KD_dev_t* dev) { std::erase(devices_, dev); }

  // A device of kType opened against a fresh endpoint.
  KD_dev_t* open_device(const KD_load_t* load = nullptr) {
    KD_dev_t* dev = create(kConn, kType, load);
    if (dev == nullptr) return nullptr;
    Outcome opened;
    char err[128] = "";
    if (KD_open(dev, record, &opened, err, sizeof err) != KD_RESULT_SUCCESS) return nullptr;
    idle();
    if (opened.calls != 1 || opened.result != KD_RESULT_SUCCESS) return nullptr;
    return dev;
  }

  void idle() { K_event_loop_run_until_idle(el_); }
  void advance(int64_t ms) { K_event_loop_advance_ms(el_, ms); }
  devsim::MemoryEndpoint& ep() { return *endpoints_.back(); }
  // What the device was sent so far, as text.
  std::string sent() {
    std::vector<uint8_t> b = ep().received_bytes();
    return std::string(b.begin(), b.end());
  }
  void reply(const std::string& line) {
    ep().send(line);
    idle();
  }

  bool refuse_connections_ = false;
  K_event_loop_t* el_ = nullptr;
  std::vector<KD_dev_t*> devices_;
  std::vector<std::unique_ptr<devsim::MemoryEndpoint>> endpoints_;

 private:
  static K_io_t* make_connection(KD_dev_t*, void* arg, char* errbuf, size_t errlen) {
    auto* self = static_cast<DeviceTest*>(arg);
    if (self->refuse_connections_) {
      snprintf(errbuf, errlen, "Failed to connect via USB HID: no device");
      return nullptr;
    }
    std::unique_ptr<devsim::MemoryEndpoint> ep;
    if (!devsim::MemoryEndpoint::create(self->el_, nullptr, &ep).ok()) return nullptr;
    K_io_t* io = ep->take_device_side();
    self->endpoints_.push_back(std::move(ep));
    return io;
  }
};

}  // namespace kd_test
