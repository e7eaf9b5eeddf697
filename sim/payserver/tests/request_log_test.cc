// The request log's batches: lines a lane still holds are written at stop, and a connection event
// comes after the lines of what its connection sent before it.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "test_client.h"

namespace paysim::test {
namespace {

const Pairs kLoggedSale = {{"action", "sale"}, {"amount", "10.00"}};

std::vector<nlohmann::json> log_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<nlohmann::json> out;
  for (std::string line; std::getline(in, line);) {
    out.push_back(nlohmann::json::parse(line, nullptr, false));
    EXPECT_FALSE(out.back().is_discarded()) << line;
  }
  return out;
}

// A server of its own on the shared server's certificates and standin key (no key generation),
// whose lanes hold their lines until something makes them write.
std::unique_ptr<Server> own_server() {
  Server& shared = shared_server();
  Options o;
  o.log_delay_ms = 3600 * 1000;
  o.cert_file = shared.cert_file();
  o.key_file = shared.key_file();
  o.ca_file = shared.ca_file();
  o.standin_key_file = shared.dir() + "/standin.key";
  std::string err;
  auto s = Server::start(o, &err);
  EXPECT_NE(s, nullptr) << err;
  return s;
}

// How often each identifier has a line in the log.
std::map<std::string, int> ids_logged(const std::string& path) {
  std::map<std::string, int> seen;
  for (const nlohmann::json& j : log_lines(path)) ++seen[j.value("id", "")];
  return seen;
}

TEST(RequestLogBatches, HeldLinesAreWrittenOnFlushAndAtStop) {
  auto server = own_server();
  ASSERT_NE(server, nullptr);
  auto client = connect_to(*server);
  ASSERT_TRUE(client->wait_connected()) << client->error();
  // Sends n requests named <prefix>0.. and waits for their replies.
  auto burst = [&](const std::string& prefix, int n) {
    for (int i = 0; i < n; ++i) client->send(prefix + std::to_string(i), kLoggedSale);
    Frame f;
    for (int i = 0; i < n; ++i) ASSERT_TRUE(client->next(&f));
  };
  constexpr int kRequests = 30;
  burst("flushed-", kRequests);
  server->flush_log();
  std::map<std::string, int> seen = ids_logged(server->log_file());
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(seen["flushed-" + std::to_string(i)], 1) << i;

  // With the connection still open: its end would write them too.
  burst("stopped-", kRequests);
  server->stop();
  seen = ids_logged(server->log_file());
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(seen["flushed-" + std::to_string(i)], 1) << i;
    EXPECT_EQ(seen["stopped-" + std::to_string(i)], 1) << i;
  }
}

TEST(RequestLogBatches, DropEventFollowsTheLinesOfItsConnection) {
  Server& server = shared_server();
  Scenario sc;
  Rule drop;
  drop.action = "sale";
  drop.when = {{"ordernum", "drop"}};
  drop.act = Act::kDrop;
  sc.rules.push_back(drop);
  server.set_scenario(sc);
  auto client = connect_to(server);
  ASSERT_TRUE(client->wait_connected()) << client->error();
  Pairs dropped = kLoggedSale;
  dropped.emplace_back("ordernum", "drop");
  client->send("before-drop", kLoggedSale);
  client->send("dropping", dropped);
  ASSERT_TRUE(client->wait_ended());
  server.set_scenario(Scenario{});

  // Read without flush_log: the connection's end was logged, so what came before it was too.
  std::vector<nlohmann::json> lines = log_lines(server.log_file());
  auto at = [&](auto pred) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (pred(lines[i])) return static_cast<int>(i);
    return -1;
  };
  int before = at([](const nlohmann::json& j) { return j.value("id", "") == "before-drop"; });
  ASSERT_GE(before, 0);
  uint64_t conn = lines[static_cast<size_t>(before)].value("conn", uint64_t{0});
  int dropping = at([](const nlohmann::json& j) { return j.value("id", "") == "dropping"; });
  int event = at([&](const nlohmann::json& j) {
    return j.value("conn", uint64_t{0}) == conn &&
           j.value("event", "") == "dropped by the scenario";
  });
  EXPECT_LT(before, dropping);
  EXPECT_LT(dropping, event);
  EXPECT_GE(dropping, 0);
}

}  // namespace
}  // namespace paysim::test
