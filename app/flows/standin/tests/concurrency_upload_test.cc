// Standin sales stored from another thread while an upload runs on the loop, its replies coming
// in on the link's lane and its database steps on the SQL pool: every sale reaches the server
// once, in this run or the next, and none is left stored.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "upload_testing.h"

namespace h::flowtest {
namespace {

class ConcurrentUpload : public UploadTest {};

TEST_F(ConcurrentUpload, SalesStoredDuringAnUploadAreEachSentOnceAndNoneIsLeft) {
  open();
  constexpr int kBefore = 30, kDuring = 30;
  for (int i = 0; i < kBefore; ++i) sale("before-" + std::to_string(i));

  const uint64_t running = h_txn_running_cnt();
  std::atomic<bool> stored{false};
  sm_store_tran_upload_starter(el_, K_EVENT_OTHER, nullptr, el_);
  std::thread storer([&] {
    for (int i = 0; i < kDuring; ++i) sale("during-" + std::to_string(i));
    stored = true;
  });
  run_until([&] { return stored && h_txn_running_cnt() == running; },
            "the stores and the upload to end");
  storer.join();
  // What the first run did not see waits for the next.
  upload();

  for (const char* prefix : {"before-", "during-"}) {
    for (int i = 0; i < (std::string(prefix) == "before-" ? kBefore : kDuring); ++i) {
      const std::string ordernum = prefix + std::to_string(i);
      EXPECT_EQ(sent(ordernum).size(), 1u) << ordernum;
    }
  }
  EXPECT_EQ(db().value("SELECT COUNT(*) FROM stored_trans_meta"), "0");
  EXPECT_EQ(db().value("SELECT COUNT(*) FROM stored_response_meta"),
            std::to_string(kBefore + kDuring));
}

}  // namespace
}  // namespace h::flowtest
