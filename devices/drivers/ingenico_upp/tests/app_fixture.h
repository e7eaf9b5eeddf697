#pragma once
// Both Ingenico applications as one test parameter, for the behaviours the one core must show
// for each: the device type and connection, the simulator's application, model and version, and
// a fixture that opens the device on that terminal.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "drivers/ingenico_rba/tests/terminal_fixture.h"
#include "kdevices/kd_load.h"

namespace upp_test {

struct IngenicoApp {
  const char* name;
  KD_dev_type_t type;
  KD_conn_type_t conn;
  const char* app;
  const char* model;
  const char* version;
};

constexpr IngenicoApp kRbaApp = {"rba", KD_DEV_TYPE_INGENICO_RBA, KD_CONN_HID, "rba", "iSC250",
                                 "2305"};
constexpr IngenicoApp kUppApp = {"upp",    KD_DEV_TYPE_INGENICO_UPP, KD_CONN_IP, "upp", "L5000",
                                 "7.80.10"};

inline void PrintTo(const IngenicoApp& app, std::ostream* os) { *os << app.name; }

inline std::string app_name(const ::testing::TestParamInfo<IngenicoApp>& info) {
  return info.param.name;
}

class IngenicoAppTerminal : public rba_test::RbaTerminal,
                            public ::testing::WithParamInterface<IngenicoApp> {
 protected:
  void SetUp() override {
    RbaTerminal::SetUp();
    type_ = GetParam().type;
    conn_ = GetParam().conn;
  }
  bool upp() const { return GetParam().type == KD_DEV_TYPE_INGENICO_UPP; }
  // The expectation of the parameter's application.
  template <class T>
  T pick(const T& rba, const T& upp_value) const {
    return upp() ? upp_value : rba;
  }
  // The parameter's terminal (EMV kernel 90100).
  rbasim::Facts facts() const {
    rbasim::Facts f;
    f.app = GetParam().app;
    f.model = GetParam().model;
    f.version = GetParam().version;
    f.kernel = "90100";
    return f;
  }
  // A new device made with `load` (the caller keeps it) for the next open.
  void create_with(const KD_load_t* load) {
    if (KD_dev_t* d = release()) KD_destroy(d, nullptr, nullptr);
    clock.run_until_idle();
    create(type_, conn_, load, conn_ == KD_CONN_HID ? "" : "127.0.0.1:12000");
    made_ = true;
  }
  // Opens the device (a new one unless create_with made it) on a terminal with `f`; sent()
  // then answers what the terminal took after the open.
  void open_on(const rbasim::Facts& f, const char* scenario = "") {
    if (dev() != nullptr && !made_) {
      KD_destroy(release(), nullptr, nullptr);
      clock.run_until_idle();
    }
    made_ = false;
    attach(f, scenario);
    ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
    from_ = frame_count();
  }
  std::vector<std::string> sent() { return payloads(from_); }

  size_t from_ = 0;

 private:
  bool made_ = false;  // create_with made the device that has not opened yet
};

}  // namespace upp_test
