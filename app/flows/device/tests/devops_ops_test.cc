// The device operation machines against a scripted driver: the texts of each outcome, the
// capability refusals that never touch the device, the no-paper display, upload, terminal
// information, and how the device-done machine keeps, closes or destroys the device.

#include <stdlib.h>

#include "core/process/process.h"
#include "devops_testing.h"
#include "flows/device/device_misc.h"
#include "flows/merchant/merchinfo.h"

namespace h::flowtest {
namespace {

// Runs single device operations through their state machines and compares the reply with the calls
// the scripted driver recorded. The usual path is to open the device, script an answer in g_dev,
// run a request with chosen capabilities, then read the reply and g_dev.called. Capabilities
// decide whether the driver is reached at all, so many checks are about calls that must not
// happen. A request also ends the use of the device, by closing, keeping or destroying the handle,
// which is why tests reopen it before the next request. The derived key fixture adds a transaction
// with a pending key pair and looks at the key store afterwards.
class DevopsOps : public DevopsTest {
 protected:
  void SetUp() override {
    DevopsTest::SetUp();
    open();
    ASSERT_NE(open_device(), nullptr);
  }
  // Whether the device still answers an operation (closed devices answer NOTOPEN).
  bool device_open() {
    // The immediate return code is the answer, so the callback can be empty.
    const bool open =
        KD_dev_condition(
            dev_, [](KD_result_t, K_hash_dict_t*, void*) {}, nullptr) == KD_RESULT_SUCCESS;
    // Lets the started operation finish, so that its callback is not left over for the next step
    // of the test.
    K_event_loop_run_until_idle(el_);
    return open;
  }
  std::string value(const Reply& r, const std::string& key) {
    auto it = r.pairs.find(key);
    return it == r.pairs.end() ? "<none>" : it->second;
  }
};

TEST_F(DevopsOps, EachOutcomeOfTheSimpleOperationsHasItsText) {
  struct Case {
    const char* name;
    // A function rather than a machine, so each case gets a fresh machine at the moment it runs.
    K_state_machine_t* (*make)();
    const char* request;
    uint32_t caps;
    const char* op;  // the scripted operation answered
    DevAnswer answer;
    int result;
    const char* verbiage;
    size_t calls;  // of `op`
  };
  // Errors are worded as operation, result name and driver text: KD_RESULT_PAPERJAM with
  // "error=jam at the cutter" gives "Failure - Print: (PAPERJAM) jam at the cutter". When the
  // driver's text is empty, the result name takes its place, hence "(GENERICFAIL) GENERICFAIL". An
  // answer of {} counts as success. Cases with 0 calls are refused for lack of a capability, so
  // their scripted answer is not used. A condition that is not supported and a drawer that is
  // already open both count as success.
  const Case cases[] = {
      {"condition",
       h_create_state_machine_device_condition,
       "h_action=devicecondition",
       0,
       "condition",
       {KD_RESULT_SUCCESS, "paper=ok"},
       H_ERRCODE_SUCCESS,
       "Condition returned",
       1},
      {"condition not supported",
       h_create_state_machine_device_condition,
       "h_action=devicecondition",
       0,
       "condition",
       {KD_RESULT_FUNCNOTSUPPORTED, ""},
       H_ERRCODE_SUCCESS,
       "Condition returned",
       1},
      {"condition timeout",
       h_create_state_machine_device_condition,
       "h_action=devicecondition",
       0,
       "condition",
       {KD_RESULT_TIMEOUT, ""},
       H_ERRCODE_TIMEOUT,
       "Timeout reading device condition",
       1},
      {"condition error",
       h_create_state_machine_device_condition,
       "h_action=devicecondition",
       0,
       "condition",
       {KD_RESULT_DEVICE_ERROR, "error=jammed"},
       H_ERRCODE_DEVICE_ERROR,
       "Failure - Condition: (DEVICE_ERROR) jammed",
       1},
      {"condition error with empty text",
       h_create_state_machine_device_condition,
       "h_action=devicecondition",
       0,
       "condition",
       {KD_RESULT_GENERICFAIL, "error="},
       H_ERRCODE_DEVICE_ERROR,
       "Failure - Condition: (GENERICFAIL) GENERICFAIL",
       1},
      {"print without printer",
       h_create_state_machine_device_print,
       "h_action=deviceprint;h_text=hello",
       0,
       "print",
       {},
       H_ERRCODE_ACTION_NOT_SUPPORTED,
       "Device does not support printing",
       0},
      {"print",
       h_create_state_machine_device_print,
       "h_action=deviceprint;h_text=hello",
       KD_CAP_PRINT,
       "print",
       {},
       H_ERRCODE_SUCCESS,
       "Receipt printed",
       1},
      {"print error",
       h_create_state_machine_device_print,
       "h_action=deviceprint;h_text=hello",
       KD_CAP_PRINT,
       "print",
       {KD_RESULT_PAPERJAM, "error=jam at the cutter"},
       H_ERRCODE_DEVICE_ERROR,
       "Failure - Print: (PAPERJAM) jam at the cutter",
       1},
      {"reboot without reboot",
       h_create_state_machine_device_reboot,
       "h_action=devicereboot",
       0,
       "reboot",
       {},
       H_ERRCODE_ACTION_NOT_SUPPORTED,
       "Device does not support rebooting",
       0},
      {"barcode without reader",
       h_create_state_machine_barcode_read,
       "h_action=readbarcode",
       0,
       "barcode",
       {},
       H_ERRCODE_ACTION_NOT_SUPPORTED,
       "Device is not barcode read capable",
       0},
      {"barcode",
       h_create_state_machine_barcode_read,
       "h_action=readbarcode",
       KD_CAP_BARCODEREAD,
       "barcode",
       {KD_RESULT_SUCCESS, "barcode=0123"},
       H_ERRCODE_SUCCESS,
       "Barcode returned",
       1},
      {"barcode timeout",
       h_create_state_machine_barcode_read,
       "h_action=readbarcode",
       KD_CAP_BARCODEREAD,
       "barcode",
       {KD_RESULT_TIMEOUT, ""},
       H_ERRCODE_TIMEOUT,
       "Timeout while reading barcode",
       1},
      {"drawer without drawer",
       h_create_state_machine_cashdrawer_open,
       "h_action=opencashdrawer",
       0,
       "cashdrawer",
       {},
       H_ERRCODE_ACTION_NOT_SUPPORTED,
       "Device is not cash drawer capable",
       0},
      {"drawer already open",
       h_create_state_machine_cashdrawer_open,
       "h_action=opencashdrawer",
       KD_CAP_CASHDRAWER,
       "cashdrawer",
       {KD_RESULT_ALREADYOPEN, ""},
       H_ERRCODE_SUCCESS,
       "Open",
       1},
      {"drawer not open",
       h_create_state_machine_cashdrawer_open,
       "h_action=opencashdrawer",
       KD_CAP_CASHDRAWER,
       "cashdrawer",
       {KD_RESULT_NOTOPEN, ""},
       H_ERRCODE_DEVICE_ERROR,
       "Failed to open drawer",
       1},
      {"drawer timeout",
       h_create_state_machine_cashdrawer_open,
       "h_action=opencashdrawer",
       KD_CAP_CASHDRAWER,
       "cashdrawer",
       {KD_RESULT_TIMEOUT, ""},
       H_ERRCODE_TIMEOUT,
       "Timeout wiating for cash drawer open",
       1},
      {"drawer error",
       h_create_state_machine_cashdrawer_open,
       "h_action=opencashdrawer",
       KD_CAP_CASHDRAWER,
       "cashdrawer",
       {KD_RESULT_DEVICE_ERROR, "error=stuck"},
       H_ERRCODE_DEVICE_ERROR,
       "Failure - Open cash drawer: (DEVICE_ERROR) stuck",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each request closes the device (or destroys it after a device error).
    ASSERT_NE(open_device(), nullptr);
    // The driver's state is global to the test. Old calls would spoil the count, and an old answer
    // could apply to a later case.
    g_dev.calls.clear();
    g_dev.answers.clear();
    g_dev.answers[c.op] = c.answer;
    Reply r = run_on_device(c.request, c.make(), c.caps);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(value(r, "verbiage"), c.verbiage);
    EXPECT_EQ(g_dev.called(c.op).size(), c.calls);
  }
}

TEST_F(DevopsOps, SuccessfulOperationsAnswerWhatTheDeviceGave) {
  // The driver's pairs reach the reply under their own names.
  g_dev.answers["condition"] = {KD_RESULT_SUCCESS, "paper=low;battery=80"};
  Reply r = run_on_device("h_action=devicecondition", h_create_state_machine_device_condition(), 0);
  EXPECT_EQ(value(r, "paper"), "low");
  EXPECT_EQ(value(r, "battery"), "80");

  // Unlike the condition pairs, the barcode is renamed: the driver gives barcode, the reply
  // carries h_barcode.
  g_dev.answers["barcode"] = {KD_RESULT_SUCCESS, "barcode=0123456789012"};
  ASSERT_NE(open_device(), nullptr);
  r = run_on_device("h_action=readbarcode", h_create_state_machine_barcode_read(),
                    KD_CAP_BARCODEREAD);
  EXPECT_EQ(value(r, "h_barcode"), "0123456789012");

  ASSERT_NE(open_device(), nullptr);
  // The line break in h_text must reach the driver unchanged and in one print call.
  r = run_on_device("h_action=deviceprint;h_text=line 1\nline 2",
                    h_create_state_machine_device_print(), KD_CAP_PRINT);
  EXPECT_EQ(g_dev.called("print"), std::vector<std::string>{"print:line 1\nline 2"});
}

TEST_F(DevopsOps, DeviceInfoAnswersTheTerminalDataWithItsCapabilities) {
  // The info machine answers with what the read machine fetched, so the two run in this order as
  // states 1 and 2 of one parent.
  K_state_machine_t* m = K_state_machine_create(0, "Info", H_SM_FLAGS);
  K_state_machine_t* read = h_create_state_machine_read_terminfo();
  K_state_machine_t* info = h_create_state_machine_device_info();
  K_state_machine_insert_sub_state_machine(m, 1, 0, "read", read, nullptr, nullptr, nullptr, 0);
  K_state_machine_insert_sub_state_machine(m, 2, 0, "info", info, nullptr, nullptr, nullptr, 0);
  // The test releases its own read and info machines once they are inserted. The parent goes to
  // run_on_device and is not destroyed here.
  K_state_machine_destroy(read);
  K_state_machine_destroy(info);
  // The blanks around the serial number are deliberate: "  SIM0001 " has to come back as
  // "SIM0001".
  g_dev.answers["info"] = {KD_RESULT_SUCCESS, "serialnum=  SIM0001 ;model=iSC250"};
  // The request itself is run with capabilities 0, so the names in device_functionality come from
  // these driver flags.
  g_dev.caps = KD_CAP_EMV | KD_CAP_MSR | KD_CAP_CONFIRM;
  Reply r = run_on_device("h_action=deviceinfo;h_devicetype=ingenico_rba", m, 0);
  EXPECT_EQ(r.result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(value(r, "verbiage"), "Device info");
  EXPECT_EQ(value(r, "code"), "AUTH");
  EXPECT_EQ(value(r, "serialnum"), "SIM0001");
  EXPECT_EQ(value(r, "model"), "iSC250");
  EXPECT_EQ(value(r, "device_functionality"), "EMV|MSR|CONFIRM");
  EXPECT_EQ(value(r, "h_version"), h_version);
}

TEST_F(DevopsOps, CardReaderWithoutSerialNumberIsRefused) {
  // A serial number of blanks only is trimmed to nothing and counts as missing for a device that
  // reads cards.
  g_dev.answers["info"] = {KD_RESULT_SUCCESS, "serialnum=   "};
  Reply r =
      run_on_device("h_action=deviceinfo", h_create_state_machine_read_terminfo(), KD_CAP_MSR);
  EXPECT_EQ(r.result, H_ERRCODE_DEVICE_ERROR);
  EXPECT_EQ(value(r, "verbiage"), "No serial number found");
  ASSERT_NE(open_device(), nullptr);
  // Here the read itself fails, which has a different text from a read that brings no serial
  // number.
  g_dev.answers["info"] = {KD_RESULT_DEVICE_ERROR, ""};
  r = run_on_device("h_action=deviceinfo", h_create_state_machine_read_terminfo(), 0);
  EXPECT_EQ(value(r, "verbiage"), "Could not get terminal data");
}

TEST_F(DevopsOps, OutOfPaperShowsNoPaperForSixSecondsThenClearsTheScreen) {
  g_dev.answers["print"] = {KD_RESULT_NOPAPER, ""};
  // Taken from the test's event clock in milliseconds, so the six seconds are measured in
  // simulated time.
  const int64_t start = K_event_clock_now_ms(clock_);
  Reply r = run_on_device("h_action=deviceprint;h_text=x", h_create_state_machine_device_print(),
                          KD_CAP_PRINT | kDisplay);
  EXPECT_EQ(r.result, H_ERRCODE_NO_PAPER);
  EXPECT_EQ(value(r, "verbiage"), "Could not print receipt - No paper");
  // The first entry shows the text. The second has no text after "display" and is the clearing of
  // the screen.
  EXPECT_EQ(g_dev.called("display"), (std::vector<std::string>{"display:NO PAPER", "display"}));
  EXPECT_GE(K_event_clock_now_ms(clock_) - start, 6000);
}

TEST_F(DevopsOps, OutOfPaperWithoutTextDisplayShowsNothing) {
  g_dev.answers["print"] = {KD_RESULT_NOPAPER, ""};
  // Only the display capability differs from the test above; the result code stays the same.
  Reply r = run_on_device("h_action=deviceprint;h_text=x", h_create_state_machine_device_print(),
                          KD_CAP_PRINT);
  EXPECT_EQ(r.result, H_ERRCODE_NO_PAPER);
  EXPECT_TRUE(g_dev.called("display").empty());
}

TEST_F(DevopsOps, UploadOfEmptyDataAsksForRebootAndDestroysTheHandle) {
  g_dev.caps = KD_CAP_UPLOAD;
  g_dev.needs_reboot = true;
  // h_b64data is present but empty, which is a valid upload of no bytes. The driver records name
  // and size, so the call reads "upload:logo.png:0".
  Reply r = run_on_device("h_action=deviceupload;h_b64data=;h_filename=logo.png",
                          h_create_state_machine_device_upload(), KD_CAP_UPLOAD);
  EXPECT_EQ(r.result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(value(r, "verbiage"), "Data uploaded");
  EXPECT_EQ(value(r, "h_needreboot"), "yes");
  EXPECT_EQ(g_dev.called("upload"), std::vector<std::string>{"upload:logo.png:0"});
  // After an upload that needs a reboot no handle is kept, so the next request has to open the
  // device anew.
  EXPECT_EQ(kept(), nullptr);
}

TEST_F(DevopsOps, UploadDecodesTheDataAndRefusesPathsInTheName) {
  g_dev.caps = KD_CAP_UPLOAD;
  // QUJD is base64 for the three bytes "ABC", hence the size 3 in the recorded call.
  Reply r = run_on_device("h_action=deviceupload;h_b64data=QUJD;h_filename=a.bin",
                          h_create_state_machine_device_upload(), KD_CAP_UPLOAD);
  EXPECT_EQ(value(r, "h_needreboot"), "<none>");
  EXPECT_EQ(g_dev.called("upload"), std::vector<std::string>{"upload:a.bin:3"});

  // Covers a parent path, a subdirectory, a backslash and a bare "..". Each must be refused before
  // the driver sees the name, even though the data is valid.
  for (const char* name : {"../a.bin", "dir/a.bin", "a\\b", ".."}) {
    SCOPED_TRACE(name);
    ASSERT_NE(open_device(), nullptr);
    g_dev.calls.clear();
    r = run_on_device(std::string("h_action=deviceupload;h_b64data=QUJD;h_filename=") + name,
                      h_create_state_machine_device_upload(), KD_CAP_UPLOAD);
    EXPECT_EQ(r.result, H_ERRCODE_INVALID_PARAM);
    EXPECT_TRUE(g_dev.called("upload").empty());
  }
  ASSERT_NE(open_device(), nullptr);
  // The name is valid again, so only the missing upload capability can cause this refusal.
  r = run_on_device("h_action=deviceupload;h_b64data=QUJD;h_filename=a.bin",
                    h_create_state_machine_device_upload(), 0);
  EXPECT_EQ(value(r, "verbiage"), "Device does not support upload");
}

TEST_F(DevopsOps, DeviceDoneClosesKeepsOpenOrDestroys) {
  // Without persistdevice the handle is closed and kept for the next request.
  run_on_device("h_action=devicecondition", h_create_state_machine_device_condition(), 0);
  // Kept and open are separate: the same handle is still held, yet it no longer answers
  // operations.
  EXPECT_EQ(kept(), dev_);
  EXPECT_FALSE(device_open());
  EXPECT_TRUE(g_dev.called("reset_state").empty());

  // persistdevice resets the device and keeps it open.
  ASSERT_NE(open_device(), nullptr);
  run_on_device("h_action=devicecondition;h_flags=persistdevice",
                h_create_state_machine_device_condition(), 0);
  // The calls are not cleared in this test. The count was 0 after the first request, so this one
  // reset is due to persistdevice.
  EXPECT_EQ(g_dev.called("reset_state").size(), 1u);
  EXPECT_EQ(kept(), dev_);
  EXPECT_TRUE(device_open());

  // A device that connected in over IP is closed all the same.
  ASSERT_NE(open_device(), nullptr);
  run_on_device("h_action=devicecondition;h_flags=persistdevice",
                h_create_state_machine_device_condition(), 0, "IPCLIENT:SN42:bbpos_cros");
  EXPECT_FALSE(device_open());

  // A reset the device refuses destroys the handle.
  ASSERT_NE(open_device(), nullptr);
  // The answer stays scripted from here on, which is why this case comes last.
  g_dev.answers["reset_state"] = {KD_RESULT_DEVICE_ERROR, ""};
  run_on_device("h_action=devicecondition;h_flags=persistdevice",
                h_create_state_machine_device_condition(), 0);
  EXPECT_EQ(kept(), nullptr);
}

TEST_F(DevopsOps, ChipCompletionSendsTheHostAnswerOrUnableToGoOnline) {
  struct Case {
    const char* name;
    uint32_t emv_flags;
    const char* host_icc;
    bool standin;
    const char* sent;  // nullptr: nothing sent
  };
  // With flags 0x20 nothing is sent, even though host data is there. With 0x40 the host data goes
  // to the device as it is, unless it is empty or the approval came from standin. In those two
  // cases the device gets 8A025A33 instead; the standin case has host data set to show that it is
  // ignored.
  const Case cases[] = {
      {"no completion needed", 0x20, "910A0102", false, nullptr},
      {"host answer", 0x40, "910A0102", false, "complete:910A0102"},
      {"no host answer", 0x40, "", false, "complete:8A025A33"},
      {"approved in standin", 0x40, "910A0102", true, "complete:8A025A33"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(open_device(), nullptr);
    g_dev.calls.clear();
    h_txn_t* txn =
        start_on_device("h_action=devicecondition", h_create_state_machine_emvcomplete_mini(), 0);
    // The machine has been started but the loop has not turned yet, so these values are in place
    // before it runs.
    txn->emv_flags = c.emv_flags;
    txn->kel_host_icc = c.host_icc;
    txn->outcome = c.standin ? H_OUTCOME_APPROVED : H_OUTCOME_DECLINED;
    txn->standin_approved = c.standin;
    run_advancing([&] { return h_txn_running_cnt() == 0; });
    if (c.sent)
      EXPECT_EQ(g_dev.called("complete"), std::vector<std::string>{c.sent});
    else
      EXPECT_TRUE(g_dev.called("complete").empty());
  }
}

TEST_F(DevopsOps, WaitMessageNeedsTheTextDisplay) {
  // The machine displays the text only when the transaction has the text display capability. The
  // second run differs in that alone and must leave the screen untouched.
  run_on_device("h_action=devicecondition", h_create_state_machine_waitmessage(), kDisplay);
  EXPECT_EQ(g_dev.called("display"), std::vector<std::string>{"display:PLEASE WAIT"});
  ASSERT_NE(open_device(), nullptr);
  g_dev.calls.clear();
  run_on_device("h_action=devicecondition", h_create_state_machine_waitmessage(), 0);
  EXPECT_TRUE(g_dev.called("display").empty());
}

// Loads keys in the middle of a payment. The pair waits in the transaction, goes to the device,
// and reaches the key store only if the device takes it.
class DevopsKeys : public DevopsOps {
 protected:
  // A payment transaction holding a pending pair, for an Interac MAC merchant.
  h_txn_t* start_keys(uint32_t caps) {
    h_txn_t* txn =
        start_on_device("h_action=txnrequest", h_create_state_machine_loadkeys_mini(), caps);
    txn->pending_tpk = "0123456789ABCDEF";
    txn->pending_tak = "FEDCBA9876543210";
    txn->merchinfo->loaded = true;
    txn->merchinfo->features = H_MERCH_FEATURE_INTERAC_MAC;
    return txn;
  }
  // Joins both keys as "tpk/tak", so "/" means that neither is stored. Both strings are allocated
  // by the store and freed here.
  std::string stored_keys() {
    char* tpk = nullptr;
    char* tak = nullptr;
    ms_keystore_get_keys(kSerial, &tpk, &tak);
    std::string s = std::string(tpk ? tpk : "") + "/" + (tak ? tak : "");
    free(tpk);
    free(tak);
    return s;
  }
  // Waits for the transaction to end, not for a reply. Tests that expect a reply check the number
  // themselves.
  void run_to_end() {
    run_advancing([&] { return h_txn_running_cnt() == 0; });
  }
};

TEST_F(DevopsKeys, KeysAreStoredOnlyAfterTheDeviceConfirmedThem) {
  start_keys(KD_CAP_MAC);
  run_to_end();
  // Call and store are compared in the same order, tpk before tak, so a swapped pair shows up.
  EXPECT_EQ(g_dev.called("ms_keys"),
            std::vector<std::string>{"ms_keys:0123456789ABCDEF/FEDCBA9876543210"});
  EXPECT_EQ(stored_keys(), "0123456789ABCDEF/FEDCBA9876543210");
}

TEST_F(DevopsKeys, FailedLoadForgetsTheDevicesKeys) {
  // An older pair is stored first. After the failure neither it nor the pending pair may remain,
  // since it is unknown which keys the device holds.
  ms_keystore_set(kSerial, "OLD1", "OLD2");
  g_dev.answers["ms_keys"] = {KD_RESULT_DEVICE_ERROR, "error=bad key"};
  start_keys(KD_CAP_MAC);
  run_to_end();
  // Must hold before replies()[0] is read below.
  ASSERT_EQ(replies().size(), 1u);
  EXPECT_EQ(replies()[0].result, H_ERRCODE_DEVICE_NOT_LOADED);
  EXPECT_EQ(replies()[0].pairs["verbiage"], "Failure - Load Keys: (DEVICE_ERROR) bad key");
  EXPECT_EQ(stored_keys(), "/");
}

TEST_F(DevopsKeys, DeviceWithoutMacIsNotAsked) {
  // The pair is pending and the merchant uses MAC, but the device lacks the capability, so the
  // pair is neither sent nor stored.
  start_keys(0);
  run_to_end();
  EXPECT_TRUE(g_dev.called("ms_keys").empty());
  EXPECT_EQ(stored_keys(), "/");
}

}  // namespace
}  // namespace h::flowtest
