// Two halvani-headless-scripted processes on one PostgreSQL schema: started together on an empty
// schema, they both take standin sales while payserver-sim is out of reach, and once it is back
// both upload at the same time. The upload lock lets each stored sale reach the server once.

#include <map>
#include <set>

#include "scripted_testing.h"

namespace e2e {
namespace {

#if defined(PAYSERVER_SIM_BIN) && defined(HALVANI_SCRIPTED_BIN)

using support::kSecretCard;

constexpr int kSales = 24;  // spread over both processes

// The lines that end an upload run, whatever it found left to do.
bool upload_ended(const std::string& out) {
  for (const char* line : {"Stored transaction upload has no stored transactions",
                           "Stored transaction upload has no remaining eligible transactions",
                           "Stored transaction upload has no eligible transactions",
                           "Stored transaction has no eligible users"})
    if (out.find(line) != std::string::npos) return true;
  return false;
}

// One of the two processes, with its own run of scripted devices (each sale on a device of its
// own: a device stays held while its closing display runs).
struct Instance {
  std::unique_ptr<Halvani> halvani;
  int devices_used = 0;

  StxReply sale(const std::string& ordernum) {
    char serial[16];
    snprintf(serial, sizeof serial, "SIM%04d", ++devices_used);
    return ask(halvani->port(),
               device_request("txnrequest", serial,
                              "action=sale\r\namount=5.00\r\nordernum=" + ordernum + "\r\n"));
  }
};

TEST(StandinInstances, TwoProcessesOnOneSchemaUploadEachStoredSaleOnce) {
  sqldrivers::TestDb pg(sqldrivers::Driver::kPostgresql);
  SQL_DRIVER_SKIP_WITHOUT_CLUSTER(pg);
  TempDir dir;
  write_file(dir.file("devices.ini"),
             "[script]\n" + swipe_devices(kSales / 2 + 2, kSecretCard.trackdata()));
  PaySim sim(kDeviceUsers);
  ASSERT_TRUE(sim.start()) << sim.process().err();

  Instance a, b;
  for (Instance* i : {&a, &b})
    i->halvani = std::make_unique<Halvani>(
        HALVANI_SCRIPTED_BIN,
        std::vector<std::string>{"HALVANI_SCRIPTED_DEVICE=" + dir.file("devices.ini")},
        kStandinLimits, sim.payment_server(), pg.ini_section());
  ASSERT_TRUE(a.halvani->launch());
  ASSERT_TRUE(b.halvani->launch());
  const bool a_up = a.halvani->wait_started();
  const bool b_up = b.halvani->wait_started();
  ASSERT_TRUE(a_up) << a.halvani->process().err();
  ASSERT_TRUE(b_up) << b.halvani->process().err();

  // Online once on each: the user's password is cached in both, the standin key is stored.
  for (Instance* i : {&a, &b}) {
    StxReply online = i->sale(i == &a ? "online-a" : "online-b");
    ASSERT_EQ(reply_value(online, "h_errorcode"), "SUCCESS") << reply_value(online, "verbiage");
    ASSERT_EQ(reply_value(online, "h_standin"), "<absent>");
  }

  ASSERT_TRUE(sim.restart({"--refuse"})) << sim.process().err();
  std::set<std::string> approved;
  for (int n = 1; n <= kSales; ++n) {
    const std::string ordernum = std::to_string(n);
    StxReply r = (n % 2 ? a : b).sale(ordernum);
    SCOPED_TRACE("ordernum " + ordernum);
    ASSERT_EQ(reply_value(r, "h_errorcode"), "SUCCESS") << reply_value(r, "verbiage");
    ASSERT_EQ(reply_value(r, "h_standin"), "yes");
    approved.insert(ordernum);
  }
  Db db(pg);
  ASSERT_EQ(db.value("SELECT COUNT(*) FROM stored_trans_meta"), std::to_string(kSales));

  ASSERT_TRUE(sim.restart()) << sim.process().err();
  const size_t out_before[] = {a.halvani->process().out().size(),
                               b.halvani->process().out().size()};
  for (Instance* i : {&a, &b}) {
    StxReply r = ask(i->halvani->port(),
                     "h_action=standin\r\nh_standin=send\r\nusername=u1\r\npassword=p1\r\n");
    EXPECT_EQ(reply_value(r, "verbiage"), "Stored transaction upload initiated")
        << reply_value(r, "h_errorcode");
  }
  // Each process's run ends once it finds nothing left that the other has not taken.
  for (int k = 0; k < 2; ++k) {
    Halvani& h = *(k ? b : a).halvani;
    EXPECT_TRUE(h.process().wait_output([&](const std::string& out, const std::string&) {
      return upload_ended(out.substr(std::min(out.size(), out_before[k])));
    })) << h.process().out().substr(out_before[k]);
  }

  // Stopped, each has ended its SQL jobs: the database holds what the runs left.
  stop(*a.halvani);
  stop(*b.halvani);

  std::map<std::string, int> uploads;
  auto count_uploads = [&](const std::vector<std::map<std::string, std::string>>& reqs) {
    uploads.clear();
    size_t n = 0;
    for (const auto& req : reqs) {
      auto standin = req.find("standin");
      auto ordernum = req.find("ordernum");
      if (standin == req.end() || standin->second != "yes" || ordernum == req.end()) continue;
      ++uploads[ordernum->second];
      ++n;
    }
    return n;
  };
  // The request log's lines follow the replies.
  count_uploads(
      sim.requests_until([&](const auto& reqs) { return count_uploads(reqs) >= kSales; }));
  for (const std::string& o : approved) {
    SCOPED_TRACE("ordernum " + o);
    EXPECT_EQ(uploads[o], 1);
  }
  EXPECT_EQ(uploads.size(), approved.size());
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM stored_trans_meta"), "0");
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM stored_response_meta"), std::to_string(kSales));
}

#endif  // PAYSERVER_SIM_BIN && HALVANI_SCRIPTED_BIN

}  // namespace
}  // namespace e2e
