// The deny list and the key stores called from many threads at once, as the event-loop lanes,
// the device server and the SQL pool's clean-up call them.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/client/connection.h"
#include "core/config/settings.h"
#include "core/denylist/denylist.h"
#include "core/keys/mac_keystore.h"
#include "core/keys/pwd_keystore.h"
#include "core/log/logging.h"
#include "core/sysinfo/records.h"
#include "core/tests/settings_testing.h"
#include "kbase/event.h"
#include "kbase/io.h"

namespace h::testing {
namespace {

// Eight threads hammer the deny list, the two key stores and the connection-failure records,
// mixing writes with the reports, reaping and listing that walk the same data. The deny-list tests
// write a settings file and initialise settings before the deny list, then tear down in reverse.
// After the joins, exact totals are compared, so one lost or doubled update fails a test.
constexpr int kThreads = 8;

// Takes ownership of the report and frees it. Rows are counted by their newlines, so a header and
// one entry give 2 - 1 = 1, and a null report gives -1.
int rows_of(char* csv) {
  int lines = 0;
  for (const char* p = csv; p && *p; ++p) lines += *p == '\n';
  free(csv);
  return lines - 1;  // the header
}

// Every event beyond the limit bans (again), whichever thread records it, so the history holds
// exactly as many bans as events past the 40th.
TEST(ConcurrentDenyList, BansCountTheSameWhateverTheInterleaving) {
  TempDir dir;
  write_file(dir.file("halvani.ini"),
             "[payment_server]\nhost=h\nport=1\n[logging]\nsystem=console\nlevel=CRIT\n"
             "[deny_list]\nallowlist=\n");
  ASSERT_TRUE(h_settings_init(dir.file("halvani.ini").c_str()));
  h_bl_init();
  constexpr int kPerThread = 25;
  std::atomic<int> bans{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &bans] {
      const std::string own = "198.51.100." + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        if (h::bl::record_event("203.0.113.1", nullptr, H_LOGID_CONN, H_BL_EVENT_CONNECT, 0,
                                false))
          ++bans;
        h::bl::record_event(own.c_str(), nullptr, H_LOGID_CONN, H_BL_EVENT_ACTION,
                            H_ACTION_PING, true);
        h::bl::is_blacklisted(own.c_str(), nullptr, H_LOGID_CONN);
        if (i % 5 == 0) {
          h_bl_reap();
          free(h_bl_banned_report());
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // 8 threads with 25 events each make 200 on the shared address, and the first 40 pass, which
  // leaves 160 bans.
  EXPECT_EQ(bans.load(), kThreads * kPerThread - 40);
  EXPECT_EQ(rows_of(h_bl_banned_history_report()), kThreads * kPerThread - 40);
  // The history keeps every ban, while the current report shows the one address once, however
  // often it was banned again.
  EXPECT_EQ(rows_of(h_bl_banned_report()), 1);
  h_bl_deinit();
  h_settings_destroy();
}

void ignore_events(K_event_loop_t*, int, K_io_t*, void*) {}

// The lanes' requests for one address, half through connections (whose entry each thread
// keeps), half by address, while reports and reaping run: every count is exact, so the ban
// comes at the same request whatever the interleaving and every later one bans again.
TEST(ConcurrentDenyList, RequestsOfOneAddressFromManyLanesCountExactly) {
  TempDir dir;
  // The two limits differ on purpose: 20 for one action and 40 for requests in total, so the same
  // traffic crosses them at different points.
  write_file(dir.file("halvani.ini"),
             "[payment_server]\nhost=h\nport=1\n[logging]\nsystem=console\nlevel=CRIT\n"
             "[deny_list]\nallowlist=\nmax_requests=40\nmax_action=20\n");
  ASSERT_TRUE(h_settings_init(dir.file("halvani.ini").c_str()));
  h_bl_init();
  // In-memory connections have no address: all of them are the peer "".
  K_event_loop_t* el = K_event_loop_create_virtual(1);
  ASSERT_NE(el, nullptr);
  std::vector<K_io_t*> ios;
  std::vector<std::shared_ptr<h::comm::Connection>> conns;
  for (int t = 0; t < kThreads; ++t) {
    K_io_t *a = nullptr, *b = nullptr;
    char err[160] = "";
    ASSERT_EQ(K_io_memory_pair(nullptr, &a, &b, err, sizeof err), K_IO_OK) << err;
    ASSERT_EQ(K_io_add_to_loop(a, el, ignore_events, nullptr), K_IO_OK);
    ASSERT_EQ(K_io_add_to_loop(b, el, ignore_events, nullptr), K_IO_OK);
    ios.push_back(a);
    ios.push_back(b);
  }
  K_event_loop_run_until_idle(el);
  for (K_io_t* io : ios) conns.push_back(h::comm::Connection::create(io, 0, true));

  constexpr int kPerThread = 50;
  std::atomic<int> bans{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &bans, &conns] {
      for (int i = 0; i < kPerThread; ++i) {
        // Every thread alternates between two connections of its own: thread 3 uses indexes 6 and
        // 7. No deny_entry is therefore touched by two threads, while the entry behind the address
        // is shared by all.
        h::comm::Connection& conn = *conns[size_t(2 * t + i % 2)];
        h::bl::Client client{conn.peer(), &conn.deny_entry, conn.id, conn.log_addr()};
        // Odd threads go through the connection and its kept entry, even threads look the address
        // up by its text. Both must add to the same counters.
        const bool banned =
            t % 2 ? h_bl_record_request(client, H_LOGID_CONN, H_ACTION_TXNREQUEST, true, false)
                  : h::bl::record_request("", nullptr, H_LOGID_CONN, H_ACTION_TXNREQUEST, true,
                                          false);
        if (banned) ++bans;
        if (i % 10 == 0) {
          h_bl_reap();
          free(h_bl_banned_report());
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  constexpr int kAll = kThreads * kPerThread;
  EXPECT_EQ(bans.load(), kAll - 20);
  // Of 400 requests, 380 come after the action limit and 360 after the total limit. A request past
  // both returns true once but adds two history rows, so the history holds 740 rows against 380
  // counted bans.
  EXPECT_EQ(rows_of(h_bl_banned_history_report()), (kAll - 20) + (kAll - 40));
  EXPECT_EQ(rows_of(h_bl_banned_report()), 1);
  // The peer of the in-memory connections and the literal empty address must resolve to a single
  // entry.
  EXPECT_EQ(h::bl::TEST_entry_count(), 1u);
  h_bl_deinit();
  // The connections are released before the ios they were created on, and the loop runs until idle
  // once more before it is destroyed.
  conns.clear();
  for (K_io_t* io : ios) K_io_destroy(io);
  K_event_loop_run_until_idle(el);
  K_event_loop_destroy(el);
  h_settings_destroy();
}

TEST(ConcurrentKeyStores, SetsGetsListsAndRemovalsInterleave) {
  ms_keystore_init();
  pwd_keystore_init();
  h_records_init();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Eight threads share three serials: threads 0, 3 and 6 all use S0, so sets, reverts and
      // removals collide on one entry.
      const std::string serial = "S" + std::to_string(t % 3);
      for (int i = 0; i < 200; ++i) {
        const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
        ms_keystore_set(serial.c_str(), key.c_str(), key.c_str());
        char *tpk = nullptr, *tak = nullptr;
        ms_keystore_get_keys(serial.c_str(), &tpk, &tak);
        // A thread with the same serial may remove the entry between the set and this get, and a
        // key is still expected.
        EXPECT_NE(tpk, nullptr);
        free(tpk);
        free(tak);
        if (i % 7 == 0) ms_keystore_revert_keys(serial.c_str(), nullptr, nullptr);
        if (i % 11 == 0) K_str_list_destroy(ms_keystore_list());
        if (i % 13 == 0) ms_keystore_remove(serial.c_str());
        // Password ids run from 1 to 8, one for each thread, and nothing removes them, so eight
        // remain at the end.
        pwd_keystore_set(uint32_t(t + 1), key.c_str());
        free(pwd_keystore_get_pwd(uint32_t(t + 1)));
        if (i % 17 == 0) K_u64_list_destroy(pwd_keystore_list());
        h_add_conn_fail("10.0.0.1", uint32_t(i), "x", t % 2 == 0);
        if (i % 19 == 0) free(h_sysinfo_connection_fails());
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(pwd_keystore_num_stored(), size_t(kThreads));
  // All 1600 failures must be listed, although they share one address and the report is also built
  // while they are being added.
  EXPECT_EQ(rows_of(h_sysinfo_connection_fails()), kThreads * 200);
  h_records_deinit();
  pwd_keystore_deinit();
  ms_keystore_deinit();
}

}  // namespace
}  // namespace h::testing
