// Connections served side by side on several lanes: replies keep to their connection, rule
// countdowns and counters stay exact, the accessors keep the order of arrival, the log keeps
// whole lines, and scenario changes while requests are in flight are safe.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <set>

#include "answers.h"
#include "test_client.h"

namespace paysim::test {
namespace {

// Drives one server, shared by the suite, over several client connections and compares the replies
// read from the sockets with what the server itself recorded: its counters, its request list and
// its log. Each test begins with an empty scenario but does not assume empty counters or lists, so
// it measures from a value read beforehand or filters by an id prefix such as "burst-". The two
// burst tests send everything first, wait until the server has seen it all, and only then read
// replies.
constexpr unsigned kLanes = 3;

const Pairs kSale = {{"action", "sale"}, {"amount", "10.00"}, {"account", "4111111111111111"}};

Pairs sale_with(const std::string& key, const std::string& value) {
  Pairs p = kSale;
  set_pair(&p, key, value);
  return p;
}

class Lanes : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    Options o;
    o.lanes = kLanes;
    std::string err;
    // Ownership passes from the smart pointer to the static raw pointer here, and
    // TearDownTestSuite deletes it. A failed start leaves null.
    server_ = Server::start(o, &err).release();
    ASSERT_NE(server_, nullptr) << err;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the bodies may use server_
    // without a null check.
    ASSERT_NE(server_, nullptr);
    // With fewer lanes the tests could still pass while exercising no concurrency.
    ASSERT_EQ(server_->lanes(), kLanes);
    // Rules left by an earlier test would otherwise decline this one's sales.
    server_->set_scenario(Scenario{});
  }
  // Connected clients, as many as asked; consecutive connections go to different lanes.
  static std::vector<std::unique_ptr<Client>> clients(size_t n) {
    std::vector<std::unique_ptr<Client>> out;
    for (size_t i = 0; i < n; ++i) {
      out.push_back(connect_to(*server_));
      // EXPECT, since the ASSERT macros can't be used in a function that returns a value.
      EXPECT_TRUE(out.back()->wait_connected()) << out.back()->error();
    }
    return out;
  }
  static Server* server_;
};
Server* Lanes::server_ = nullptr;

TEST_F(Lanes, BurstsOnManyConnectionsAreAnsweredExactlyAndCountedExactly) {
  constexpr size_t kConns = 6;
  constexpr int kEach = 40;
  constexpr int kDeclines = 10;
  Rule countdown;
  countdown.action = "sale";
  countdown.when = {{"ordernum", "countdown"}};
  countdown.act = Act::kDecline;
  // Of the 6 x 40 = 240 sales, 120 match the rule, so 110 matching ones must still be approved
  // after the tenth decline.
  countdown.times = kDeclines;
  Scenario sc;
  sc.rules = {countdown};
  server_->set_scenario(sc);

  auto conns = clients(kConns);
  uint64_t seen = server_->requests_seen();
  uint64_t sales = server_->requests_seen("SALE");
  std::vector<std::vector<std::string>> sent(kConns);
  for (size_t c = 0; c < kConns; ++c) {
    std::string burst;
    for (int i = 0; i < kEach; ++i) {
      std::string id = "burst-" + std::to_string(c) + "-" + std::to_string(i);
      sent[c].push_back(id);
      burst += Client::frame(id, sale_with("ordernum", i % 2 == 0 ? "countdown" : "plain"));
    }
    // The whole burst goes out before any reply is read, which gives the lanes work at the same
    // time.
    conns[c]->send_raw(burst);
  }
  const uint64_t total = kConns * kEach;
  ASSERT_TRUE(server_->wait_requests(seen + total, 30000));

  int denied = 0;
  std::set<std::string> ttids;
  for (size_t c = 0; c < kConns; ++c) {
    SCOPED_TRACE("connection " + std::to_string(c));
    // Exactly kEach replies are read, so a repeated or foreign id leaves a sent one missing from
    // the set and the comparison below fails.
    std::set<std::string> got;
    for (int i = 0; i < kEach; ++i) {
      Frame f;
      ASSERT_TRUE(conns[c]->next(&f)) << "after " << i << " replies";
      got.insert(f.id);
      if (f.get("code") == "DENY") {
        ++denied;
      } else {
        EXPECT_EQ(f.get("code"), "AUTH") << f.body;
      }
      ttids.insert(f.get("ttid"));
    }
    EXPECT_EQ(got, std::set<std::string>(sent[c].begin(), sent[c].end()));
  }
  EXPECT_EQ(denied, kDeclines) << "the countdown is shared by every lane";
  EXPECT_EQ(ttids.size(), total) << "every reply has its own ttid";
  EXPECT_EQ(server_->requests_seen(), seen + total);
  EXPECT_EQ(server_->requests_seen("sale"), sales + total);

  // Each connection's requests were handled in the order sent.
  std::map<uint64_t, std::vector<std::string>> by_conn;
  for (const Request& r : server_->requests())
    if (r.identifier.rfind("burst-", 0) == 0) by_conn[r.conn_id].push_back(r.identifier);
  ASSERT_EQ(by_conn.size(), kConns);
  // Nothing ties a conn_id to an index in conns, so whole id lists are compared as sets: the order
  // inside a list counts, the order of the lists does not.
  std::set<std::vector<std::string>> orders, expected(sent.begin(), sent.end());
  for (const auto& [conn, ids] : by_conn) orders.insert(ids);
  EXPECT_EQ(orders, expected);

  // Every request has its line once the lanes' batches are written; lanes never mix their lines.
  server_->flush_log();
  std::ifstream in(server_->log_file());
  std::set<std::string> logged;
  for (std::string line; std::getline(in, line);) {
    // The last argument turns exceptions off; a line torn or mixed with another gives a discarded
    // value, caught below.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    std::string id = j.value("id", "");
    if (id.rfind("burst-", 0) == 0) {
      EXPECT_TRUE(logged.insert(id).second) << id << " twice";
    }
  }
  EXPECT_EQ(logged.size(), total);
}

TEST_F(Lanes, RequestsListThemInTheOrderTheyArrived) {
  auto conns = clients(kLanes);
  std::vector<std::string> order;
  for (int i = 0; i < 12; ++i) {
    // Connections take turns: with three of them, order-0, order-3, order-6 and order-9 use the
    // first. Waiting for each reply before the next send fixes the order of arrival across lanes.
    Client& c = *conns[static_cast<size_t>(i) % conns.size()];
    Frame f;
    std::string id = "order-" + std::to_string(i);
    c.send(id, kSale);
    ASSERT_TRUE(c.next(&f));
    ASSERT_EQ(f.id, id);
    order.push_back(id);
  }
  std::vector<std::string> listed;
  for (const Request& r : server_->requests())
    if (r.identifier.rfind("order-", 0) == 0) listed.push_back(r.identifier);
  EXPECT_EQ(listed, order);
}

TEST_F(Lanes, ScenarioChangesWhileRequestsAreInFlight) {
  constexpr size_t kConns = 4;
  constexpr int kEach = 50;
  auto conns = clients(kConns);
  uint64_t seen = server_->requests_seen();
  for (size_t c = 0; c < kConns; ++c) {
    std::string burst;
    for (int i = 0; i < kEach; ++i) burst += Client::frame("flip-" + std::to_string(i), kSale);
    conns[c]->send_raw(burst);
  }
  Rule decline;
  decline.action = "sale";
  decline.act = Act::kDecline;
  decline.times = 3;
  for (int i = 0; i < 30; ++i) {
    // Of the 30 steps, 10 clear the rules and 20 add one.
    if (i % 3 == 0) {
      server_->clear_rules();
    } else {
      server_->add_rule(decline);
    }
  }
  server_->set_scenario(Scenario{});
  ASSERT_TRUE(server_->wait_requests(seen + kConns * kEach, 30000));
  for (size_t c = 0; c < kConns; ++c) {
    for (int i = 0; i < kEach; ++i) {
      Frame f;
      ASSERT_TRUE(conns[c]->next(&f)) << "connection " << c << " after " << i << " replies";
      std::string code = f.get("code");
      // Which sales meet a rule depends on timing, so both codes pass; what must hold is that all
      // 200 requests are answered.
      EXPECT_TRUE(code == "AUTH" || code == "DENY") << f.body;
    }
  }
}

}  // namespace
}  // namespace paysim::test
