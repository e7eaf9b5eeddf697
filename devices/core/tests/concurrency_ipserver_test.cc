// The IP device server's calls from other threads while its loop accepts, identifies, beats and
// drops terminals: the registry's lock keeps every record consistent (ThreadSanitizer runs this).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ipserver_testing.h"

namespace kd_test {
namespace {

using IpServerThreads = IpServerTest;

TEST_F(IpServerThreads, QueriesFromAnotherThreadDuringTheServersWork) {
  std::atomic<bool> stop{false};
  std::atomic<size_t> max_seen{0};
  std::thread reader([&] {
    while (!stop) {
      const size_t n = KD_ipserver_client_count();
      if (n > max_seen) max_seen = n;
      KD_enumerate_ipclient_t* s = KD_enumerate_ipclient_create();
      for (size_t i = 0; i < KD_enumerate_ipclient_len(s); ++i) {
        EXPECT_NE(KD_enumerate_ipclient_serialnum(s, i), nullptr);
      }
      KD_enumerate_ipclient_destroy(s);
      EXPECT_EQ(KD_ipserver_get_io(kIpType, "NOBODY"), nullptr);
      KD_ipserver_set_heartbeat_slots(2);
    }
  });
  for (int round = 0; round < 20; ++round) {
    SimTerminal& a = connect("A" + std::to_string(round));
    SimTerminal& b = connect("B" + std::to_string(round));
    advance(kd::ipserver::kHeartbeatMs);
    a.hang_up();
    b.hang_up();
    idle();
  }
  stop = true;
  reader.join();
  EXPECT_EQ(KD_ipserver_client_count(), 0u);
  EXPECT_LE(max_seen.load(), 2u);
}

}  // namespace
}  // namespace kd_test
