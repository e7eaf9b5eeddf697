// The device and window verification of a request against the scripted device double: the
// device pair's errors, the device held by another request, the open and its failures, the
// swapped device, the terminal checks, the record of the user, and the window's checks.

#include "flows/device/verify_device.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/txn/gui.h"
#include "flows/tests/device_flow_testing.h"

namespace h::flowtest {
namespace {

// The capabilities of the double in most tests here. They include neither MAC nor key entry by
// name, and one test expects `t_caps` to return this exact sum.
constexpr uint32_t kCaps = KD_CAP_EMV | KD_CAP_MSR | KD_CAP_CONFIRM;

// A request and what the verification answers it (no verbiage: any).
struct Refusal {
  const char* request;
  int code;
  const char* verbiage;
};

// The fixture runs the verification machine alone. A request that passes therefore ends with
// H_ERRCODE_FAILURE_INITIAL, the result a transaction has while nobody has set one. In these tests
// that code means success, and real refusals carry another code.
class VerifyDevice : public DeviceFlowTest {
 protected:
  // The fixed prefix matters to the tests: `req-1` is the id that takes the in-use mark, and user
  // 42 is the one expected in the terminal row.
  Reply verify(const std::string& request) {
    return run_request("h_id=req-1;t_user=42;t_features=0;" + request,
                       device_test_machine({h_create_state_machine_verify_device()}));
  }
  // Scripts a single device and hands it to the double, so it must run before the first request.
  // `ops` gives answers by operation name, for example a queue for "open".
  void open_one(uint32_t caps = kCaps, std::map<std::string, scripted::OpScript> ops = {}) {
    scripted::DeviceScript d = device(caps);
    d.ops = std::move(ops);
    scripted::Script s;
    s.devices.push_back(d);
    open_devices(s);
  }
  // Runs each case's request with `run`; its answer and its pair `key` (when given) = `value`.
  template <size_t N, typename Run>
  void expect_answers(const Refusal (&cases)[N], Run run, const char* key = nullptr,
                      const char* value = nullptr) {
    for (const Refusal& c : cases) {
      SCOPED_TRACE(c.request);
      Reply r = run(c.request);
      EXPECT_EQ(r.result, c.code);
      // A null verbiage skips this check, while the result code is compared in every case. `key`
      // and `value` go together, so a caller giving one must give the other.
      if (c.verbiage) EXPECT_EQ(pair_of(r, "verbiage"), c.verbiage);
      if (key) EXPECT_EQ(pair_of(r, key), value);
    }
  }
};

// The first three cases fail while the device pair is read. The next two name no device for an
// action that needs one, and the last names one but also sets guionly. All of them end in the
// setup state, before a handle exists.
TEST_F(VerifyDevice, DevicePairErrorsAnswerBeforeAnyDeviceIsMade) {
  open_one();
  const Refusal cases[] = {
      {"h_action=deviceinfo;h_device=SER:;h_devicetype=ingenico_rba", H_ERRCODE_INVALID_PARAM,
       "Invalid device specified: Missing path component"},
      {"h_action=deviceinfo;h_device=HID", H_ERRCODE_MISSING_PARAM,
       "Missing parameter: h_device and h_devicetype must be specified together"},
      {"h_action=deviceinfo;h_device=HID;h_devicetype=nosuch", H_ERRCODE_INVALID_USE,
       "Unknown h_devicetype"},
      {"h_action=deviceinfo", H_ERRCODE_MISSING_PARAM,
       "Missing parameter: h_device and h_devicetype must be specified for this h_action"},
      {"h_action=txnstart", H_ERRCODE_MISSING_PARAM,
       "Missing parameter: h_device and h_devicetype must be specified for this h_action"},
      {"h_action=deviceinfo;h_flags=guionly;h_device=HID:SIM0001;h_devicetype=ingenico_rba",
       H_ERRCODE_INVALID_USE, "GUIONLY flag cannot be used with h_actions that require a device"},
  };
  expect_answers(
      cases, [this](const std::string& q) { return verify(q); }, "t_dev", "no");
  // No operation reached the double, which shows that the refusals come before the open and not
  // after it.
  EXPECT_TRUE(scripted::calls().empty());
}

// A txnrequest may run on the window, so a missing device is no error: setup ends the machine
// without a result, a handle or a uid.
TEST_F(VerifyDevice, RequestWithoutDeviceThatCanUseTheWindowVerifiesNothing) {
  open_one();
  Reply r = verify("h_action=txnrequest");
  EXPECT_EQ(r.result, H_ERRCODE_FAILURE_INITIAL) << pair_of(r, "verbiage");
  EXPECT_EQ(pair_of(r, "t_dev"), "no");
  EXPECT_EQ(pair_of(r, "t_uid"), "");
}

TEST_F(VerifyDevice, SerialLocationThatIsNotACharacterDeviceCannotBeCreated) {
  open_one();
  const std::string file = dir_.file("not-a-port");
  // The file exists, so the creation fails on what the path is and not because it is missing.
  write_file(file, "x");
  Reply r = verify("h_action=deviceinfo;h_devicetype=ingenico_rba;h_device=SER:" + file);
  EXPECT_EQ(r.result, H_ERRCODE_DEVICE_ERROR);
  EXPECT_EQ(pair_of(r, "verbiage"), "Could not open device: create failed");
  // The uid is built from the location and the device type, and the same text is the key of the
  // in-use mark checked below.
  EXPECT_TRUE(has(log(), "Failed to create device SER:" + file + ":ingenico_rba"));
  // The mark it took goes with the request.
  EXPECT_EQ(h_devices_holder(("SER:" + file + ":ingenico_rba").c_str()), "");
}

TEST_F(VerifyDevice, DeviceHeldByAnotherRequestAnswersItsHolder) {
  open_one();
  // The mark is taken directly under another request id, so the request below meets a device that
  // is already held.
  ASSERT_TRUE(h_devices_inuse_mark(kUid, "holder-1", false));
  Reply r = verify(std::string("h_action=deviceinfo;") + kDevice);
  EXPECT_EQ(r.result, H_ERRCODE_DEVICE_INUSE);
  EXPECT_EQ(pair_of(r, "verbiage"), "Device is currently in use by another caller");
  // The answer carries the holder's id in `h_id`, not `req-1`. `t_uid` stays empty because the
  // transaction takes the uid only after it has the mark.
  EXPECT_EQ(pair_of(r, "h_id"), "holder-1");
  EXPECT_EQ(pair_of(r, "t_uid"), "");
  EXPECT_TRUE(scripted::calls().empty());
  // The refused request's end leaves the holder's mark alone.
  EXPECT_EQ(h_devices_holder(kUid), "holder-1");
}

// Follows the plain path: open, terminal information, the record of the open, the checks, then the
// record of the user. No retry state is entered, hence the single open call.
TEST_F(VerifyDevice, OpenIdentifiesTheDeviceAndRecordsItsOpenAndUser) {
  open_one();
  Reply r = verify(std::string("h_action=deviceinfo;") + kDevice);
  ASSERT_EQ(r.result, H_ERRCODE_FAILURE_INITIAL) << pair_of(r, "verbiage");
  EXPECT_EQ(pair_of(r, "t_uid"), kUid);
  EXPECT_EQ(pair_of(r, "t_serial"), kSid);
  EXPECT_EQ(pair_of(r, "t_caps"), std::to_string(kCaps));
  EXPECT_EQ(pair_of(r, "t_opened"), "1");
  // Both writes land in the same row, found by serial: the open sets the time stamp and the last
  // state sets user 42.
  const auto rows =
      db().rows("SELECT userid, last_open_ts > 0 FROM terminal WHERE sid = ?", {K_sql_text(kSid)});
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"42", "1"}}));
  EXPECT_EQ(scripted::calls_of("open").size(), 1u);
  // The handle stays in the device map for the next request of the uid; the mark went with the
  // request.
  EXPECT_EQ(h_devices_holder(kUid), "");
}

TEST_F(VerifyDevice, SwappedDeviceIsOpenedOnceMoreWithANewSerial) {
  scripted::OpScript open;
  // Only one answer is queued, so the first open reports the swap and the second gets the double's
  // normal answer.
  open.queue.push_back(answer(KD_RESULT_DEVICE_SWAPPED, {{"serialnum", "SIM0002"}}));
  open_one(kCaps, {{"open", open}});
  Reply r = verify(std::string("h_action=deviceinfo;") + kDevice);
  ASSERT_EQ(r.result, H_ERRCODE_FAILURE_INITIAL) << pair_of(r, "verbiage");
  // 15 is 0xF, the load needs that the swap branch sets so that the new device is loaded with
  // everything.
  EXPECT_EQ(pair_of(r, "t_needs"), "15");
  EXPECT_EQ(scripted::calls_of("open").size(), 2u);
  EXPECT_EQ(pair_of(r, "t_opened"), "1");
}

TEST_F(VerifyDevice, OpenFailuresNameTheDevicesAnswer) {
  struct Case {
    const char* name;
    std::vector<scripted::Answer> opens;
    const char* verbiage;
  };
  // A missing error text is replaced by the result's name, which is why TIMEOUT appears twice. The
  // "r" in the last text marks the second open, whose failure is not retried even when it is
  // another swap.
  const Case cases[] = {
      {"first open",
       {answer(KD_RESULT_DEVICE_ERROR, {{"error", "no link"}})},
       "Could not open device: (DEVICE_ERROR) no link"},
      {"first open without error text",
       {answer(KD_RESULT_TIMEOUT)},
       "Could not open device: (TIMEOUT) TIMEOUT"},
      {"open after a swap",
       {answer(KD_RESULT_DEVICE_SWAPPED, {{"serialnum", "SIM0002"}}),
        answer(KD_RESULT_DEVICE_SWAPPED, {{"serialnum", "SIM0003"}})},
       "Could not open device r: (DEVICE_SWAPPED) DEVICE_SWAPPED"},
  };
  scripted::OpScript open;
  // All answers go into one queue in case order, four in total. The first two cases use one each
  // and the swap case uses two, so adding or moving a case must keep each request's number of
  // opens equal to its list.
  for (const Case& c : cases)
    for (const scripted::Answer& a : c.opens) open.queue.push_back(a);
  open_one(kCaps, {{"open", open}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = verify(std::string("h_action=deviceinfo;") + kDevice);
    EXPECT_EQ(r.result, H_ERRCODE_DEVICE_ERROR);
    EXPECT_EQ(pair_of(r, "verbiage"), c.verbiage);
    // The opened flag is set only after the terminal information was read, so a failed open leaves
    // it at 0 and, as checked below, never asks for that information.
    EXPECT_EQ(pair_of(r, "t_opened"), "0");
  }
  EXPECT_EQ(scripted::calls_of("info").size(), 0u);
}

TEST_F(VerifyDevice, TerminalChecksRefuseWhatTheDeviceCannotDo) {
  // The device can only read cards by stripe, so the checks for key entry and MACing both fail
  // although the open succeeds.
  open_one(KD_CAP_MSR);
  // Each request ends with a semicolon because the device pair is appended to it.
  const Refusal cases[] = {
      {"h_action=txnrequest;h_flags=key;", H_ERRCODE_INVALID_PARAM,
       "h_devicetype provided does not support KEY entry"},
      {"h_action=passthroughmac;", H_ERRCODE_INVALID_USE,
       "MACing is required but device cannot perform MACing"},
  };
  expect_answers(cases, [this](const std::string& q) { return verify(q + kDevice); });
  // The date and time are set in the state after the checks, so a refused request must not get
  // that far.
  EXPECT_TRUE(scripted::calls_of("set_datetime").empty());
}

TEST_F(VerifyDevice, DeviceloadDestroysTheKeptHandleAndOpensAfresh) {
  open_one();
  // The first request leaves an open handle in the device map, which is the precondition for the
  // destroy path of the deviceload.
  ASSERT_EQ(verify(std::string("h_action=deviceinfo;") + kDevice).result,
            H_ERRCODE_FAILURE_INITIAL);
  const size_t opens = scripted::calls_of("open").size();
  Reply r = verify(std::string("h_action=deviceload;") + kDevice);
  ASSERT_EQ(r.result, H_ERRCODE_FAILURE_INITIAL) << pair_of(r, "verbiage");
  // The deviceload finds the kept handle, destroys it, finds none on the second setup pass and
  // opens a new one: exactly one open more than before.
  EXPECT_EQ(scripted::calls_of("open").size(), opens + 1);
  EXPECT_TRUE(has(log(), "DEVICE '" + std::string(kUid) + "' CLOSE - D"));
  // A merchant without EMV: the device's load id is the default one, and its record is set.
  EXPECT_EQ(db().value("SELECT loadid FROM loadid_info WHERE userid = 42"), H_DEFAULT_LOADID);
}

TEST_F(VerifyDevice, RecordUseridWritesTheUserOfTheDevicesRow) {
  open_one();
  // The row must exist beforehand because the function updates by serial and does not insert. Its
  // user 1 differs from 77, so the change is visible.
  db().exec("INSERT INTO terminal (sid, userid) VALUES (?, 1)", {K_sql_text(kSid)});
  // A bare transaction is enough here: the function reads only the serial and the user id.
  h_txn_s txn;
  txn.dev_serial = kSid;
  txn.user_id = 77;
  EXPECT_TRUE(h::verify::record_userid(&txn));
  EXPECT_EQ(db().value("SELECT userid FROM terminal"), "77");
}

// ---- the window ----

struct FakeWindow {
  // Static members, since the one window object reads them on every call. A test changes what the
  // window can do by installing again, which also sets the count back to 0.
  static inline unsigned features = 0;
  static inline int shown = 0;
  static void install(unsigned f) {
    features = f;
    shown = 0;
    struct Window final : h::gui::Window {
      unsigned features() override { return FakeWindow::features; }
      void show() override { ++shown; }
    };
    // Static because the gui code is given its address and uses it after this function has
    // returned.
    static Window window;
    h_gui_set_window(&window);
    // A failed ASSERT leaves only this function, so the test that called it still runs on, though
    // it is reported as failed.
    ASSERT_TRUE(h_gui_init(nullptr, nullptr, H_GUI_MODE_NORMAL, nullptr, 0));
  }
  static void remove() {
    h_gui_destroy();
    h_gui_set_window(nullptr);
  }
};

class VerifyGui : public VerifyDevice {
 protected:
  // Runs for the tests without a window too, so one test's window is never left for the next.
  void TearDown() override {
    VerifyDevice::TearDown();
    FakeWindow::remove();
  }
  // Only the window machine runs, so no device verification has set `dev_uid`, and the window is
  // asked as if no device were named.
  Reply verify_gui(const std::string& request) {
    return run_request("h_id=req-1;t_user=42;" + request,
                       device_test_machine({h_create_state_machine_verify_gui()}));
  }
};

TEST_F(VerifyGui, WithoutWindow) {
  open_one();
  // The first two cases need a window. The deviceinfo is not a window action and deviceonly asks
  // for none, so both pass without one.
  const Refusal cases[] = {
      {"h_action=txnrequest;h_flags=guionly", H_ERRCODE_INVALID_USE,
       "GUI only requested but GUI not supported"},
      {"h_action=cardrequest", H_ERRCODE_INVALID_USE, "GUI does not support this action"},
      {"h_action=deviceinfo", H_ERRCODE_FAILURE_INITIAL, nullptr},
      {"h_action=txnrequest;h_flags=deviceonly", H_ERRCODE_FAILURE_INITIAL, nullptr},
  };
  expect_answers(
      cases, [this](const std::string& q) { return verify_gui(q); }, "t_gui", "0");
}

TEST_F(VerifyGui, WindowMustTakeTheEntryAsked) {
  open_one();
  FakeWindow::install(H_GUI_FEATURE_SWIPE);
  const Refusal cases[] = {
      {"h_action=txnrequest;h_flags=key", H_ERRCODE_INVALID_PARAM,
       "GUI does not support KEY entry"},
      {"h_action=txnrequest", H_ERRCODE_FAILURE_INITIAL, nullptr},
  };
  // `t_gui` is 1 even for the refused case, because the window is marked and noted before its
  // features are checked.
  expect_answers(
      cases, [this](const std::string& q) { return verify_gui(q); }, "t_gui", "1");
  FakeWindow::install(H_GUI_FEATURE_KEYED);
  Reply r = verify_gui("h_action=txnrequest");
  EXPECT_EQ(pair_of(r, "verbiage"), "GUI does not support SWIPE entry");
  // The food amount is refused only for keyed entry, so this request needs the key flag to reach
  // that check.
  r = verify_gui("h_action=txnrequest;h_flags=key;h_foodamount=1.00");
  EXPECT_EQ(pair_of(r, "verbiage"), "GUI does not support EBT FS qualified KEYED entry");
  const int before = FakeWindow::shown;
  r = verify_gui("h_action=txnrequest;h_flags=key");
  EXPECT_EQ(r.result, H_ERRCODE_FAILURE_INITIAL) << pair_of(r, "verbiage");
  // A request that passes shows the window once; the two refused ones above ended before the show
  // state.
  EXPECT_EQ(FakeWindow::shown, before + 1);
}

TEST_F(VerifyGui, WindowHeldByAnotherRequestIsRefused) {
  open_one();
  // Both entry features are on, so the mark is the only thing left that can refuse the request.
  FakeWindow::install(H_GUI_FEATURE_SWIPE | H_GUI_FEATURE_KEYED);
  h_txn_s holder;
  holder.h_id = "holder-1";
  ASSERT_TRUE(h_devices_inuse_mark_gui(&holder));
  Reply r = verify_gui("h_action=txnrequest");
  EXPECT_EQ(r.result, H_ERRCODE_DEVICE_INUSE);
  EXPECT_EQ(pair_of(r, "verbiage"), "GUI is currently in use by another caller");
  EXPECT_EQ(pair_of(r, "t_gui"), "0");
  // The mark was taken outside a request run, so the test gives it back itself.
  h_devices_inuse_unmark_gui();
}

}  // namespace
}  // namespace h::flowtest
