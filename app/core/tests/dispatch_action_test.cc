// comm_process_action: refusals of the request's shape, the answers given at once, credentials,
// configuration-error mode, and which requests get a machine.

#include <signal.h>

#include "core/results/results.h"
#include "dispatch_testing.h"

namespace h::testing {
namespace {

// Sends "key=value;..." requests through comm_process_action and checks what comes back. process()
// builds a transaction, holds its lock during the dispatch and copies out result, verbiage, code
// and whether a machine was returned; events_ counts deny-list events by type alongside. The cases
// also pin which check wins: a malformed request is refused before missing credentials or a
// configuration error are looked at, and a module's machine is reached only after those. Machines
// and reports are registered inside a test and cleared by the fixture's TearDown, so a test starts
// with empty slots.
constexpr char kCreds[] = "username=u;password=p";

// One row of the table below. The request is split at ';' and then at the first '=', so a value
// may hold spaces or a further '=' but no ';'.
struct Refusal {
  const char* request;
  int result;
  // Compared whole, so it must equal the dispatcher's text character for character.
  const char* verbiage;
};

// Every refusal below is answered at once and counted once as VALIDATION.
const Refusal kShapeRefusals[] = {
    {"h_id=1", H_ERRCODE_MISSING_PARAM, "Missing parameter: h_action"},
    {"h_action=", H_ERRCODE_MISSING_PARAM, "Missing parameter: h_action"},
    {"h_action=bogus", H_ERRCODE_INVALID_PARAM, "Unrecognized h_action: bogus"},
    {"h_action=COFFEE", H_ERRCODE_INVALID_PARAM, "Do I look like a coffee pot?"},
    {"h_action=make coffee", H_ERRCODE_INVALID_PARAM, "Do I look like a coffee pot?"},
    {"h_action=fortune", H_ERRCODE_INVALID_PARAM, "I'm a payment app not a fortune teller"},
    {"h_action=quote", H_ERRCODE_INVALID_PARAM, "Sorry I don't know any quotes"},
    {"h_action=Hello", H_ERRCODE_INVALID_PARAM, "bye"},
    {"h_action=hola", H_ERRCODE_INVALID_PARAM, "Guten Tag!"},
    {"h_action=hal 9000", H_ERRCODE_INVALID_PARAM,
     "I'd like to say something witty but copyright infringement... sorry"},
    {"h_action=tab", H_ERRCODE_MISSING_PARAM, "Missing parameter: h_tab"},
    {"h_action=tab;h_tab=reopen", H_ERRCODE_INVALID_PARAM, "Unrecognized h_tab: reopen"},
    {"h_action=txnrequest;h_tab=open", H_ERRCODE_INVALID_PARAM,
     "h_tab can only be specified with h_action=tab"},
    {"h_action=standin", H_ERRCODE_MISSING_PARAM, "Missing parameter: h_standin"},
    {"h_action=standin;h_standin=undo", H_ERRCODE_INVALID_PARAM, "Unrecognized h_standin: undo"},
    {"h_action=standin;h_standin=void", H_ERRCODE_INVALID_PARAM,
     "h_standin request reuqires ttid/h_ttid"},
    {"h_action=standin;h_standin=getresp", H_ERRCODE_INVALID_PARAM,
     "h_standin request reuqires ttid/h_ttid"},
    {"h_action=tab;h_tab=list;h_standin=list", H_ERRCODE_INVALID_PARAM,
     "h_standin can only be specified with h_action=standin"},
    {"h_action=txnstart;h_id=9;amount=", H_ERRCODE_INVALID_PARAM,
     "Amount cannot be specified with this action"},
    {"h_action=tab;h_tab=open;amount=5.00", H_ERRCODE_INVALID_PARAM,
     "Amount cannot be specified with this action"},
    {"h_action=txnrequest;icc=9F0206", H_ERRCODE_INVALID_PARAM, "icc cannot be provided"},
    {"h_action=txnrequest;trackdata=%B4111", H_ERRCODE_INVALID_PARAM,
     "trackdata cannot be provided"},
    {"h_action=txnrequest;e_datafieldfmt=x", H_ERRCODE_INVALID_PARAM,
     "e_datafieldfmt cannot be provided"},
    // The first card data key in the fixed order is named, whatever the request's order.
    {"h_action=txnrequest;e_id=1;icc=9F02", H_ERRCODE_INVALID_PARAM, "icc cannot be provided"},
    {"h_action=txnrequest;account=41111", H_ERRCODE_INVALID_PARAM,
     "account cannot exceed 4 digits"},
};

// The rows share one fixture, so events_ keeps growing through the loop.
TEST_F(DispatchTest, MalformedRequestsAreRefusedAtOnceAndCountedAsValidation) {
  for (const Refusal& c : kShapeRefusals) {
    SCOPED_TRACE(c.request);
    // Taken per row, so that the check is on this request's own event: the third row starts at 2
    // and must end at 3.
    const int before = events_.count(H_BL_EVENT_VALIDATION);
    Answer a = process(c.request);
    EXPECT_FALSE(a.machine);
    EXPECT_EQ(a.result, c.result);
    EXPECT_EQ(a.verbiage, c.verbiage);
    EXPECT_EQ(events_.count(H_BL_EVENT_VALIDATION), before + 1);
  }
  // Read once after the loop: a single RESTRICTED event from any row would show here.
  EXPECT_EQ(events_.count(H_BL_EVENT_RESTRICTED), 0);
}

TEST_F(DispatchTest, ValidatorRefusalIsInvalidUseWithItsMessage) {
  // Credentials are supplied so that their absence cannot be what refuses the request.
  Answer a = process(std::string("h_action=txnrequest;action=sale;h_flags=bogus;") + kCreds);
  EXPECT_EQ(a.result, H_ERRCODE_INVALID_USE);
  // Only the key's name is looked for, which leaves the validator free to change its wording.
  EXPECT_NE(a.verbiage.find("h_flags"), std::string::npos);
  EXPECT_EQ(events_.count(H_BL_EVENT_VALIDATION), 1);
}

// Four digits pass the account check from a client, while a full number passes only for an
// in-process passthrough. Reaching the credentials refusal is the proof that the shape checks were
// passed.
TEST_F(DispatchTest, ShortAccountAndInProcessPassthroughAccountPass) {
  // Past the shape checks the request needs credentials; that refusal is not counted.
  Answer a = process("h_action=txnrequest;action=sale;amount=1.00;account=4111");
  EXPECT_EQ(a.result, H_ERRCODE_MISSING_PARAM);
  EXPECT_EQ(a.verbiage, "Missing parameter: authenication data missing");
  Answer b = process("h_action=passthrough;account=4111111111111111", /*in_process=*/true);
  EXPECT_EQ(b.verbiage, "Missing parameter: authenication data missing");
  // Same request as the one before, now over the loopback connection: the in-process flag alone
  // decides between the two answers.
  Answer c = process("h_action=passthrough;account=4111111111111111");
  EXPECT_EQ(c.verbiage, "account cannot exceed 4 digits");
  // The one event belongs to the last request; the two credentials refusals add nothing.
  EXPECT_EQ(events_.count(H_BL_EVENT_VALIDATION), 1);
}

TEST_F(DispatchTest, SimpleActionsAnswerAtOnce) {
  struct Case {
    const char* request;
    int result;
    const char* verbiage;
    // Empty also stands for a reply without a code, because answer_of turns a missing pair into an
    // empty string.
    const char* code;
  };
  const Case cases[] = {
      {"h_action=version", H_ERRCODE_SUCCESS, h_version, ""},
      {"h_action=sysinfo;h_sysinfo=version", H_ERRCODE_SUCCESS, h_version, ""},
      {"h_action=docs", H_ERRCODE_ACTION_NOT_SUPPORTED, "Docs action not supported", ""},
      {"h_action=staticresponse", H_ERRCODE_SUCCESS, "OK", "SUCCESS"},
      {"h_action=sysinfo;h_sysinfo=nonsense", H_ERRCODE_INVALID_PARAM, "Unknown sysinfo action",
       ""},
      // Reports of modules that are not there cannot be made.
      {"h_action=hidlist", H_ERRCODE_INTERNAL_ERROR, "Cannot process", ""},
      {"h_action=sysinfo", H_ERRCODE_INTERNAL_ERROR, "Cannot process", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Answer a = process(c.request);
    EXPECT_FALSE(a.machine);
    EXPECT_EQ(a.result, c.result);
    EXPECT_EQ(a.verbiage, c.verbiage);
    EXPECT_EQ(a.code, c.code);
  }
  // Unlike the shape refusals, the INVALID_PARAM for an unknown sysinfo is not counted either.
  EXPECT_EQ(events_.total(), 0);
}

TEST_F(DispatchTest, ReportsComeFromTheirModules) {
  // Static so that the lambdas below, which capture nothing, can reach the counters.
  static int hid_calls = 0;
  static int stats_calls = 0;
  h_dispatch_set_report(H_DISPATCH_REPORT_HID, [](h_txn_t* txn) {
    ++hid_calls;
    h_txn_set_result_cvs(txn, H_ERRCODE_SUCCESS, "path,vendor\n");
  });
  h_dispatch_set_report(H_DISPATCH_REPORT_STATS, [](h_txn_t* txn) {
    ++stats_calls;
    h_txn_set_result(txn, H_ERRCODE_SUCCESS, nullptr);
  });
  for (const char* r : {"h_action=hidlist", "h_action=usblist"}) {
    SCOPED_TRACE(r);
    // Built by hand instead of through process(), because csv_report has to be read from the
    // transaction itself. The fixture still owns it and destroys it in TearDown.
    h_txn_t* txn = make_txn(r);
    std::lock_guard<std::mutex> lk(txn->lock);
    Answer a = answer_of(txn, comm_process_action(txn));
    EXPECT_EQ(a.result, H_ERRCODE_SUCCESS);
    EXPECT_EQ(txn->csv_report, "path,vendor\n");
  }
  EXPECT_EQ(process("h_action=sysinfo").result, H_ERRCODE_SUCCESS);
  // Both hidlist and usblist are served by the one HID report, hence two calls.
  EXPECT_EQ(hid_calls, 2);
  // A sysinfo without h_sysinfo runs the stats report.
  EXPECT_EQ(stats_calls, 1);
}

TEST_F(DispatchTest, MissingCredentialsAreRefusedWithoutDenyListEvent) {
  struct Case {
    const char* creds;
    const char* verbiage;
  };
  const Case cases[] = {
      {"username=u", "Missing parameter: password, required with username"},
      {"password=p", "Missing parameter: username, required with password"},
      {"auth_apikey_id=k", "Missing parameter: auth_apikey_secret, required with auth_apikey_id"},
      {"auth_apikey_secret=s",
       "Missing parameter: auth_apikey_id, required with auth_apikey_secret"},
      {"", "Missing parameter: authenication data missing"},
      {"username=;password=", "Missing parameter: authenication data missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.creds);
    // The rest of the request is well formed, so the credentials alone decide. Half a pair names
    // the missing key and its partner; keys with empty values are treated like no credentials at
    // all.
    Answer a = process(std::string("h_action=txnrequest;action=sale;amount=1.00;") + c.creds);
    EXPECT_FALSE(a.machine);
    EXPECT_EQ(a.result, H_ERRCODE_MISSING_PARAM);
    EXPECT_EQ(a.verbiage, c.verbiage);
  }
  EXPECT_EQ(events_.total(), 0);
}

TEST_F(DispatchTest, OwnMachinesRunWhenTheirModuleIsThereAndCannotProcessOtherwise) {
  struct Case {
    const char* request;
    // The slot the request must be served from; status and cancel share one.
    h_dispatch_machine_t kind;
  };
  const std::string creds = std::string(";") + kCreds;
  const Case cases[] = {
      {"h_action=ping", H_DISPATCH_SM_PING},
      {"h_action=blelist;h_blelist=SCAN", H_DISPATCH_SM_BLE_SCAN},
      {"h_action=status;h_id=1", H_DISPATCH_SM_RUNNING_TXN},
      {"h_action=cancel;h_id=1", H_DISPATCH_SM_RUNNING_TXN},
      {"h_action=txnfinish;h_id=1;amount=1.00", H_DISPATCH_SM_TXNFINISH},
      {"h_action=modifyconfig", H_DISPATCH_SM_MODIFYCONFIG},
      {"h_action=expirecached", H_DISPATCH_SM_EXPIRECACHED},
      {"h_action=tab;h_tab=list", H_DISPATCH_SM_TAB_STORED},
      {"h_action=standin;h_standin=list", H_DISPATCH_SM_STANDIN_STORED},
      {"h_action=tab;h_tab=force_close;ttid=5", H_DISPATCH_SM_TAB_FORCE_CLOSE},
      {"h_action=shutdown", H_DISPATCH_SM_SHUTDOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // These three are sent bare, which shows they need no credentials: otherwise the answer would
    // be MISSING_PARAM, not "Cannot process". The other rows get the pair appended, as in
    // "h_action=status;h_id=1;username=u;password=p".
    const bool needs_creds = std::string(c.request).find("ping") == std::string::npos &&
                             std::string(c.request).find("blelist") == std::string::npos &&
                             std::string(c.request).find("modifyconfig") == std::string::npos;
    const std::string request = c.request + (needs_creds ? creds : "");
    Answer missing = process(request);
    EXPECT_FALSE(missing.machine);
    EXPECT_EQ(missing.result, H_ERRCODE_INTERNAL_ERROR);
    EXPECT_EQ(missing.verbiage, "Cannot process");

    // Only this row's slot is filled, so getting a machine proves that the action maps to it.
    h_dispatch_set_machine(c.kind, [](h_txn_t*) { return done_machine("own"); });
    EXPECT_TRUE(process(request).machine);
    // Emptied again for the next row: with the slot still filled by status, cancel would get a
    // machine where "Cannot process" is expected.
    h_dispatch_set_machine(c.kind, nullptr);
  }
}

TEST_F(DispatchTest, TransactionsGoThroughTheVerificationMachine) {
  // process() would destroy the machine before its description could be read, so the steps are
  // done here.
  h_txn_t* txn = make_txn(std::string("h_action=txnrequest;action=sale;amount=1;") + kCreds);
  std::lock_guard<std::mutex> lk(txn->lock);
  K_state_machine_t* m = comm_process_action(txn);
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(K_state_machine_get_description(m), "Verify requested action");
  // answer_of is not used, so the returned machine has to be released here.
  K_state_machine_destroy(m);
}

TEST_F(DispatchTest, NewWorkIsRefusedOnceShutdownWasAsked) {
  h_start();
  nonfatal(SIGHUP);  // ignored
  // Shows that work is still accepted after SIGHUP; the identical request below then differs only
  // by the SIGTERM in between.
  EXPECT_TRUE(process(std::string("h_action=txnrequest;action=sale;amount=1;") + kCreds).machine);
  nonfatal(SIGTERM);
  Answer a = process(std::string("h_action=txnrequest;action=sale;amount=1;") + kCreds);
  EXPECT_FALSE(a.machine);
  EXPECT_EQ(a.result, H_ERRCODE_INVALID_USE);
  EXPECT_EQ(a.verbiage, "Halvani is shutting down");
  // Requests that only look at the system still answer.
  EXPECT_EQ(process("h_action=version").result, H_ERRCODE_SUCCESS);
}

TEST_F(DispatchTest, ConfigurationErrorModeAnswersWithTheProblem) {
  // The mode is set through the globals directly, after SetUp has loaded a valid file, so no
  // broken halvani.ini is needed.
  ini_status = H_INI_INVALID;
  std::snprintf(ini_error, sizeof ini_error, "payment_server/host missing from '/x/halvani.ini'");
  Answer a = process(std::string("h_action=txnrequest;action=sale;amount=1;") + kCreds);
  EXPECT_FALSE(a.machine);
  EXPECT_EQ(a.result, H_ERRCODE_INI_INVALID_PARAM);
  EXPECT_EQ(a.verbiage, ini_error);
  // Needing no credentials does not exempt ping from the configuration error.
  EXPECT_EQ(process("h_action=ping").result, H_ERRCODE_INI_INVALID_PARAM);
  // Version, docs and shape refusals come first.
  EXPECT_EQ(process("h_action=version").result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(process("h_action=coffee").verbiage, "Do I look like a coffee pot?");
  // The shutdown action still gets its machine, so that the process can be ended.
  h_dispatch_set_machine(H_DISPATCH_SM_SHUTDOWN, [](h_txn_t*) { return done_machine("shut"); });
  Answer s = process(std::string("h_action=shutdown;") + kCreds);
  EXPECT_TRUE(s.machine);
}

}  // namespace
}  // namespace h::testing
