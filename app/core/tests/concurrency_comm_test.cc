// Client connections across threads: replies written from other threads while the loop runs,
// in-process requests whose caller waits on its own thread, and replies racing the client's
// disconnection.

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "core/results/results.h"
#include "core/txn/txn.h"
#include "listener_testing.h"

namespace h::testing {
namespace {

// The registry's one call the listener needs: the links released.
class CommServices final : public h::txn::Services {
 public:
  void comm_destroy(comm_state_t* comm) override { comm_state_release(comm); }
};
CommServices comm_services;

class CommThreads : public ListenerTest {
 protected:
  void SetUp() override {
    ListenerTest::SetUp();
    ASSERT_TRUE(start(cert_lines())) << error_;
  }

  // Runs `fn` on a thread of its own while this thread turns the loop, until it returns.
  void run_beside_loop(const std::function<void()>& fn) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      fn();
      done = true;
    });
    EXPECT_TRUE(pump_until([&done] { return done.load(); }));
    t.join();
  }

  static DictPtr dict(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    DictPtr d(K_hash_dict_create_request());
    for (auto& [k, v] : pairs) K_hash_dict_insert(d.get(), k, v);
    return d;
  }
  static std::string value(const K_hash_dict_t* d, const char* key) {
    const char* v = d ? K_hash_dict_get(d, key) : nullptr;
    return v ? v : "<none>";
  }
};

TEST_F(CommThreads, RepliesFromOtherThreadsReachTheirOwnClients) {
  dispatch_.hold = true;
  constexpr int kClients = 4;
  for (int i = 0; i < kClients; ++i) {
    Client& c = connect();
    c.send(stx("c" + std::to_string(i), "h_action=txnrequest\r\n"));
  }
  ASSERT_TRUE(wait_dispatched(kClients));
  std::vector<std::thread> writers;
  for (size_t i = 0; i < kClients; ++i) {
    const std::string id = dispatch_.at(i).id;
    writers.emplace_back([this, i, id] {
      dispatch_.reply(i, {{"h_errorcode", "SUCCESS"}, {"for", id.c_str()}});
    });
  }
  EXPECT_TRUE(pump_until([this] {
    for (const Client& c : clients_) {
      if (c.got.find('\x03') == std::string::npos) return false;
    }
    return true;
  }));
  for (std::thread& t : writers) t.join();
  for (int i = 0; i < kClients; ++i) {
    const std::string id = "c" + std::to_string(i);
    EXPECT_EQ(clients_[static_cast<size_t>(i)].got,
              "\x02" + id + "\x1ch_errorcode=SUCCESS\r\nfor=" + id + "\r\n\x03");
  }
}

// Pipelined HTTP requests answered from several threads at once, in whatever order the threads
// run (some ending without a reply is left to the single-lane tests): the client still reads
// the replies in the order of its requests.
TEST_F(CommThreads, HttpRepliesFromManyThreadsGoOutInRequestOrder) {
  dispatch_.hold = true;
  constexpr size_t kRequests = 40;
  constexpr size_t kWriters = 4;
  std::string requests;
  for (size_t i = 0; i < kRequests; ++i) {
    requests += http("POST", "/",
                     "{\"PaymentTrans\":{\"r" + std::to_string(i) + "\":{\"h_action\":\"ping\"}}}");
  }
  Client& c = connect();
  c.send(requests);
  ASSERT_TRUE(wait_dispatched(kRequests));
  std::vector<std::thread> writers;
  for (size_t w = 0; w < kWriters; ++w) {
    // Writer w answers the requests w, w + kWriters, ... from the last one back.
    writers.emplace_back([this, w] {
      for (size_t i = kRequests - kWriters + w + 1; i-- > 0;) {
        if (i % kWriters == w) dispatch_.reply(i, {{"h_errorcode", "SUCCESS"}});
      }
    });
  }
  EXPECT_TRUE(pump_until([&c] { return c.got.find("\"r39\"") != std::string::npos; }));
  for (std::thread& t : writers) t.join();
  size_t at = 0;
  for (size_t i = 0; i < kRequests; ++i) {
    const size_t found = c.got.find("\"r" + std::to_string(i) + "\":{", at);
    ASSERT_NE(found, std::string::npos) << i;
    at = found;
  }
}

TEST_F(CommThreads, InProcessRequestWaitsForItsReply) {
  // Refused before any transaction exists.
  DictPtr reply;
  DictPtr modify = dict({{"h_action", "ModifyConfig"}});
  reply.reset(comm_func_run_txn_direct(modify.get()));
  EXPECT_EQ(value(reply.get(), "h_errorcode"), "INVALID_USE");
  EXPECT_EQ(value(reply.get(), "verbiage"),
            "modifyconfig cannot be used for this connectivity method");
  EXPECT_EQ(dispatch_.size(), 0u);

  // Answered at once, from inside the hand-off.
  DictPtr ping = dict({{"h_action", "ping"}});
  run_beside_loop([&] { reply.reset(comm_func_run_txn_direct(ping.get())); });
  EXPECT_EQ(value(reply.get(), "echo"), "ping");
  ASSERT_EQ(dispatch_.size(), 1u);
  EXPECT_EQ(dispatch_.at(0).kind, COMM_TYPE_FUNC);

  // Answered later, from the loop's thread.
  dispatch_.custom = [](K_event_loop_t* el, K_hash_dict_t* request, comm_state_t* comm) {
    K_hash_dict_destroy(request);
    return K_event_task_add(
        el,
        [](K_event_loop_t*, int, K_io_t*, void* arg) {
          auto* comm = static_cast<comm_state_t*>(arg);
          comm_write_io_csv(comm, "a,b\n");
          comm_func_signal_done(comm);
        },
        comm);
  };
  DictPtr list = dict({{"h_action", "hidlist"}});
  run_beside_loop([&] { reply.reset(comm_func_run_txn_direct(list.get())); });
  EXPECT_EQ(value(reply.get(), "h_errorcode"), "SUCCESS");
  EXPECT_EQ(value(reply.get(), "code"), "SUCCESS");
  EXPECT_EQ(value(reply.get(), "DataBlock"), "a,b\n");
}

TEST_F(CommThreads, InProcessModifyConfigReportsItsOutcome) {
  struct Case {
    const char* name;
    const char* errorcode;  // NULL: the request cannot be started
    bool ok;
  };
  const Case cases[] = {{"saved", "success", true},
                        {"refused", "INTERNAL_ERROR", false},
                        {"not started", nullptr, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    dispatch_.custom = [&k](K_event_loop_t*, K_hash_dict_t* request, comm_state_t* comm) {
      const char* action = K_hash_dict_get(request, "h_action");
      EXPECT_STREQ(action, "modifyconfig");
      EXPECT_STREQ(K_hash_dict_get(request, "halvani/idle_conn_timeout"), "9");
      K_hash_dict_destroy(request);
      if (!k.errorcode) return false;
      DictPtr d(K_hash_dict_create_request());
      K_hash_dict_insert(d.get(), "h_errorcode", k.errorcode);
      comm_write_io_kvs(comm, d.get(), false, 0);
      comm_func_signal_done(comm);
      return true;
    };
    DictPtr request = dict({{"h_action", "status"}, {"halvani/idle_conn_timeout", "9"}});
    bool ok = !k.ok;
    run_beside_loop([&] { ok = comm_func_modifyconfig(request.get()); });
    EXPECT_EQ(ok, k.ok);
  }
}

TEST_F(CommThreads, ReplyRacingTheClientsDisconnectionIsDroppedSafely) {
  h_txn_set_services(&comm_services);
  h_txn_init();
  h_txn_t* txn = nullptr;
  dispatch_.custom = [&txn](K_event_loop_t* el, K_hash_dict_t* request, comm_state_t* comm) {
    txn = h_txn_create(el, request, comm);
    K_hash_dict_destroy(request);
    return comm_associate_io_tran(txn);
  };
  Client& c = connect();
  c.send(stx("race", "h_action=txnrequest\r\n"));
  ASSERT_TRUE(pump_until([&txn] { return txn != nullptr; }));

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      std::lock_guard<std::mutex> lk(txn->lock);
      txn->result = H_ERRCODE_SUCCESS;
      h_txn_reply(txn);
      if (comm_conn_id(txn->comm) == 0) break;  // the client has gone: replies are dropped
    }
  });
  ASSERT_TRUE(wait_text(c, "\x03"));
  K_io_disconnect(c.io);
  EXPECT_TRUE(pump_until([] { return listen::TEST_connection_count() == 0; }));
  stop = true;
  writer.join();
  {
    std::lock_guard<std::mutex> lk(txn->lock);
    EXPECT_STREQ(txn->reversal_reason, "DELIVERYFAILURE");
    comm_disassociate_io_tran(txn);
  }
  h_txn_destroy(txn);
  h_txn_deinit();
  h_txn_set_services(nullptr);
}

// Transactions unlinking from other threads while their client goes: the ones still linked are
// canceled by the disconnection, none keeps its connection, and the entry goes with the client.
TEST_F(CommThreads, UnlinksRacingTheClientsDisconnectionLeaveEachTransactionOnce) {
  h_txn_set_services(&comm_services);
  h_txn_init();
  constexpr size_t kTxns = 8;
  std::vector<h_txn_t*> txns;
  dispatch_.custom = [&txns](K_event_loop_t* el, K_hash_dict_t* request, comm_state_t* comm) {
    h_txn_t* txn = h_txn_create(el, request, comm);
    K_hash_dict_destroy(request);
    txns.push_back(txn);
    return comm_associate_io_tran(txn);
  };
  Client& c = connect();
  for (size_t i = 0; i < kTxns; ++i)
    c.send(stx("u" + std::to_string(i), "h_action=txnrequest\r\n"));
  ASSERT_TRUE(pump_until([&txns] { return txns.size() == kTxns; }));

  // The odd ones unlink themselves, each on its own thread, while the client goes.
  std::atomic<bool> go{false};
  std::vector<std::thread> unlinkers;
  for (size_t i = 1; i < kTxns; i += 2) {
    unlinkers.emplace_back([&go, txn = txns[i]] {
      while (!go) std::this_thread::yield();
      std::lock_guard<std::mutex> lk(txn->lock);
      comm_disassociate_io_tran(txn);
    });
  }
  go = true;
  K_io_disconnect(c.io);
  EXPECT_TRUE(pump_until([] { return listen::TEST_connection_count() == 0; }));
  for (std::thread& t : unlinkers) t.join();

  for (size_t i = 0; i < kTxns; ++i) {
    SCOPED_TRACE(i);
    h_txn_t* txn = txns[i];
    {
      std::lock_guard<std::mutex> lk(txn->lock);
      EXPECT_EQ(comm_conn_id(txn->comm), 0u);
      const bool canceled = txn->reversal_reason != nullptr;
      if (canceled) {
        EXPECT_STREQ(txn->reversal_reason, "DELIVERYFAILURE");
      }
      if (i % 2 == 0) {
        EXPECT_TRUE(canceled);  // never unlinked: the disconnection reached it
      }
    }
    h_txn_destroy(txn);
  }
  EXPECT_EQ(comm::TEST_records(), 0u) << "the record goes with the last state";
  h_txn_deinit();
  h_txn_set_services(nullptr);
}

// The STX frames of `bytes` by identifier; false when a byte lies outside a whole frame.
bool frames_of(const std::string& bytes, std::vector<std::string>* ids) {
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes[at] != '\x02') return false;
    const size_t fs = bytes.find('\x1c', at);
    const size_t etx = bytes.find('\x03', at);
    if (fs == std::string::npos || etx == std::string::npos || fs > etx) return false;
    ids->push_back(bytes.substr(at + 1, fs - at - 1));
    at = etx + 1;
  }
  return true;
}

// Replies written on the lanes of a worker pool while the client goes, round after round: each
// reply reaches the client whole and at most once (those written before the close exactly
// once), the later ones are dropped, and the connection's record is freed once, with the last
// state that held it.
TEST_F(CommThreads, RepliesFromWorkerLanesRacingTheDisconnectionAreWrittenOrDroppedOnce) {
  h_txn_set_services(&comm_services);
  h_txn_init();
  K_event_loop_t* workers = K_event_loop_create(4);
  ASSERT_NE(workers, nullptr);
  std::thread pool([workers] { K_event_loop_run(workers); });

  std::vector<h_txn_t*> txns;
  std::weak_ptr<h::comm::Connection> record;
  dispatch_.custom = [&](K_event_loop_t* el, K_hash_dict_t* request, comm_state_t* comm) {
    h_txn_t* txn = h_txn_create(el, request, comm);
    K_hash_dict_destroy(request);
    txns.push_back(txn);
    record = comm->conn;
    return comm_associate_io_tran(txn);
  };
  struct Job {
    h_txn_t* txn;
    std::atomic<size_t>* done;
  };
  auto write_on_worker = [](K_event_loop_t*, int, K_io_t*, void* arg) {
    auto* job = static_cast<Job*>(arg);
    {
      std::lock_guard<std::mutex> lk(job->txn->lock);
      job->txn->result = H_ERRCODE_SUCCESS;
      h_txn_reply(job->txn);
    }
    job->done->fetch_add(1);
  };

  constexpr int kRounds = 20;
  constexpr size_t kTxns = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    txns.clear();
    Client& c = connect();
    for (size_t i = 0; i < kTxns; ++i)
      c.send(stx(std::to_string(round) + "-" + std::to_string(i), "h_action=txnrequest\r\n"));
    ASSERT_TRUE(pump_until([&txns] { return txns.size() == kTxns; }));

    std::atomic<size_t> done{0};
    std::vector<Job> jobs;
    for (h_txn_t* txn : txns) jobs.push_back({txn, &done});
    // The first half is written while the client is there, the second half races its going.
    for (size_t i = 0; i < kTxns / 2; ++i)
      ASSERT_TRUE(K_event_task_add(workers, write_on_worker, &jobs[i]));
    ASSERT_TRUE(pump_until([&] {
      return done == kTxns / 2 &&
             size_t(std::count(c.got.begin(), c.got.end(), '\x03')) == kTxns / 2;
    }));
    for (size_t i = kTxns / 2; i < kTxns; ++i)
      ASSERT_TRUE(K_event_task_add(workers, write_on_worker, &jobs[i]));
    K_io_disconnect(c.io);
    ASSERT_TRUE(pump_until([&] { return listen::TEST_connection_count() == 0 && done == kTxns; }));

    std::vector<std::string> ids;
    ASSERT_TRUE(frames_of(c.got, &ids)) << c.got;
    const std::set<std::string> seen(ids.begin(), ids.end());
    EXPECT_EQ(seen.size(), ids.size()) << "a reply written twice";
    for (size_t i = 0; i < kTxns / 2; ++i)
      EXPECT_EQ(seen.count(std::to_string(round) + "-" + std::to_string(i)), 1u);
    for (h_txn_t* txn : txns) {
      {
        std::lock_guard<std::mutex> lk(txn->lock);
        EXPECT_EQ(comm_conn_id(txn->comm), 0u);
        h_txn_reply(txn);  // after the close: dropped
        comm_disassociate_io_tran(txn);
      }
      EXPECT_FALSE(record.expired()) << "freed while a state still held it";
      h_txn_destroy(txn);
    }
    EXPECT_TRUE(record.expired());
    EXPECT_EQ(comm::TEST_records(), 0u);
  }
  K_event_loop_finish(workers);
  pool.join();
  K_event_loop_destroy(workers);
  h_txn_deinit();
  h_txn_set_services(nullptr);
}

}  // namespace
}  // namespace h::testing
