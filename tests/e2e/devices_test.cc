// Device actions end to end: halvani-headless-scripted, whose ingenico_rba devices are the
// scripted device double, against payserver-sim, both as processes.

#include <algorithm>
#include <set>

#include "scripted_testing.h"

#if defined(PAYSERVER_SIM_BIN) && defined(HALVANI_SCRIPTED_BIN)
#include "load_data.h"
#endif

namespace e2e {
namespace {

#if defined(PAYSERVER_SIM_BIN) && defined(HALVANI_SCRIPTED_BIN)

// Drives device requests through the client port of a running process and checks each outcome from
// several sides: the reply's pairs, the terminal table, the calls the scripted devices recorded
// and the simulator's request log. Each script text fixes what a serial can do and how it answers,
// so a test picks its behaviour by picking a serial. The fixture's tests share one process, while
// the load and shutdown tests start their own, because they need an empty cache or bring the
// process to its end. Where two requests must overlap, a test first waits for a recorded call or a
// log line that proves the earlier one is under way. Without both program paths defined, none of
// these tests are compiled.
constexpr char kLoa[] = "EMV,4.3,SIM";

// Entries are the commas plus one, so "a,b,c" gives 3. Empty text needs its own case, since it
// would otherwise count as one entry.
size_t count_list(const std::string& csv) {
  return csv.empty() ? 0 : static_cast<size_t>(std::count(csv.begin(), csv.end(), ',')) + 1;
}

// Device information, printing, condition, parameter errors and a held device: one process.
class DeviceActions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A device per test: a device stays held until the device step after the reply has run,
    // so a request right after another on the same device could find it in use.
    run_ = new ScriptedRun(
        "[device SIM0001]\ncaps = EMV|MSR|CONFIRM\n"
        "[device SIM0002]\ncaps = EMV|MSR|CONFIRM\n"
        "[answer SIM0002 condition]\nhold = yes\n"
        "[device SIM0003]\ncaps = EMV|MSR|CONFIRM\n"
        "[device SIM0004]\ncaps = EMV|MSR|CONFIRM\n"
        "[answer SIM0004 condition]\nabsent = yes\n");
    // A fatal failure here only leaves this function. The pointer is already set by then, so the
    // teardown still frees the run.
    ASSERT_TRUE(run_->start()) << run_->start_error();
  }
  // A device operation stays held: the process is killed.
  static void TearDownTestSuite() {
    delete run_;
    run_ = nullptr;
  }
  // Shared by the suite's tests, so recorded calls and held devices carry over from one test to
  // the next. A new test that needs a free device should bring its own serial.
  static ScriptedRun* run_;
};
ScriptedRun* DeviceActions::run_ = nullptr;

TEST_F(DeviceActions, DeviceInfoAnswersTheTerminalAndRecordsTheOpen) {
  StxReply r = ask(run_->port(), device_request("deviceinfo", "SIM0001"));
  EXPECT_EQ(r.pairs["h_errorcode"], "SUCCESS") << r.pairs["verbiage"];
  EXPECT_EQ(r.pairs["code"], "AUTH");
  EXPECT_EQ(r.pairs["verbiage"], "Device info");
  EXPECT_EQ(r.pairs["serialnum"], "SIM0001");
  EXPECT_EQ(r.pairs["device_functionality"], "EMV|MSR|CONFIRM");
  EXPECT_FALSE(r.pairs["h_version"].empty());

  Db db(scripted_db_path(run_->halvani()));
  // The key joins the serial and the device type with a colon, so the same serial under another
  // type would be another row.
  const auto rows = db.rows(
      "SELECT \"sid\", \"last_open_ts\", \"userid\" FROM \"terminal\" WHERE \"sid\" = "
      "'SIM0001:ingenico_rba'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0][1], "<null>");
  // Zero is ruled out as well as null, because a row with a zero time would pass the null check
  // alone.
  EXPECT_NE(rows[0][1], "0");
  EXPECT_NE(rows[0][2], "<null>");
}

TEST_F(DeviceActions, PrintWithoutPrintCapabilityNeverReachesTheDevice) {
  StxReply r = ask(run_->port(), device_request("deviceprint", "SIM0003", "h_text=hello\r\n"));
  EXPECT_EQ(r.pairs["h_errorcode"], "ACTION_NOT_SUPPORTED");
  EXPECT_EQ(r.pairs["verbiage"], "Device does not support printing");
  // This looks at the calls of the whole process, not just this request, so it holds only while no
  // other test of the suite gets as far as printing.
  EXPECT_TRUE(run_->calls_of("print").empty());
}

TEST_F(DeviceActions, ConditionOnADeviceWithoutItIsStillReturned) {
  StxReply r = ask(run_->port(), device_request("devicecondition", "SIM0004"));
  EXPECT_EQ(r.pairs["h_errorcode"], "SUCCESS");
  EXPECT_EQ(r.pairs["verbiage"], "Condition returned");
}

// The request's validation refuses a device location without its path and a device without
// its type before any device step runs; an unknown type passes it and is refused by the device
// selection.
TEST_F(DeviceActions, DeviceParameterErrorsNameTheirFault) {
  struct Case {
    // Raw request lines rather than a serial: they are appended to the body as they stand, so a
    // case can also leave out h_devicetype.
    const char* device;
    const char* code;
    const char* verbiage;
  };
  const Case cases[] = {
      {"h_device=SER:\r\nh_devicetype=ingenico_rba\r\n", "INVALID_USE",
       "'h_device' validation failure: Invalid device type: Only one of 'HID:[serialnum]', "
       "'SER:port', 'MFI:protocol,[serialnum]', 'BT:mac,[uuid]', 'BLE:identifier', "
       "'BLESRV:service_uuid', 'IP:ipaddr:port', 'TLS:ipaddr:port', 'IPCLIENT:serialnum' or "
       "'SDK' is supported"},
      {"h_device=HID:SIM0001\r\n", "INVALID_USE", "Missing required key: 'h_devicetype'"},
      {"h_device=HID:SIM0001\r\nh_devicetype=nosuch\r\n", "INVALID_USE", "Unknown h_devicetype"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    StxReply r = ask(run_->port(), std::string("h_action=deviceinfo\r\nusername=u1\r\n"
                                               "password=p1\r\n") +
                                       c.device);
    EXPECT_EQ(r.pairs["h_errorcode"], c.code);
    EXPECT_EQ(r.pairs["verbiage"], c.verbiage);
  }
}

TEST_F(DeviceActions, DeviceHeldByAnotherRequestAnswersInUseWithTheHoldersId) {
  Peer holder("127.0.0.1", run_->port());
  ASSERT_TRUE(holder.send(
      stx_frame("H", device_request("devicecondition", "SIM0002", "h_id=HOLDER1\r\n"))));
  // Proves that the holder has reached the device before the second request goes out. Without this
  // wait SECOND could arrive first and be served.
  ASSERT_TRUE(run_->wait_for_call("condition", "SIM0002"));
  StxReply r = ask(run_->port(), device_request("deviceinfo", "SIM0002", "h_id=SECOND\r\n"));
  EXPECT_EQ(r.pairs["h_errorcode"], "DEVICE_INUSE");
  EXPECT_EQ(r.pairs["verbiage"], "Device is currently in use by another caller");
  // The id is the holder's and not the asker's: the second request sent SECOND and gets HOLDER1
  // back.
  EXPECT_EQ(r.pairs["h_id"], "HOLDER1");
}

// The deviceload rows: the first request of its process, so that nothing is cached yet.
TEST(DeviceLoad, LoadsTheServersEmvDataAndRecordsItsLoadId) {
  // Both devices report the same loa, so the only difference between them is the scripted failure
  // of SIM0003's load.
  ScriptedRun run("[device SIM0001]\ncaps = EMV|MSR|CONFIRM\nloa = " + std::string(kLoa) +
                  "\n[device SIM0003]\ncaps = EMV|MSR|CONFIRM\nloa = " + std::string(kLoa) +
                  "\n[answer SIM0003 load]\nresult = DEVICE_ERROR\nerror = flash failed\n");
  ASSERT_TRUE(run.start()) << run.start_error();

  std::string expected_id;
  for (const auto& [k, v] : paysim::loadid_fields(kLoa))
    if (k == "id") expected_id = v;

  StxReply r = ask(run.port(), device_request("deviceload", "SIM0001"));
  EXPECT_EQ(r.pairs["h_errorcode"], "SUCCESS") << r.pairs["verbiage"];
  EXPECT_EQ(r.pairs["verbiage"], "Device loaded successfully");
  EXPECT_EQ(r.pairs["id"], expected_id);

  // Each entry holds only the pairs that tell a request apart, listed in the order the requests
  // must arrive.
  const std::map<std::string, std::string> order[] = {
      {{"action", "admin"}, {"admin", "getperms"}},
      {{"action", "admin"}, {"admin", "merchinfo"}, {"merchinfo", "cardparams"}},
      {{"action", "admin"}, {"admin", "merchinfo"}, {"merchinfo", "termparams"}},
      {{"action", "termload"}, {"termload", "loadid"}, {"loa", kLoa}},
      {{"action", "termload"}, {"termload", "capks"}},
      {{"action", "termload"}, {"termload", "cardparams"}, {"loa", kLoa}},
      {{"action", "termload"}, {"termload", "termparams"}, {"loa", kLoa}},
  };
  // The load sends more requests than these on one connection, and the simulator logs them in
  // batches: wait until these are all there, in this order.
  auto all_in_order = [&](const std::vector<std::map<std::string, std::string>>& reqs) {
    size_t from = 0;
    for (const auto& want : order) {
      const size_t found = find_request_with(reqs, from, want);
      if (found == std::string::npos) return false;
      // The next search starts after this match, so other requests may lie between two entries but
      // a swapped pair fails. Matches at 0, 2 and 3 move the start to 1, 3 and 4.
      from = found + 1;
    }
    return true;
  };
  const auto reqs = run.sim().requests_until(all_in_order);
  // The wait also returns when its bound runs out, with whatever was logged by then. Searching
  // again here names the entry that is missing.
  size_t at = 0;
  for (const auto& want : order) {
    // The map is sorted by key, so the last value is the telling one: "getperms" for the first
    // entry, and "loadid" for the fourth, where "loa" sorts before "termload".
    SCOPED_TRACE(want.rbegin()->second);
    const size_t found = find_request_with(reqs, at, want);
    ASSERT_NE(found, std::string::npos) << "missing or out of order";
    at = found + 1;
  }

  const std::vector<scripted::Call> loads = run.calls_of("load");
  // Counted before SIM0003 is asked to load, as that request may add a call of its own.
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(count_list(loads[0].args.at("capks")), 6u) << loads[0].args.at("capks");
  EXPECT_EQ(count_list(loads[0].args.at("aids_contact")), 4u);
  EXPECT_EQ(count_list(loads[0].args.at("aids_contactless")), 4u);
  EXPECT_EQ(loads[0].args.at("aids_contact"), loads[0].args.at("aids_contactless"));

  Db db(scripted_db_path(run.halvani()));
  EXPECT_EQ(db.value("SELECT \"loadid\" FROM \"terminal\" WHERE \"sid\" = 'SIM0001:ingenico_rba'"),
            expected_id);

  // A device that fails its load is left marked as not loaded.
  r = ask(run.port(), device_request("deviceload", "SIM0003"));
  EXPECT_EQ(r.pairs["h_errorcode"], "DEVICE_NOT_LOADED");
  // The scripted result and error text surface only in the verbiage, while h_errorcode carries the
  // general DEVICE_NOT_LOADED.
  EXPECT_EQ(r.pairs["verbiage"], "Failure Device - Device Load: (DEVICE_ERROR) flash failed");
  const auto rows = db.rows(
      "SELECT \"loadid\", \"next_loadid_ts\", \"next_e2e_ts\" FROM \"terminal\" WHERE \"sid\" = "
      "'SIM0003:ingenico_rba'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"<null>", "<null>", "<null>"}));
  stop(run.halvani());
}

// A shutdown waits for the running request; requests meanwhile are refused.
TEST(DeviceShutdown, WaitsForTheRunningDeviceRequestAndRefusesNewOnes) {
  // The delay of five seconds has to outlast the shutdown request, its log line and the refused
  // request; a much shorter one would let the condition finish first.
  ScriptedRun run(
      "[device SIM0001]\ncaps = EMV|MSR|CONFIRM\n"
      "[answer SIM0001 condition]\ndelay_ms = 5000\n");
  ASSERT_TRUE(run.start()) << run.start_error();
  Peer running("127.0.0.1", run.port());
  ASSERT_TRUE(running.send(stx_frame("C", device_request("devicecondition", "SIM0001"))));
  // The shutdown must find the condition already running, or it would have nothing to wait for.
  ASSERT_TRUE(run.wait_for_call("condition", "SIM0001"));

  Peer shutdown("127.0.0.1", run.port());
  ASSERT_TRUE(shutdown.send(stx_frame("S", "h_action=shutdown\r\nusername=u1\r\npassword=p1\r\n")));
  // The log line shows that the shutdown has taken effect. A request sent before it could still be
  // treated as an ordinary one.
  ASSERT_TRUE(run.halvani().process().wait_output([](const std::string& out, const std::string&) {
    return out.find("is shutting down") != std::string::npos;
  }));
  StxReply refused = ask(run.port(), device_request("deviceinfo", "SIM0001"));
  // SIM0001 is still held at this point, yet the answer is not DEVICE_INUSE: the shutdown refusal
  // takes precedence over the device's state.
  EXPECT_EQ(refused.pairs["h_errorcode"], "INVALID_USE");
  EXPECT_EQ(refused.pairs["verbiage"], "Halvani is shutting down");
  // The condition's answer is seconds away: the shutdown has not answered yet.
  EXPECT_TRUE(stx_frames(shutdown.wait([](const std::string&) { return true; })).empty());

  std::vector<StxReply> condition = running.replies(1);
  ASSERT_EQ(condition.size(), 1u);
  EXPECT_EQ(condition[0].pairs["verbiage"], "Condition returned");
  std::vector<StxReply> done = shutdown.replies(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].pairs["h_errorcode"], "SUCCESS");
  EXPECT_EQ(done[0].pairs["verbiage"], "Shutdown");
  EXPECT_EQ(run.halvani().process().wait_exit(), 0);
}

TEST(DeviceShutdown, SecondShutdownWhileTheFirstIsPendingIsRefused) {
  // The delay keeps the first shutdown pending long enough for the second to meet it; otherwise
  // the process could be gone before the second is read.
  ScriptedRun run("[device SIM0001]\ncaps = EMV|MSR|CONFIRM\n", {"--delay", "chkpwd:500"});
  ASSERT_TRUE(run.start()) << run.start_error();
  Peer first("127.0.0.1", run.port()), second("127.0.0.1", run.port());
  const std::string body = "h_action=shutdown\r\nusername=u1\r\npassword=p1\r\n";
  ASSERT_TRUE(first.send(stx_frame("S1", body)));
  ASSERT_TRUE(second.send(stx_frame("S2", body)));
  std::vector<StxReply> a = first.replies(1), b = second.replies(1);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  // Either connection may win, so the outcomes are compared without regard to order. Two successes
  // or two refusals still fail.
  std::multiset<std::string> outcomes{a[0].pairs["h_errorcode"] + " " + a[0].pairs["verbiage"],
                                      b[0].pairs["h_errorcode"] + " " + b[0].pairs["verbiage"]};
  EXPECT_EQ(outcomes,
            (std::multiset<std::string>{"SUCCESS Shutdown", "PENDING_TRAN Shutdown in progress"}));
  // The refused request must not cancel the accepted one: the process still ends, and with status
  // 0.
  EXPECT_EQ(run.halvani().process().wait_exit(), 0);
}

#endif  // PAYSERVER_SIM_BIN && HALVANI_SCRIPTED_BIN

}  // namespace
}  // namespace e2e
