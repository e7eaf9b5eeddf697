// Device logging from several threads while another thread changes the device's outputs.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/log/device_log.h"
#include "kdevices/kd_log.h"

namespace {

namespace dl = kd::devlog;

TEST(DeviceLogThreads, OutputsChangeWhileThreadsLog) {
  KD_init_logging();
  KD_log_t* rec = KD_log_create();
  ASSERT_NE(rec, nullptr);
  const void* dev = reinterpret_cast<const void*>(0xD0D0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the thread runs. The rest is
    // captured by reference and outlives the threads, which are joined below.
    writers.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        dl::log(rec, dev, KD_LOGLEVEL_INFO, "writer %d line %d", t, i);
        dl::log_hexdump(rec, dev, KD_LOGLEVEL_IO, "abc", 3);
      }
    });
  }
  // The different periods mix the changes: round 3 only takes the buffer, round 5 only cancels all
  // outputs, round 15 does both. The taken text belongs to the caller, and free accepts a null.
  for (int round = 0; round < 200; ++round) {
    dl::enable_buffer(rec, dev, KD_LOGLEVEL_INFO | KD_LOGLEVEL_IO, 0, 50);
    dl::enable_console(rec, dev, KD_LOGLEVEL_DEBUG);  // takes no line of the writers
    if (round % 3 == 0) std::free(dl::take_buffer(rec));
    if (round % 5 == 0) dl::cancel_all(rec);
    dl::cancel_console(rec);
  }
  stop.store(true);
  for (auto& w : writers) w.join();

  // With the writers joined, no other thread can fill or empty the buffer, so this line must be
  // found. It shows that the record still works after all the changes.
  dl::enable_buffer(rec, dev, KD_LOGLEVEL_INFO, 0, 10);
  dl::log(rec, dev, KD_LOGLEVEL_INFO, "after the threads");
  char* text = dl::take_buffer(rec);
  ASSERT_NE(text, nullptr);
  EXPECT_NE(std::string(text).find("after the threads"), std::string::npos);
  std::free(text);
  KD_log_destroy(rec);
}

}  // namespace
