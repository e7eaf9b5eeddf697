// Helpers reached from several threads: device status updates under the device-result lock,
// window callbacks against the core resetting the window, and reads of an encrypted dictionary.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/crypto/enc_dict.h"
#include "core/txn/gui.h"
#include "core/txn/status.h"
#include "core/txn/txn.h"

namespace {

// Two threads at a time work on shared state: an encrypted dictionary being read, a transaction's
// device status, and the window callbacks. Failures inside worker threads are counted in atomics
// and checked after the joins. Each shared object is destroyed only once the thread using it has
// been joined. The plain request built here is what the transactions are created from.
h::Dict request() {
  h::Dict d(K_hash_dict_create_request());
  K_hash_dict_insert(d.get(), "h_action", "txnrequest");
  return d;
}

// Reads are const calls: two threads may read one encrypted dictionary at once.
TEST(ConcurrentHelpers, TwoThreadsReadOneEncryptedDictionaryAtOnce) {
  h_enc_dict_t* d = h_enc_dict_create();
  h_enc_dict_insert(d, "pan", "4111111111111111");
  h_enc_dict_insert(d, "cvv", "123");
  std::atomic<int> wrong{0};
  auto reader = [&](const char* key, const char* want) {
    for (int i = 0; i < 2000; ++i) {
      // Each call hands back a separate clear copy that the caller frees, so the two readers share
      // nothing but the dictionary itself.
      char* v = h_enc_dict_get_direct(d, key);
      if (v == nullptr || std::string(v) != want) ++wrong;
      std::free(v);
    }
  };
  std::thread a(reader, "pan", "4111111111111111");
  std::thread b(reader, "cvv", "123");
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
  h_enc_dict_destroy(d);
}

TEST(ConcurrentHelpers, StatusUpdatesFromTheDeviceThreadAreSeenUnderTheLock) {
  h::Dict req = request();
  h_txn_t* t = h_txn_create(nullptr, req.get(), nullptr);
  std::thread device([t] {
    for (int i = 0; i < 200; ++i) {
      h_status_update_external_select(t, "{}");
      // PIN is the last status of every pass, so dev_status must hold it once the device thread is
      // joined.
      h_status_update(t, H_STATUS_PIN, nullptr);
    }
  });
  // Polls under the same lock the updates take, until all 200 external-select updates have been
  // counted. A lost increment would leave this loop spinning.
  uint64_t seen = 0;
  while (seen < 200) {
    std::scoped_lock lock(t->dev_res_lock);
    seen = t->ext_select_rec;
  }
  device.join();
  EXPECT_EQ(t->dev_status, H_STATUS_PIN);
  h_txn_destroy(t);
}

std::atomic<int> done_calls{0};

TEST(ConcurrentHelpers, WindowCallbacksRaceTheCoreWithoutLosingReferences) {
  static h::gui::Window quiet;  // the defaults: calls do nothing
  h_gui_set_window(&quiet);
  ASSERT_TRUE(h_gui_init(nullptr, nullptr, 0, nullptr, 0));
  h::Dict req = request();
  std::atomic<bool> stop{false};
  std::thread window([&] {
    while (!stop) {
      h_gui_entry_done();
      h_gui_entry_canceled(H_GUI_CANCEL_USER);
    }
  });
  for (int i = 0; i < 300; ++i) {
    h_txn_t* t = h_txn_create(nullptr, req.get(), nullptr);
    h_gui_show_swipe([](void*) { done_calls++; }, t);
    h_gui_set_cancel_cb([](h_gui_cancel_reason_t, void*) {}, t);
    h_txn_destroy(t);
    if (i % 3 == 0) h_gui_reset();
    if (i % 5 == 0) h_gui_set_cancel_cb(nullptr, nullptr);
  }
  stop = true;
  window.join();
  h_gui_destroy();
  h_gui_set_window(nullptr);
  // Only an upper bound holds: a reset or a destroyed transaction can drop a callback, but 300
  // shows may never yield more than 300 calls.
  EXPECT_LE(done_calls.load(), 300);
}

}  // namespace
