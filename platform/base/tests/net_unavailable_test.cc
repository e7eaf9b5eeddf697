// Transports without support on this platform fail at once with a text that says so.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kbase/event.h"
#include "kbase/io.h"

namespace {

// The null device name in the third case must give the same answer as a real one: the text about
// support, not a complaint about the argument.
TEST(Unavailable, BluetoothBleAndMfiFailWithAClearText) {
  struct {
    const char* what;
    std::function<K_io_t*(char*, size_t)> open;
  } cases[] = {
      {"Bluetooth",
       [](char* e, size_t n) { return K_io_bluetooth_open("00:11:22:33:44:55", nullptr, e, n); }},
      {"Bluetooth LE",
       [](char* e, size_t n) { return K_io_ble_open("dev-1", "FFA0", 20000, e, n); }},
      {"Bluetooth LE",
       [](char* e, size_t n) { return K_io_ble_open(nullptr, "FFA0", 20000, e, n); }},
      {"MFi", [](char* e, size_t n) { return K_io_mfi_open("com.example.proto", "SN1", e, n); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh, empty buffer for each case, so a text left by the case before cannot satisfy the
    // checks.
    char err[128] = "";
    EXPECT_EQ(c.open(err, sizeof err), nullptr);
    EXPECT_NE(std::string(err).find(c.what), std::string::npos) << err;
    EXPECT_NE(std::string(err).find("not supported on this platform"), std::string::npos) << err;
  }
}

TEST(Unavailable, ABleScanDoesNotStartAndNeverCallsBack) {
  K_event_loop_t* el = K_event_loop_create_virtual(1);
  int calls = 0;
  char err[128] = "";
  // The lambda captures nothing, so the count has to travel through arg.
  EXPECT_FALSE(K_io_ble_scan(
      el, [](K_event_loop_t*, int, K_io_t*, void* arg) { ++*static_cast<int*>(arg); }, &calls,
      30000, err, sizeof err));
  EXPECT_NE(std::string(err).find("not supported on this platform"), std::string::npos) << err;
  // Moves the loop to twice the 30000 given to the scan, so a callback left armed for that time
  // would be counted.
  K_event_loop_advance_ms(el, 60000);
  EXPECT_EQ(calls, 0);
  K_event_loop_destroy(el);
}

}  // namespace
