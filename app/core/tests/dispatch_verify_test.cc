// The "Verify requested action" machine: its own checks, and how it depends on the steps and
// machines of modules built apart.

#include "core/dispatch/verify.h"
#include "core/txn/merch_access.h"
#include "flows/merchant/merchinfo.h"
#include "dispatch_testing.h"

namespace h::testing {
namespace {

// Starts with its own separator so it can be joined straight onto a request string. The requests
// that go through the whole machine carry it; the tests that call a single state do without.
constexpr char kVerifyCreds[] = ";username=u;password=p";

using StateFn = K_state_machine_status_t (*)(void*, uint64_t*);

// What one state left behind, copied out so the checks can run after the transaction's lock is
// released. A reply without "verbiage" is stored as "", so a missing text and an empty one look
// the same here.
struct StateRun {
  K_state_machine_status_t status;
  uint64_t next_id;
  int result;
  std::string verbiage;
};

// Offers two ways in: run() calls one state function by itself, and install_passing_steps() fills
// the step slots so that the whole machine can get past them.
class VerifyTest : public DispatchTest {
 protected:
  // Holds the transaction's lock for the call and while the results are copied, so the caller must
  // not hold it already: a std::mutex cannot be locked twice by one thread. `next` starts at 0, so
  // a state that leaves it alone shows up as next_id 0.
  StateRun run(StateFn fn, h_txn_t* txn) {
    uint64_t next = 0;
    std::lock_guard<std::mutex> lk(txn->lock);
    K_state_machine_status_t st = fn(txn, &next);
    const char* v = K_hash_dict_get(txn->response.get(), "verbiage");
    return {st, next, txn->result, v ? v : ""};
  }
  // The "<absent>" marker keeps a key that was removed or not sent apart from one that is there
  // with an empty value.
  std::string req(h_txn_t* txn, const char* key) {
    const char* v = K_hash_dict_get(txn->request.get(), key);
    return v ? v : "<absent>";
  }
  // Every step of the modules built apart, passing.
  void install_passing_steps() {
    // Step ids are taken to run from 0 to H_VERIFY_STEP_COUNT - 1 without gaps, so a step added
    // before the count is filled as well.
    for (int i = 0; i < H_VERIFY_STEP_COUNT; ++i)
      h_dispatch_set_step(static_cast<h_verify_step_t>(i), [] { return done_machine("step"); });
  }
};

// An accepted amount is rewritten in the request with two decimals: ".5" becomes "0.50". A refused
// one stays as it was sent, and "1.234" is refused rather than rounded to "1.23". For a balance
// inquiry a zero amount is taken out of the request, hence "<absent>" with no error.
TEST_F(VerifyTest, AmountsAreNormalisedOrRefused) {
  struct Case {
    const char* request;
    int result;  // 0: goes on
    const char* verbiage;
    const char* amount;  // "amount" afterwards
  };
  constexpr int kMissing = H_ERRCODE_MISSING_PARAM;
  constexpr int kInvalid = H_ERRCODE_INVALID_PARAM;
  const Case cases[] = {
      {"h_action=txnrequest;action=sale;amount=10", 0, "", "10.00"},
      {"h_action=txnrequest;action=sale;amount=.5", 0, "", "0.50"},
      {"h_action=txnrequest;action=sale;amount=0.00", kInvalid,
       "Invalid parameter: amount cannot be 0.00", "0.00"},
      {"h_action=txnrequest;action=sale;amount=abc", kInvalid,
       "Invalid parameter: amount is not in a monetary format", "abc"},
      {"h_action=txnrequest;action=sale;amount=1.234", kInvalid,
       "Invalid parameter: amount could not be determined", "1.234"},
      {"h_action=txnrequest;action=sale", kMissing, "Missing parameter: amount is required",
       "<absent>"},
      // A balance inquiry carries no amount: a zero one goes, a real one is refused.
      {"h_action=txnrequest;action=balanceinq;amount=0", 0, "", "<absent>"},
      {"h_action=txnrequest;action=balanceinq;amount=5.00", kInvalid,
       "Invalid parameter: amount cannot be specified", "5.00"},
      // Other actions are not looked at.
      {"h_action=cardrequest;amount=abc", 0, "", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    h_txn_t* txn = make_txn(c.request);
    StateRun r = run(state_verify_amount, txn);
    EXPECT_EQ(r.status, c.result ? K_STATE_MACHINE_ERROR : K_STATE_MACHINE_NEXT);
    // The result code is compared for refusals only; what txn->result holds when the state goes on
    // is not part of this check.
    if (c.result) {
      EXPECT_EQ(r.result, c.result);
    }
    EXPECT_EQ(r.verbiage, c.verbiage);
    EXPECT_EQ(req(txn, "amount"), c.amount);
  }
}

// The state works from the h_flags text in the request and stores the outcome in txn->flags.
// Unknown names give INVALID_PARAM; known names in a combination that is not allowed give
// INVALID_USE. In the last row "guionly" is sent, yet the flags end as DEVICEONLY alone, since the
// passthrough rule replaces what was asked for.
TEST_F(VerifyTest, FlagsAreParsedAgainAndCheckedTogether) {
  struct Case {
    const char* request;
    K_state_machine_status_t status;
    int result;
    const char* verbiage;
    // Expected txn->flags afterwards. In the "key|bogus" row the value is a filler, because the
    // loop does not compare flags for INVALID_PARAM.
    h_flag_t flags;
  };
  const Case cases[] = {
      {"h_action=txnrequest", K_STATE_MACHINE_NEXT, 0, "", 0},
      {"h_action=txnrequest;h_flags=", K_STATE_MACHINE_NEXT, 0, "", 0},
      // Blanks around the parts are trimmed, as the validator reads them.
      {"h_action=txnrequest;h_flags= key | cvv ", K_STATE_MACHINE_NEXT, 0, "",
       H_FLAG_KEY | H_FLAG_CVV},
      {"h_action=txnrequest;h_flags=key|bogus", K_STATE_MACHINE_ERROR, H_ERRCODE_INVALID_PARAM,
       "Invalid parameter: bogus", 0},
      {"h_action=txnrequest;h_flags=cvv", K_STATE_MACHINE_ERROR, H_ERRCODE_INVALID_USE,
       "cvv flags can only be specified with key flag", H_FLAG_CVV},
      {"h_action=txnrequest;h_flags=noexpdate", K_STATE_MACHINE_ERROR, H_ERRCODE_INVALID_USE,
       "noexp flags can only be specified with key flag", H_FLAG_NOEXPDATE},
      {"h_action=txnrequest;h_flags=deviceonly|guionly", K_STATE_MACHINE_ERROR,
       H_ERRCODE_INVALID_USE, "deviceonly and guionly flags cannot be specified together",
       H_FLAG_DEVICEONLY | H_FLAG_GUIONLY},
      {"h_action=txnrequest;h_flags=deviceonly", K_STATE_MACHINE_ERROR, H_ERRCODE_INVALID_USE,
       "DEVICEONLY requires a devices", H_FLAG_DEVICEONLY},
      {"h_action=txnrequest;h_flags=deviceonly;h_device=1", K_STATE_MACHINE_NEXT, 0, "",
       H_FLAG_DEVICEONLY},
      {"h_action=txnrequest;action=EBTCBSALE;h_flags=key", K_STATE_MACHINE_ERROR,
       H_ERRCODE_INVALID_USE, "EBT CB cannot be keyed", H_FLAG_KEY},
      // A MAC passthrough always runs on the device alone.
      {"h_action=passthroughmac;h_flags=guionly", K_STATE_MACHINE_NEXT, 0, "", H_FLAG_DEVICEONLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    h_txn_t* txn = make_txn(c.request);
    StateRun r = run(state_verify_flags, txn);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.verbiage, c.verbiage);
    if (c.result) {
      EXPECT_EQ(r.result, c.result);
    }
    // A refusal for INVALID_USE comes after the text was parsed, so the flags are already stored
    // and can be compared: "cvv" alone is refused but leaves H_FLAG_CVV set. After INVALID_PARAM
    // the parse itself failed and the flags are not checked.
    if (c.status == K_STATE_MACHINE_NEXT || c.result == H_ERRCODE_INVALID_USE) {
      EXPECT_EQ(txn->flags, c.flags);
    }
  }
}

// No state is run here: make_txn() alone has to fill txn->flags from the request text, with the
// same trimming of blanks as state_verify_flags.
TEST_F(VerifyTest, FlagsReadAtArrivalMatchTheValidatorsReading) {
  // States before the flag check (the offline storage step) read the flags of the arrival.
  EXPECT_EQ(make_txn("h_action=txnrequest;h_flags= denylistqueue | key ")->flags,
            H_FLAG_DENYLISTQUEUE | H_FLAG_KEY);
  // A lone "|" separates two empty parts; they count as no flags, not as an unknown name.
  EXPECT_EQ(make_txn("h_action=txnrequest;h_flags=|")->flags, 0u);
}

// The same keyed request is run against three industry values: 0x20 and 0x80 are refused, 0x1 goes
// on.
TEST_F(VerifyTest, KeyedEntryDependsOnTheMerchantsIndustry) {
  for (uint32_t i : {0x20u, 0x80u, 0x1u}) {
    SCOPED_TRACE(i);
    h_txn_t* txn = make_txn("h_action=txnrequest;h_flags=key");
    // The loaded merchant data, of which the check reads the industry.
    if (!txn->merchinfo) txn->merchinfo = h_merchinfo_create();
    // Set before the state runs, because the check reads the industry from the transaction and not
    // from the request.
    txn->merchinfo->industry = i;
    StateRun r = run(state_verify_flags, txn);
    // The merchant data is released and the pointer cleared in one go, before the checks, so that
    // nothing handling the transaction later finds a freed structure.
    h_merchinfo_destroy(txn->merchinfo);
    txn->merchinfo = nullptr;
    if (i == 0x1) {
      EXPECT_EQ(r.status, K_STATE_MACHINE_NEXT);
    } else {
      EXPECT_EQ(r.verbiage, "keyed entry cannot be used for this industry");
    }
  }
}

// The tip eligible amount follows the format rules of the amount, but a zero has a meaning of its
// own: "0.00" is removed from the request and H_FLAG_NOTIP is set. "0.001" is refused instead of
// being rounded to zero, which would have turned tips off unasked.
TEST_F(VerifyTest, TipEligibleAmountNeedsAnAmount) {
  struct Case {
    const char* request;
    K_state_machine_status_t status;
    const char* verbiage;
    const char* tip;  // "h_tipeligibleamount" afterwards
    // Whether H_FLAG_NOTIP is set afterwards. It is checked on refusals too, where it has to stay
    // clear.
    bool notip;
  };
  const Case cases[] = {
      {"amount=10.00", K_STATE_MACHINE_NEXT, "", "<absent>", false},
      {"amount=10.00;h_tipeligibleamount=5", K_STATE_MACHINE_NEXT, "", "5.00", false},
      {"amount=10.00;h_tipeligibleamount=0.00", K_STATE_MACHINE_NEXT, "", "<absent>", true},
      {"h_tipeligibleamount=5", K_STATE_MACHINE_ERROR,
       "Invalid parameter: h_tipeligibleamount can only be specified with amount", "5", false},
      {"amount=1;h_tipeligibleamount=x", K_STATE_MACHINE_ERROR,
       "Invalid parameter: h_tipeligibleamount is not in a monetary format", "x", false},
      {"amount=1;h_tipeligibleamount=0.001", K_STATE_MACHINE_ERROR,
       "Invalid parameter: h_tipeligibleamount could not be determined", "0.001", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // The rows hold only the part after h_action, which is the same for all of them.
    h_txn_t* txn = make_txn(std::string("h_action=txnrequest;") + c.request);
    StateRun r = run(state_verify_tip_eligible_amount, txn);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.verbiage, c.verbiage);
    EXPECT_EQ(req(txn, "h_tipeligibleamount"), c.tip);
    EXPECT_EQ((txn->flags & H_FLAG_NOTIP) != 0, c.notip);
  }
}

// The order of the calls matters: the first run puts "A7" on record, and only then can the second
// request with that id be refused. The second has another h_action, so the id alone decides.
TEST_F(VerifyTest, StartRegistersTheClientIdOnce) {
  h_txn_t* first = make_txn("h_action=txnstart;h_id=A7");
  EXPECT_EQ(run(state_start, first).status, K_STATE_MACHINE_NEXT);
  EXPECT_EQ(first->h_id, "A7");
  StateRun dup = run(state_start, make_txn("h_action=txnrequest;h_id=A7"));
  EXPECT_EQ(dup.status, K_STATE_MACHINE_ERROR);
  EXPECT_EQ(dup.result, H_ERRCODE_PENDING_TRAN);
  EXPECT_EQ(dup.verbiage, "Transaction id already exists");

  // Only the id's absence is at fault here: the same action with h_id=A7 passed above.
  StateRun no_id = run(state_start, make_txn("h_action=txnstart"));
  EXPECT_EQ(no_id.result, H_ERRCODE_INVALID_USE);
  EXPECT_EQ(no_id.verbiage, "Transaction id required for txnstart");

  // A txnrequest may come without an id and is then given one. Two such requests must get
  // different ids, or the second would be refused as a duplicate.
  h_txn_t* a = make_txn("h_action=txnrequest");
  h_txn_t* b = make_txn("h_action=txnrequest");
  EXPECT_EQ(run(state_start, a).status, K_STATE_MACHINE_NEXT);
  EXPECT_EQ(run(state_start, b).status, K_STATE_MACHINE_NEXT);
  // rfind() with position 0 looks at the start of the string only, so a result of 0 means "begins
  // with this prefix".
  EXPECT_EQ(a->h_id.rfind("h_int_id:", 0), 0u);
  EXPECT_NE(a->h_id, b->h_id);
}

// The value of "action_trans" is moved, not copied: afterwards the old key is gone. An "action"
// sent along with it wins, so "return" is kept over "sale". For an h_action such as cardrequest no
// "action" is made from it.
TEST_F(VerifyTest, OlderActionKeyIsTakenForFinancialActions) {
  h_txn_t* txn = make_txn("h_action=txnrequest;action_trans=sale");
  run(state_map_v9_action, txn);
  EXPECT_EQ(req(txn, "action"), "sale");
  EXPECT_EQ(req(txn, "action_trans"), "<absent>");
  h_txn_t* kept = make_txn("h_action=txnrequest;action=return;action_trans=sale");
  run(state_map_v9_action, kept);
  EXPECT_EQ(req(kept, "action"), "return");
  h_txn_t* other = make_txn("h_action=cardrequest;action_trans=sale");
  run(state_map_v9_action, other);
  EXPECT_EQ(req(other, "action"), "<absent>");
}

// The same code is sent with two actions: txnquick is refused, deviceinfo goes on. The refusal
// depends on the kind of request, not on the code's value.
TEST_F(VerifyTest, MfaCodeIsRefusedForTransactions) {
  StateRun r = run(state_check_mfa, make_txn("h_action=txnquick;mfa_code=123456"));
  EXPECT_EQ(r.result, H_ERRCODE_INVALID_USE);
  EXPECT_EQ(r.verbiage,
            "MFA cannot be used with transaction processing. Generate and use an API key.");
  EXPECT_EQ(run(state_check_mfa, make_txn("h_action=deviceinfo;mfa_code=123456")).status,
            K_STATE_MACHINE_NEXT);
}

// The state either jumps, by setting the next id, or goes on with 0. Device actions skip ahead to
// the flag check, but one that lacks a parameter it needs is refused here, with the name of the
// missing key and no jump. deviceupload needs two keys, so each is left out once.
TEST_F(VerifyTest, DispatchStateJumpsForDeviceActionsAndTabClose) {
  struct Case {
    const char* request;
    K_state_machine_status_t status;
    // Id of the state to jump to; 0 where the state leaves the choice alone, as it does for
    // txnrequest and for refusals.
    uint64_t next;
    const char* verbiage;
  };
  const Case cases[] = {
      {"h_action=tab;h_tab=close", K_STATE_MACHINE_NEXT, H_VERIFY_TTID, ""},
      {"h_action=deviceinfo", K_STATE_MACHINE_NEXT, H_VERIFY_FLAGS, ""},
      {"h_action=readbarcode", K_STATE_MACHINE_NEXT, H_VERIFY_FLAGS, ""},
      {"h_action=deviceupload;h_b64data=QQ==;h_filename=a.png", K_STATE_MACHINE_NEXT,
       H_VERIFY_FLAGS, ""},
      {"h_action=deviceupload;h_filename=a.png", K_STATE_MACHINE_ERROR, 0,
       "Missing parameter: h_b64data"},
      {"h_action=deviceupload;h_b64data=QQ==", K_STATE_MACHINE_ERROR, 0,
       "Missing parameter: h_filename"},
      {"h_action=deviceprint", K_STATE_MACHINE_ERROR, 0, "Missing parameter: h_text"},
      {"h_action=reqconfirm", K_STATE_MACHINE_ERROR, 0, "Missing parameter: h_message"},
      {"h_action=txnrequest", K_STATE_MACHINE_NEXT, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    StateRun r = run(state_dispatch, make_txn(c.request));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.next_id, c.next);
    EXPECT_EQ(r.verbiage, c.verbiage);
  }
}

// Both kinds replace the flags that were sent instead of adding to them: "guionly" on the MAC
// passthrough becomes DEVICEONLY, and "key" on the plain one becomes GUIONLY. The whole flag word
// is compared, so a leftover bit would fail the test.
TEST_F(VerifyTest, PassthroughsChooseDeviceOrWindow) {
  h_txn_t* mac = make_txn("h_action=passthroughmac;h_flags=guionly");
  StateRun a = run(state_check_passthrough, mac);
  EXPECT_EQ(a.next_id, H_VERIFY_DEVICE);
  EXPECT_EQ(mac->flags, H_FLAG_DEVICEONLY);
  h_txn_t* plain = make_txn("h_action=passthrough;h_flags=key");
  StateRun b = run(state_check_passthrough, plain);
  EXPECT_EQ(b.next_id, H_VERIFY_NEXT_SM);
  EXPECT_EQ(plain->flags, H_FLAG_GUIONLY);
}

// The post function is called directly, with DONE as the status of the step that went before it.
// It needs "pubkey", "pubkeyid" and "pubkey_type" together. With the type left out it fails and
// empties db_result, so no part of the key remains there.
TEST_F(VerifyTest, OfflineKeyMustBeComplete) {
  h_txn_t* txn = make_txn("h_action=tab;h_tab=open");
  txn->db_result.reset(K_hash_dict_create_request());
  K_hash_dict_insert(txn->db_result.get(), "pubkey", "k");
  K_hash_dict_insert(txn->db_result.get(), "pubkeyid", "1");
  EXPECT_EQ(state_verify_offline_post(txn, K_STATE_MACHINE_DONE, nullptr), K_STATE_MACHINE_ERROR);
  EXPECT_EQ(txn->result, H_ERRCODE_FAILURE);
  EXPECT_EQ(K_hash_dict_count(txn->db_result.get()), 0u);

  h_txn_t* ok = make_txn("h_action=tab;h_tab=open");
  ok->db_result.reset(K_hash_dict_create_request());
  // Four entries go in and the three that form the key are taken out, which leaves "other" and a
  // count of 1.
  for (const char* k : {"pubkey", "pubkeyid", "pubkey_type", "other"})
    K_hash_dict_insert(ok->db_result.get(), k, "v");
  EXPECT_EQ(state_verify_offline_post(ok, K_STATE_MACHINE_DONE, nullptr), K_STATE_MACHINE_NEXT);
  EXPECT_EQ(K_hash_dict_count(ok->db_result.get()), 1u);  // the key stays with the flow only
}

// A true return means the step is to run. On false, `st` tells why not: unchanged at NEXT when the
// request does not need the step, ERROR when it needs it but the hook is missing.
TEST_F(VerifyTest, OfflineStepRunsOnlyForTabOpenAndDenyListQueue) {
  K_state_machine_status_t st = K_STATE_MACHINE_NEXT;
  EXPECT_FALSE(state_verify_offline_pre(make_txn("h_action=txnrequest"), &st, nullptr));
  EXPECT_EQ(st, K_STATE_MACHINE_NEXT);
  // Without the module that holds the key the step cannot run.
  h_txn_t* open = make_txn("h_action=tab;h_tab=open");
  EXPECT_FALSE(state_verify_offline_pre(open, &st, nullptr));
  EXPECT_EQ(st, K_STATE_MACHINE_ERROR);
  EXPECT_EQ(open->result, H_ERRCODE_INTERNAL_ERROR);

  // The empty braces set the hooks not named here to null, so load_pubkey is the only one present.
  h_dispatch_hooks_t hooks{};
  hooks.load_pubkey = [](K_sql_trans_t*, h_txn_t*, char*, size_t) { return 0; };
  h_dispatch_set_hooks(&hooks);
  // Put back to NEXT because the call before left ERROR in it.
  st = K_STATE_MACHINE_NEXT;
  // No flag state has run for this transaction, so the step depends on the flags that make_txn()
  // read at arrival.
  h_txn_t* queued = make_txn("h_action=txnrequest;h_flags=denylistqueue");
  EXPECT_TRUE(state_verify_offline_pre(queued, &st, nullptr));
  // The hook is not called by the pre function; it is stored as the database function of the
  // transaction.
  EXPECT_EQ(queued->db_trans_fn, hooks.load_pubkey);
}

// The hook permits only "sale", so "dance" fails on permission as well. It is still reported as
// not valid, which shows that the action is judged before the user's rights. "return" is a known
// action and gets as far as the permission check.
TEST_F(VerifyTest, ActionMustBeKnownAndPermitted) {
  struct Case {
    const char* action;
    const char* verbiage;
  };
  h_dispatch_hooks_t hooks{};
  // Hands back the action as it was sent, so no mapping of types gets in the way of the rows
  // below.
  hooks.ebt_mapped_type = [](const h_txn_t* txn) {
    return K_hash_dict_get(txn->request.get(), "action");
  };
  hooks.user_permitted = [](const h_txn_t*, const char* name) { return iequals(name, "sale"); };
  h_dispatch_set_hooks(&hooks);
  const Case cases[] = {
      {"sale", ""},
      {"", "Missing parameter: action"},
      {"dance", "action 'dance' is not valid for a txnrequest"},
      {"void", "action 'void' is not valid for a txnrequest"},  // not an Interac merchant
      {"return", "User does not have permission for action 'return'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    StateRun r =
        run(state_verify_action, make_txn(std::string("h_action=txnrequest;action=") + c.action));
    EXPECT_EQ(r.verbiage, c.verbiage);
    // An empty expected text stands for success, so the status needs no column of its own.
    EXPECT_EQ(r.status, *c.verbiage ? K_STATE_MACHINE_ERROR : K_STATE_MACHINE_NEXT);
  }
}

// No steps are installed, so the machine meets an empty slot. It has to stop with an internal
// error and must not pass the request on: next_sm stays null.
TEST_F(VerifyTest, WithoutThePasswordCheckEveryRequestCannotBeProcessed) {
  h_txn_t* txn = make_txn(std::string("h_action=txnrequest;action=sale;amount=1") + kVerifyCreds);
  K_state_machine_t* m = h_run_complex_action();
  {
    std::lock_guard<std::mutex> lk(txn->lock);
    EXPECT_EQ(K_state_machine_run(m, txn), K_STATE_MACHINE_ERROR);
  }
  K_state_machine_destroy(m);
  EXPECT_EQ(txn->result, H_ERRCODE_INTERNAL_ERROR);
  EXPECT_STREQ(K_hash_dict_get(txn->response.get(), "verbiage"), "Cannot process");
  EXPECT_EQ(txn->next_sm, nullptr);
}

// Runs the machine from start to end. With all steps passing, the request travels through the
// states and the last one stores the machine registered for its kind in txn->next_sm. The amount
// "7.00" and the generated id show that the states on the way did their work.
TEST_F(VerifyTest, MachineEndsByHandingOverToTheActionsMachine) {
  install_passing_steps();
  h_dispatch_hooks_t hooks{};
  hooks.ebt_mapped_type = [](const h_txn_t*) { return "sale"; };
  hooks.user_permitted = [](const h_txn_t*, const char*) { return true; };
  h_dispatch_set_hooks(&hooks);
  // The description "gui txn" is how the test later recognises this machine as the one handed
  // over.
  h_dispatch_set_machine(H_DISPATCH_SM_TXN_GUI, [](h_txn_t*) { return done_machine("gui txn"); });

  h_txn_t* txn = make_txn(std::string("h_action=txnrequest;action=sale;amount=7") + kVerifyCreds);
  K_state_machine_t* m = h_run_complex_action();
  {
    std::lock_guard<std::mutex> lk(txn->lock);
    EXPECT_EQ(K_state_machine_run(m, txn), K_STATE_MACHINE_DONE);
  }
  K_state_machine_destroy(m);
  // Has to be an ASSERT, since the next line reads through the pointer.
  ASSERT_NE(txn->next_sm, nullptr);
  EXPECT_STREQ(K_state_machine_get_description(txn->next_sm), "gui txn");
  EXPECT_EQ(req(txn, "amount"), "7.00");
  EXPECT_EQ(txn->h_id.rfind("h_int_id:", 0), 0u);

  // The same request when the machine of its kind is not there.
  h_dispatch_set_machine(H_DISPATCH_SM_TXN_GUI, nullptr);
  // A new transaction is needed, because the first one already carries a result and a next
  // machine.
  h_txn_t* none = make_txn(std::string("h_action=txnrequest;action=sale;amount=7") + kVerifyCreds);
  m = h_run_complex_action();
  {
    std::lock_guard<std::mutex> lk(none->lock);
    EXPECT_EQ(K_state_machine_run(m, none), K_STATE_MACHINE_ERROR);
  }
  K_state_machine_destroy(m);
  EXPECT_EQ(none->result, H_ERRCODE_INTERNAL_ERROR);
  // A machine that is not registered gives an internal error but no validation event. An action
  // that has no next machine at all does count as one, as the next test shows.
  EXPECT_EQ(events_.count(H_BL_EVENT_VALIDATION), 0);
}

// deviceunpersist is the exception among actions without a next machine: it succeeds here, clears
// its flag and answers "Unpersisted" itself.
TEST_F(VerifyTest, ActionWithoutNextMachineIsCountedAsValidation) {
  StateRun r = run(state_set_next_sm, make_txn("h_action=expirecached"));
  EXPECT_EQ(r.status, K_STATE_MACHINE_ERROR);
  EXPECT_EQ(r.result, H_ERRCODE_INTERNAL_ERROR);
  EXPECT_EQ(r.verbiage, "Cannot process");
  EXPECT_EQ(events_.count(H_BL_EVENT_VALIDATION), 1);

  h_txn_t* unpersist = make_txn("h_action=deviceunpersist;h_flags=persistdevice");
  // Set by hand so that the flag is surely there before the call; otherwise the check that it was
  // cleared would prove nothing.
  unpersist->flags = H_FLAG_PERSISTDEVICE;
  StateRun u = run(state_set_next_sm, unpersist);
  EXPECT_EQ(u.status, K_STATE_MACHINE_NEXT);
  EXPECT_EQ(u.result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(u.verbiage, "Unpersisted");
  EXPECT_EQ(unpersist->flags & H_FLAG_PERSISTDEVICE, 0u);
}

}  // namespace
}  // namespace h::testing
