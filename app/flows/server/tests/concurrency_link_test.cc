// The payment server's port: a modifyconfig on one thread changes it while the upload's
// connection, under its own mutex, is set up on another.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "flows/server/kelvara_internal.h"
#include "flows/standin/upload.h"
#include "flows/tests/flows_testing.h"

namespace h::flowtest {
namespace {

class ConcurrentLink : public FlowTest {};

TEST_F(ConcurrentLink, TheUploadConnectionReadsThePortWhileAModifyconfigChangesIt) {
  start_sim();
  open_link();
  const uint16_t first = server_->port();
  const uint16_t second = static_cast<uint16_t>(first == 65535 ? first - 1 : first + 1);
  std::atomic<bool> changing{true};
  std::thread modifier([&] {
    for (int i = 0; i < 20; ++i) {
      h::Dict change(make_request("payment_server/port=" +
                                  std::to_string(i % 2 ? first : second)));
      int write_failed = 0;
      char err[256] = "";
      EXPECT_TRUE(h_settings_save_dict(change.get(), &write_failed, err, sizeof err)) << err;
    }
    changing = false;
  });
  h::kelvara::Link& l = h::kelvara::link();
  int made = 0;
  while (changing || made == 0) {
    std::lock_guard lk(l.stored_conn_mutex);
    char err[512] = "";
    LK_conn_t* conn = comm_kelvara_setup_conn(h::upload::trans_callback, true, err, sizeof err);
    ASSERT_NE(conn, nullptr) << err;
    LK_conn_destroy(conn);
    ++made;
  }
  modifier.join();
  // The last change, to the simulator's own port, is the one kept.
  EXPECT_EQ(l.port.load(), first);
}

}  // namespace
}  // namespace h::flowtest
