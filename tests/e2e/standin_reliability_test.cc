// Standin storage and upload across crashes: halvani-headless-scripted takes 1000 standin sales
// over several client connections while the payment server is out of reach and is killed
// (SIGKILL) at random points in between; then the server comes back and the upload is killed
// midway. No approved sale may be lost or stored twice, and the server must approve each sale
// once (a repeat upload is answered DUPL).

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "scripted_testing.h"

namespace e2e {
namespace {

#if defined(PAYSERVER_SIM_BIN) && defined(HALVANI_SCRIPTED_BIN)

constexpr int kSales = 1000;
constexpr int kKills = 5;
constexpr int kWorkers = 8;
constexpr int kDevicesPerWorker = 3;
// The upload is killed once the server has seen this many of its requests.
constexpr size_t kUploadedBeforeKill = 200;

constexpr char kReliabilityStandin[] =
    "\n[standin]\nenabled = yes\nmax_trans = 1000\nmax_tran_amount = 100.00\n"
    "max_aggregate_amount = 10000.00\nmax_offline_time = 8\n";
// The card as the swipes give it. Its security code never enters this run, and as three digits
// it would be found in order number 739.
constexpr support::TestCard kSwipedCard{support::kSecretCard.pan, support::kSecretCard.track1,
                                        support::kSecretCard.track2, "",
                                        support::kSecretCard.pin_block};
constexpr char kReliabilityScenario[] = "[server]\nusers = u1:p1\ndupl_repeats = yes\n";

std::string serial_of(int n) {
  char serial[16];
  snprintf(serial, sizeof serial, "SIM%04d", n);
  return serial;
}

std::string pair_or(const std::map<std::string, std::string>& pairs, const std::string& key) {
  auto it = pairs.find(key);
  return it == pairs.end() ? "" : it->second;
}

// What a sale's client saw: nothing (the process died with it in flight) or the reply.
struct Answer {
  bool replied = false;
  std::string errorcode, code, standin, ttid;
};

class StandinReliability : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string devices;
    for (int i = 1; i <= kWorkers * kDevicesPerWorker; ++i)
      devices += "[device " + serial_of(i) + "]\ncaps = 0x78084\n[answer " + serial_of(i) +
                 " payment_start]\ntrackdata = " + support::kSecretCard.trackdata() + "\n";
    run_ = std::make_unique<ScriptedRun>(devices, std::vector<std::string>{}, kReliabilityScenario,
                                         kReliabilityStandin);
    ASSERT_TRUE(run_->start()) << run_->start_error();
  }
  void TearDown() override {
    if (!run_) return;
    stop(run_->halvani());
    for (const std::string& f : find_scripted_secrets(*run_, {}, kSwipedCard))
      ADD_FAILURE() << "card data leaked: " << f;
  }

  Db db() { return Db(scripted_db_path(run_->halvani())); }

  void kill_and_restart() {
    run_->halvani().process().signal(SIGKILL);
    run_->halvani().process().wait_exit();
    ASSERT_TRUE(run_->halvani().start()) << run_->halvani().process().err();
  }

  // Sale `ordernum` on one of worker `w`'s devices; a device still held by the worker's last
  // sale is passed over for the next.
  Answer sale(int w, int ordernum, int* turn) {
    Answer a;
    for (int tries = 0; tries < 4 * kDevicesPerWorker; ++tries) {
      const int device = w * kDevicesPerWorker + (*turn)++ % kDevicesPerWorker + 1;
      StxReply r = ask(run_->port(), device_request("txnrequest", serial_of(device),
                                                    "action=sale\r\namount=5.00\r\nordernum=" +
                                                        std::to_string(ordernum) + "\r\n"));
      a.replied = !r.pairs.empty();
      a.errorcode = pair_or(r.pairs, "h_errorcode");
      a.code = pair_or(r.pairs, "code");
      a.standin = pair_or(r.pairs, "h_standin");
      a.ttid = pair_or(r.pairs, "ttid");
      if (a.errorcode != "DEVICE_INUSE") break;
    }
    return a;
  }

  // Ordernums `first`..`last` over kWorkers connections at a time; with `kill`, the process is
  // killed as soon as the last has been sent, while the others are still in flight.
  void sales(int first, int last, bool kill) {
    std::mutex mu;
    std::condition_variable cv;
    int next = first;
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
      workers.emplace_back([&, w] {
        int turn = 0;
        for (;;) {
          int n;
          {
            std::lock_guard<std::mutex> lk(mu);
            if (next > last) return;
            n = next++;
          }
          cv.notify_all();
          answers_[n] = sale(w, n, &turn);
        }
      });
    if (kill) {
      {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return next > last; });
      }
      kill_and_restart();
    }
    for (std::thread& t : workers) t.join();
  }

  // Ordernum -> the stored transactions holding it.
  std::map<std::string, std::vector<std::string>> stored_by_ordernum() {
    std::map<std::string, std::vector<std::string>> out;
    for (auto& r : db().rows("SELECT t.val, m.h_ttid FROM stored_trans_meta m JOIN stored_trans t "
                             "ON t.h_ttid = m.h_ttid AND t.userid = m.userid AND "
                             "t.key = 'ordernum'"))
      out[r[0]].push_back("H" + r[1]);
    return out;
  }

  // Waits, bounded by `guard`, until `done` holds, looking again after each change of the
  // database.
  bool wait_store(const std::function<bool()>& done, std::chrono::seconds guard) {
    return wait_for_change(run_->halvani().dir() + "/data", done, std::chrono::milliseconds(1000), guard);
  }

  std::unique_ptr<ScriptedRun> run_;
  std::vector<Answer> answers_ = std::vector<Answer>(kSales + 1);
};

TEST_F(StandinReliability, KilledStoresAndUploadsLoseAndRepeatNoApproval) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  // Online once: the user and its standin key are known from then on.
  ASSERT_EQ(ask(run_->port(),
                device_request("txnrequest", serial_of(1), "action=sale\r\namount=5.00\r\n"))
                .pairs["code"],
            "AUTH");
  ASSERT_TRUE(run_->sim().restart({"--refuse"})) << run_->sim().process().err();

  std::set<int> kills;
  std::uniform_int_distribution<int> at(kWorkers, kSales - kWorkers);
  while (kills.size() < static_cast<size_t>(kKills)) kills.insert(at(rng));
  int first = 1;
  for (int k : kills) {
    sales(first, k, true);
    first = k + 1;
  }
  sales(first, kSales, false);

  std::set<int> approved;
  for (int n = 1; n <= kSales; ++n) {
    const Answer& a = answers_[n];
    if (!a.replied) continue;
    SCOPED_TRACE("ordernum " + std::to_string(n));
    EXPECT_EQ(a.errorcode, "SUCCESS");
    EXPECT_EQ(a.code, "AUTH");
    EXPECT_EQ(a.standin, "yes");
    if (a.code == "AUTH") approved.insert(n);
  }
  // Only sales in flight at a kill go unanswered.
  EXPECT_GE(approved.size(), static_cast<size_t>(kSales - kKills * kWorkers));

  auto stored = stored_by_ordernum();
  for (int n : approved) {
    SCOPED_TRACE("approved ordernum " + std::to_string(n));
    const std::vector<std::string>& ids = stored[std::to_string(n)];
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0], answers_[n].ttid);
  }
  EXPECT_EQ(db().rows("SELECT h_ttid FROM stored_trans_meta m WHERE NOT EXISTS (SELECT 1 FROM "
                      "stored_trans t WHERE t.h_ttid = m.h_ttid AND t.key = 'ordernum')")
                .size(),
            0u)
      << "a stored copy is whole or absent";
  std::set<std::string> stored_ids;
  for (const auto& [ordernum, ids] : stored) stored_ids.insert(ids.begin(), ids.end());

  // The server back: the upload is killed midway and its lock aged past its hold.
  ASSERT_TRUE(run_->sim().restart()) << run_->sim().process().err();
  StxReply send =
      ask(run_->port(), "h_action=standin\r\nh_standin=send\r\nusername=u1\r\npassword=p1\r\n");
  ASSERT_EQ(send.pairs["h_errorcode"], "SUCCESS") << send.pairs["verbiage"];
  auto uploads_seen = [](const std::vector<std::map<std::string, std::string>>& reqs) {
    return static_cast<size_t>(std::count_if(
        reqs.begin(), reqs.end(), [](const auto& r) { return pair_or(r, "standin") == "yes"; }));
  };
  run_->sim().requests_until(
      [&](const auto& reqs) { return uploads_seen(reqs) >= kUploadedBeforeKill; });
  run_->halvani().process().signal(SIGKILL);
  run_->halvani().process().wait_exit();
  const size_t locked =
      db().rows("SELECT h_ttid FROM stored_trans_meta WHERE last_send_ts <> 0").size();
  db().exec(
      "UPDATE stored_trans_meta SET last_send_ts = last_send_ts - 601 WHERE "
      "last_send_ts <> 0");
  ASSERT_TRUE(run_->halvani().start()) << run_->halvani().process().err();
  send = ask(run_->port(), "h_action=standin\r\nh_standin=send\r\nusername=u1\r\npassword=p1\r\n");
  EXPECT_EQ(send.pairs["h_errorcode"], "SUCCESS") << send.pairs["verbiage"];
  ASSERT_TRUE(wait_store([&] { return db().rows("SELECT h_ttid FROM stored_trans_meta").empty(); },
                         std::chrono::seconds(300)))
      << "the upload ends";

  // The log's lines follow the replies: wait for the upload of every stored sale.
  run_->sim().requests_until([&](const std::vector<std::map<std::string, std::string>>& reqs) {
    std::set<std::string> uploaded;
    for (const auto& r : reqs)
      if (pair_or(r, "standin") == "yes") uploaded.insert(pair_or(r, "ordernum"));
    for (const auto& [ordernum, ids] : stored)
      if (!uploaded.count(ordernum)) return false;
    return true;
  });
  std::map<std::string, std::vector<std::string>> codes;  // ordernum -> the server's answers
  for (const PaySim::Entry& e : run_->sim().entries())
    if (pair_or(e.request, "standin") == "yes")
      codes[pair_or(e.request, "ordernum")].push_back(e.code);
  for (int n : approved) {
    SCOPED_TRACE("approved ordernum " + std::to_string(n));
    const std::vector<std::string>& c = codes[std::to_string(n)];
    EXPECT_EQ(std::count(c.begin(), c.end(), "AUTH"), 1);
    EXPECT_EQ(std::count(c.begin(), c.end(), "DUPL") + 1, static_cast<long>(c.size()));
  }
  size_t repeats = 0;
  for (const auto& [ordernum, c] : codes) repeats += std::count(c.begin(), c.end(), "DUPL");
  printf("%zu of %d sales approved, %zu stored; %zu locks aged, %zu uploads answered DUPL\n",
         approved.size(), kSales, stored_ids.size(), locked, repeats);
  std::set<std::string> replies;
  for (auto& r : db().rows("SELECT h_ttid FROM stored_response_meta"))
    EXPECT_TRUE(replies.insert("H" + r[0]).second) << "a second reply for H" << r[0];
  EXPECT_EQ(replies, stored_ids) << "one kept reply per stored sale";
}

#endif  // PAYSERVER_SIM_BIN && HALVANI_SCRIPTED_BIN

}  // namespace
}  // namespace e2e
