// The request machine against the simulated payment server: what is sent, how replies are
// classed, the library timeouts, and what a failed link leaves for the flows.

#include "core/runner/kel_step.h"
#include "core/util/dict_text.h"
#include "flows/server/passthrough.h"
#include "flows/tests/flows_testing.h"
#include "kbase/tls.h"

namespace h::flowtest {
namespace {

// The first tests run tables through the link's helpers: library timeout, certificate level,
// action class and the preparation of replies for the database. The KelvaraRequest tests then run
// whole state machines against the simulated payment server and compare what arrived there with
// the reply and the log. Step callbacks are plain functions that cannot reach the fixture, so they
// record what they see in globals, which a test clears before it starts its machine. Timeout tests
// move the event loop's clock forward instead of waiting.
struct TimeoutCase {
  const char* action;
  const char* timeout;
  bool connected, standin;
  unsigned seconds;
};
// For a sale or return the result is the request's timeout plus 45 s, and 20 s more while still
// connecting: 30 gives 75 or 95, and 10 gives 55. A missing, zero or unreadable timeout counts as
// 30. The server checks ignore the request's timeout: 5 s connected and 10 s connecting, or 2 s
// and 5 s with standin. Standin does not shorten a sale.
constexpr TimeoutCase kLibraryTimeouts[] = {
    {"chkpwd", "30", true, true, 2},     {"chkpwd", "30", false, true, 5},
    {"CHKPWD", "30", true, false, 5},    {"chkpwd", "30", false, false, 10},
    {"admin", nullptr, true, false, 5},  {"emvcomplete", "30", false, true, 5},
    {"sale", "30", true, false, 75},     {"sale", "30", false, false, 95},
    {"sale", nullptr, true, true, 75},   {"sale", "0", true, false, 75},
    {"sale", "0", false, false, 95},     {"return", "10", true, false, 55},
    {"sale", "junk", true, false, 75},
};

TEST(KelvaraLibraryTimeout, ShortForServerChecksAndRequestTimeoutPlusGraceOtherwise) {
  for (const TimeoutCase& c : kLibraryTimeouts) {
    SCOPED_TRACE(std::string(c.action) + " timeout=" + (c.timeout ? c.timeout : "(none)") +
                 (c.connected ? " connected" : " connecting") + (c.standin ? " standin" : ""));
    EXPECT_EQ(h::kelvara::library_timeout(c.action, c.timeout, c.connected, c.standin),
              c.seconds);
  }
}

struct LevelCase {
  const char* word;
  int level;
  bool unknown;
};
// Null and empty mean full checking and are not reported as unknown. The word "none" is unknown
// like "bogus", so it gives full checking as well.
constexpr LevelCase kLevels[] = {
    {nullptr, K_TLS_VERIFY_FULL, false},     {"", K_TLS_VERIFY_FULL, false},
    {"CERT", K_TLS_VERIFY_VALIDATE, false},  {"validate", K_TLS_VERIFY_VALIDATE, false},
    {"Fuzzy", K_TLS_VERIFY_FUZZY, false},    {"full", K_TLS_VERIFY_FULL, false},
    {"bogus", K_TLS_VERIFY_FULL, true},      {"none", K_TLS_VERIFY_FULL, true},
};

TEST(KelvaraCertValidate, UnknownWordsNeverTurnCheckingOff) {
  for (const LevelCase& c : kLevels) {
    SCOPED_TRACE(c.word ? c.word : "(unset)");
    // Starts as false, so a helper that writes the flag just for unknown words passes too.
    bool unknown = false;
    EXPECT_EQ(h::kelvara::cert_validate_level(c.word, &unknown), c.level);
    EXPECT_EQ(unknown, c.unknown);
  }
}

struct ClassCase {
  const char* action;
  int cls;
};
// The names match in any case, as PREAUTH shows. An action without a class, such as chkpwd, gives
// 0, the same as an empty name.
constexpr ClassCase kActionClasses[] = {
    {"sale", 1},       {"PREAUTH", 1},  {"ebtfsvoucher", 1}, {"void", 2},   {"merchreturn", 2},
    {"balanceinq", 3}, {"avsonly", 4},  {"activate", 5},     {"admin", 7},  {"cardtype", 7},
    {"cashout", 8},    {"chkpwd", 0},   {"", 0},
};

TEST(KelvaraActionClass, NamesInAnyCase) {
  for (const ClassCase& c : kActionClasses) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(h_kelvara_action_get_type_from_str(c.action), c.cls);
  }
  // Null is accepted and gives the same 0 as a name without a class.
  EXPECT_EQ(h_kelvara_action_get_type_from_str(nullptr), 0);
}

TEST(KelvaraActionClass, GiftCardsTurnReturnBalanceAndAdminIntoGiftClass) {
  struct Case {
    const char* action;
    uint32_t card_class;
    int cls;
    bool emvcomplete, could_mac;
  };
  // With a gift card balanceinq moves from class 3 to 6, which also turns its emvcomplete answer
  // from false to true. A gift sale stays in class 1, so the card class does not override each
  // action.
  const Case cases[] = {
      {"return", H_CARDCLASS_GIFT, 6, true, true},   {"balanceinq", H_CARDCLASS_GIFT, 6, true, true},
      {"cardtype", H_CARDCLASS_GIFT, 6, true, true}, {"sale", H_CARDCLASS_GIFT, 1, true, true},
      {"balanceinq", 0, 3, false, true},             {"admin", 0, 7, false, false},
      {"avsonly", 0, 4, false, true},                {"activate", 0, 5, true, false},
      {"other", 0, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " card class " + std::to_string(c.card_class));
    K_hash_dict_t* req = make_request(std::string("action=") + c.action);
    h_txn_t* txn = h_txn_create(nullptr, req, nullptr);
    // The transaction is classed after the caller's dictionary is gone, so it cannot depend on
    // that dictionary staying alive.
    K_hash_dict_destroy(req);
    txn->card_class = c.card_class;
    EXPECT_EQ(h_kelvara_action_get_type(txn), c.cls);
    EXPECT_EQ(h_kelvara_emvcomplete_trantype(txn), c.emvcomplete);
    EXPECT_EQ(h_kelvara_could_mac_trantype(txn), c.could_mac);
    h_txn_destroy(txn);
  }
}

struct PrepareCase {
  const char* what;
  bool csv;
  int32_t kel_class;
  const char* resp;  // kel_resp pairs
  const char* raw;   // kel_raw
  K_state_machine_status_t status;
  int result;
  const char* verbiage;  // expected; NULL: the reply is kept in db_params
};
// The wording tells two failures apart: "failed" is for a reply class other than OK, "failure" for
// an OK reply of the wrong shape. Where CSV was asked and pairs came back, the server's verbiage
// is used if there is one, otherwise a fixed text.
constexpr PrepareCase kPrepare[] = {
    {"pairs kept", false, H_KEL_CLASS_OK, "merch_name=Shop;merch_lang=en", "",
     K_STATE_MACHINE_NEXT, 0, nullptr},
    {"decline", false, H_KEL_CLASS_DECLINED, "code=DENY;verbiage=No such merchant", "",
     K_STATE_MACHINE_ERROR, H_ERRCODE_KELVARA_ERROR, "termparams failed: No such merchant"},
    {"no link", false, H_KEL_CLASS_CONNFAIL, "", "", K_STATE_MACHINE_ERROR,
     H_ERRCODE_KELVARA_CONNFAIL, "termparams failed: Connection error"},
    {"csv kept", true, H_KEL_CLASS_OK, "", "cardtype,emv\nVISA,1\n", K_STATE_MACHINE_NEXT, 0,
     nullptr},
    {"pairs where csv was asked", true, H_KEL_CLASS_OK, "code=AUTH", "", K_STATE_MACHINE_ERROR,
     H_ERRCODE_KELVARA_DATA_MISMATCH, "termparams failure: did not return CSV data"},
    {"pairs with verbiage where csv was asked", true, H_KEL_CLASS_OK, "verbiage=Not enabled", "",
     K_STATE_MACHINE_ERROR, H_ERRCODE_KELVARA_DATA_MISMATCH, "termparams failure: Not enabled"},
    {"auth error", true, H_KEL_CLASS_AUTH_ERROR, "verbiage=Bad user", "", K_STATE_MACHINE_ERROR,
     H_ERRCODE_KELVARA_AUTH_ERROR, "termparams failed: Bad user"},
};

TEST(KelvaraPrepare, SuccessfulRepliesAreKeptForTheDatabaseStepAndFailuresExplained) {
  for (const PrepareCase& c : kPrepare) {
    SCOPED_TRACE(c.what);
    h_txn_t* txn = h_txn_create(nullptr, nullptr, nullptr);
    txn->kel_class = c.kel_class;
    // An empty string leaves kel_resp null, so the "no link" row also covers a failure that has no
    // reply pairs to take a verbiage from.
    if (*c.resp) txn->kel_resp.reset(make_request(c.resp));
    txn->kel_raw = c.raw;
    // The command name passed here serves twice: as the key in db_params and as the start of the
    // failure text.
    const K_state_machine_status_t st =
        c.csv ? h_kelvara_command_prepare_db_req_csv(txn, "termparams")
              : h_kelvara_command_prepare_db_req_kvs(txn, "termparams");
    EXPECT_EQ(st, c.status);
    if (c.verbiage) {
      EXPECT_EQ(txn->result, c.result);
      EXPECT_EQ(value_of(txn->response.get(), "verbiage"), c.verbiage);
      // After a failure nothing may remain under the command's name, or the database step could
      // take it for a good reply.
      EXPECT_EQ(value_of(txn->db_params.get(), "termparams"), "");
    } else if (c.csv) {
      EXPECT_EQ(value_of(txn->db_params.get(), "termparams"), c.raw);
    } else {
      // Pairs are kept serialized as one value and have to be read back, whereas CSV is kept byte
      // for byte. The expected values belong to the one successful pairs row; another such row
      // would need its own.
      h::Dict back(h_dict_deserialize(value_of(txn->db_params.get(), "termparams").c_str()));
      EXPECT_EQ(value_of(back.get(), "merch_name"), "Shop");
      EXPECT_EQ(value_of(back.get(), "merch_lang"), "en");
    }
    h_txn_destroy(txn);
  }
}

class KelvaraRequest : public FlowTest {
 protected:
  // Never answers a sale of 5.00; a first answered request brings the link up, so that the
  // library timeout is the connected one.
  void never_answer_and_connect() {
    // Just the rule is added here. The caller then opens the link and runs the answered sale of
    // 1.00 itself.
    paysim::Rule r = rule("sale", paysim::Act::kNoReply);
    r.when = {{"amount", "5.00"}};
    server_->add_rule(r);
  }
};

// The amount of 5.00 is the one that never_answer_and_connect leaves unanswered; without that rule
// this sale is answered normally.
constexpr char kSale[] = "h_action=passthrough;action=sale;amount=5.00;account=1111;"
                         "username=u1;password=p1";

TEST_F(KelvaraRequest, SendsCredentialsTerminalAndExtrasWithDefaultTimeout) {
  start_sim();
  open_link();
  // The transaction is built by hand because term_info and kel_extra have to be in place before
  // the runner is queued.
  K_hash_dict_t* req = make_request(kSale);
  h_txn_t* txn = h_txn_create(el_, req, comm_state_create());
  K_hash_dict_destroy(req);
  txn->term_info.reset(make_request("serialnum=SN42;amount=9.99"));
  txn->kel_extra.reset(make_request("h_groupid=g1;h_version=7"));
  txn->sm = h_create_state_machine_passthrough();
  txn->runner = sm_trans_runner;
  {
    // The runner is queued under the transaction's lock, and the inner block releases it before
    // run_until turns the loop.
    std::lock_guard g(txn->lock);
    h_txn_queue_sm_runner(txn);
  }
  run_until([&] { return !replies().empty(); }, "the reply");
  ASSERT_EQ(server_->requests().size(), 1u);
  auto sent = sim_requests()[0];
  EXPECT_EQ(sent["username"], "u1");
  EXPECT_EQ(sent["password"], "p1");
  EXPECT_EQ(sent["action"], "sale");
  // The request names no timeout, so the default of 30 is sent.
  EXPECT_EQ(sent["timeout"], "30");
  EXPECT_EQ(sent["serialnum"], "SN42");
  EXPECT_EQ(sent["amount"], "9.99") << "the terminal's pairs come after the flow's";
  EXPECT_EQ(sent["h_groupid"], "g1");
  // The flow's own h_action is not passed on to the payment server.
  EXPECT_EQ(sent.count("h_action"), 0u);
  EXPECT_EQ(replies()[0].result, H_ERRCODE_SUCCESS);
}

TEST_F(KelvaraRequest, ApiKeyCredentialsReplaceUserAndPassword) {
  start_sim();
  open_link();
  run_request("h_action=passthrough;action=sale;amount=1.00;auth_apikey_id=K1;"
              "auth_apikey_secret=S1;profile_id=P9",
              h_create_state_machine_passthrough());
  // at(0) throws if nothing was sent, where an index would read past the end.
  auto sent = sim_requests().at(0);
  EXPECT_EQ(sent["auth_apikey_id"], "K1");
  EXPECT_EQ(sent["auth_apikey_secret"], "S1");
  EXPECT_EQ(sent["profile_id"], "P9");
  // Counts the key rather than reading its value, so an empty username sent along with the API key
  // would fail the test too.
  EXPECT_EQ(sent.count("username"), 0u);
}

struct ReplyCase {
  const char* what;
  paysim::Rule rule;
  int result;
};

// Builds a declined sale with one pair set in the reply, so that a case differs from the plain
// decline in a single code.
paysim::Rule decline_with(const char* key, const char* value) {
  paysim::Rule r;
  r.action = "sale";
  r.act = paysim::Act::kDecline;
  r.set = {{key, value}};
  return r;
}

TEST_F(KelvaraRequest, RepliesAreClassedByCodeVorexAndProcessorCodes) {
  paysim::Rule csv;
  csv.action = "sale";
  csv.act = paysim::Act::kText;
  csv.text = "code,verbiage\nDENY,refused in the text\n";
  paysim::Rule approve;
  approve.action = "sale";
  approve.act = paysim::Act::kApprove;
  // The processor codes UNKNOWN and SUCCESS tell nothing about a decline, so it stays a general
  // error, while BAD_PIN makes it a processor error. An expired password is reported through
  // vorex_code and becomes an authentication error.
  const ReplyCase cases[] = {
      {"approved", approve, H_ERRCODE_SUCCESS},
      {"declined, processor code UNKNOWN", decline_with("phard_code", "UNKNOWN"),
       H_ERRCODE_KELVARA_ERROR},
      {"declined, processor code SUCCESS", decline_with("phard_code", "success"),
       H_ERRCODE_KELVARA_ERROR},
      {"declined, bad PIN", decline_with("phard_code", "BAD_PIN"), H_ERRCODE_KELVARA_PROC_ERROR},
      {"password expired", decline_with("vorex_code", "acct_passexpired"),
       H_ERRCODE_KELVARA_AUTH_ERROR},
      {"text refusal is still a reply", csv, H_ERRCODE_SUCCESS},
  };
  start_sim();
  open_link();
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.what);
    // One server and one link serve all the cases, so the previous case's rule has to go before
    // the next is added.
    server_->clear_rules();
    server_->add_rule(c.rule);
    Reply r = run_request(kSale, h_create_state_machine_passthrough());
    EXPECT_EQ(r.result, c.result);
    // The text is handed on unchanged as CSV. The DENY inside it is not read, which is why the
    // result is success.
    if (c.rule.act == paysim::Act::kText) {
      EXPECT_EQ(r.csv, c.rule.text);
    } else if (c.result != H_ERRCODE_SUCCESS) {
      EXPECT_EQ(r.pairs["code"], "DENY");
      EXPECT_EQ(r.pairs["verbiage"], "DECLINED");
    }
  }
}

TEST_F(KelvaraRequest, ClientCertificateWithoutKeyFailsEveryRequestAsMisconfiguration) {
  start_sim();
  open_link("", sim_section() + "ssl_auth_cert=" + server_->cert_file() + "\n");
  // Two rounds show that the first failure does not leave the link in a state where the next
  // request hangs or ends differently.
  for (int i = 0; i < 2; ++i) {
    Reply r = run_request(kSale, h_create_state_machine_passthrough());
    EXPECT_EQ(r.result, H_ERRCODE_KELVARA_CONNFAIL);
    EXPECT_EQ(r.pairs["verbiage"], "Failed to create Payment Server connection to (127.0.0.1:" +
                                       std::to_string(server_->port()) +
                                       "): Possible misconfiguration");
  }
  EXPECT_EQ(server_->requests_seen(), 0u);
  EXPECT_TRUE(has(log(), "Payment Server auth cert and key must BOTH be set to use SSL cert "
                         "authentication"));
}

TEST_F(KelvaraRequest, RefusedConnectionIsAConnectionFailureWithTheLibraryText) {
  start_sim();
  // Set before the link opens, so that there is no earlier connection the request could use.
  server_->set_refuse_connections(true);
  open_link();
  Reply r = run_request(kSale, h_create_state_machine_passthrough());
  EXPECT_EQ(r.result, H_ERRCODE_KELVARA_CONNFAIL);
  // The text comes from the library, so the test asks just that there is one.
  EXPECT_FALSE(r.pairs["verbiage"].empty());
  EXPECT_TRUE(has(log(), "Payment Server trans (connect) error: "));
}

// Two payment server steps in one transaction, as a sale followed by its reversal.
std::vector<int32_t> g_classes;
K_state_machine_status_t fill_sale(void* arg, uint64_t*) {
  h_txn_t* txn = static_cast<h_txn_t*>(arg);
  txn->kel_req.reset(make_request("action=sale;amount=5.00"));
  return K_STATE_MACHINE_NEXT;
}
// Returns NEXT whatever the step's status was, so the machine goes on to the second request even
// after the first has failed.
K_state_machine_status_t note_class(void* arg, K_state_machine_status_t, uint64_t*) {
  g_classes.push_back(static_cast<h_txn_t*>(arg)->kel_class);
  return K_STATE_MACHINE_NEXT;
}
// States run in the order of their ids. Each send has its own fill before it, so the second
// request does not depend on what the first left in kel_req.
K_state_machine_t* two_requests() {
  K_state_machine_t* m = K_state_machine_create(0, "two requests", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, 0, "fill", fill_sale, nullptr, 0);
  h_flow_insert_kelvara_step(m, 2, 0, "send", nullptr, note_class);
  K_state_machine_insert_state(m, 3, 0, "fill", fill_sale, nullptr, 0);
  h_flow_insert_kelvara_step(m, 4, 0, "send", nullptr, note_class);
  return m;
}

// Between the two requests the link is dropped and the settings lose their client key, so that
// the second request cannot make a connection.
std::string g_ini_path, g_misconfigured_ini;
std::vector<std::string> g_codes_seen;
// The disconnect is what makes the new settings count: with the connection still open, the second
// sale would go out over it and succeed.
K_state_machine_status_t break_link(void*, uint64_t*) {
  write_file(g_ini_path, g_misconfigured_ini);
  h_settings_init(g_ini_path.c_str());
  comm_kelvara_disconnect();
  return K_STATE_MACHINE_NEXT;
}
// An absent code is recorded as an empty string, so a reply left over from the first request would
// show up as a second "AUTH".
K_state_machine_status_t note_code(void* arg, K_state_machine_status_t, uint64_t*) {
  g_codes_seen.push_back(value_of(static_cast<h_txn_t*>(arg)->kel_resp.get(), "code"));
  return K_STATE_MACHINE_NEXT;
}

TEST_F(KelvaraRequest, AConnectionThatCannotBeMadeLeavesNoEarlierReplyBehind) {
  start_sim();
  open_link();
  g_ini_path = ini_;
  // Here the key is set without the certificate, the reverse of the half-configured case tested
  // above.
  g_misconfigured_ini = "[payment_server]\n" + sim_section() + "ssl_auth_key=" +
                        server_->key_file() + "\n[halvani]\nport=8123\n";
  g_codes_seen.clear();
  K_state_machine_t* m = K_state_machine_create(0, "two requests", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, 0, "fill", fill_sale, nullptr, 0);
  h_flow_insert_kelvara_step(m, 2, 0, "send", nullptr, note_code);
  K_state_machine_insert_state(m, 3, 0, "break", break_link, nullptr, 0);
  K_state_machine_insert_state(m, 4, 0, "fill", fill_sale, nullptr, 0);
  h_flow_insert_kelvara_step(m, 5, 0, "send", nullptr, note_code);
  Reply r = run_request("h_action=txnrequest;username=u;password=p", m);
  // The first sale is approved and the second leaves no code. Were the old reply kept, a flow
  // could take the second request for approved.
  EXPECT_EQ(g_codes_seen, (std::vector<std::string>{"AUTH", ""}));
  EXPECT_EQ(r.result, H_ERRCODE_KELVARA_CONNFAIL);
}

TEST_F(KelvaraRequest, AfterATimeoutTheNextRequestOfTheTransactionEndsAtOnce) {
  start_sim();
  never_answer_and_connect();
  open_link("", "", true);
  run_request("h_action=passthrough;action=sale;amount=1.00;username=u;password=p",
              h_create_state_machine_passthrough());
  g_classes.clear();
  start("h_action=txnrequest;username=u;password=p", two_requests());
  // The count of two is the answered 1.00 sale plus the first 5.00 sale. The clock may move once
  // that sale has reached the server, since its timeout is what the test is after.
  run_until([&] { return server_->requests_seen() >= 2; }, "the first request");
  // The link is up and no timeout was given, so the first request ends after 30 + 45 = 75 s.
  K_event_loop_advance_ms(el_, 75000);
  run_until([&] { return replies().size() >= 2; }, "the reply");
  // Both steps end as connection failures, although just one of the two requests was sent.
  EXPECT_EQ(g_classes, (std::vector<int32_t>{H_KEL_CLASS_CONNFAIL, H_KEL_CLASS_CONNFAIL}));
  EXPECT_EQ(server_->requests_seen(), 2u) << "the second request is never sent";
  // This machine reports the timeout itself, while a passthrough that times out reports CONNFAIL
  // with the code "timeout" in its pairs.
  EXPECT_EQ(replies()[1].result, H_ERRCODE_KELVARA_TIMEOUT);
}

TEST_F(KelvaraRequest, PassthroughWithoutTimeoutEndsAfterSeventyFiveSeconds) {
  start_sim();
  never_answer_and_connect();
  open_link("", "", true);
  run_request("h_action=passthrough;action=sale;amount=1.00;username=u;password=p",
              h_create_state_machine_passthrough());
  start(kSale, h_create_state_machine_passthrough());
  run_until([&] { return server_->requests_seen() >= 2; }, "the request");
  // Stops 100 ms short of the 75 s and lets the loop run dry, so an early end would already show
  // as a second reply. The next 100 ms complete the 75 s.
  K_event_loop_advance_ms(el_, 74900);
  K_event_loop_run_until_idle(el_);
  EXPECT_EQ(replies().size(), 1u) << "ended before its 75 s";
  K_event_loop_advance_ms(el_, 100);
  run_until([&] { return replies().size() >= 2; }, "the reply");
  Reply r = replies()[1];
  EXPECT_EQ(r.pairs["verbiage"], "Transaction timeout");
  EXPECT_EQ(r.pairs["code"], "timeout");
  EXPECT_EQ(r.result, H_ERRCODE_KELVARA_CONNFAIL);
}

}  // namespace
}  // namespace h::flowtest
