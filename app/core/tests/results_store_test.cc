// Stored transaction ids and standin eligibility.

#include <gtest/gtest.h>

#include <string>

#include "core/results/results.h"
#include "kcard/cardtype.h"
#include "results_testing.h"

namespace {

using h::testing::ScopedSettings;
using h::testing::TxnFixture;

class Stored : public TxnFixture {};

TEST_F(Stored, HalvaniTtidIsTheLetterHAndANumber) {
  // Expected results of one ttid. `code` is 1 for a good id, 2 for a missing one and 3 for a
  // malformed one; `id` is 0 in both failures, so 0 can't be a valid id.
  struct Case {
    const char* ttid;  // NULL: absent
    int code;
    int64_t id;
    const char* error;
  };
  // The rows keep two faults apart: "x123" lacks the letter, "h12a" has the letter but no clean
  // number. The largest 64-bit value is accepted, and the twenty-digit one is refused, not cut
  // down to that maximum. "h 12" is refused although the C number parsers would skip the space.
  const Case cases[] = {
      {"h123", 1, 123, ""},
      {"H9223372036854775807", 1, INT64_MAX, ""},
      {nullptr, 2, 0, "Missing parameter: ttid/h_ttid"},
      {"", 2, 0, "Missing parameter: ttid/h_ttid"},
      {"x123", 3, 0, "Invalid parameter: ttid/h_ttid is not a Halvani ttid"},
      {"123", 3, 0, "Invalid parameter: ttid/h_ttid is not a Halvani ttid"},
      {"h", 3, 0, "Invalid parameter: ttid/h_ttid could not be parsed"},
      {"h0", 3, 0, "Invalid parameter: ttid/h_ttid could not be parsed"},
      {"h12a", 3, 0, "Invalid parameter: ttid/h_ttid could not be parsed"},
      {"h 12", 3, 0, "Invalid parameter: ttid/h_ttid could not be parsed"},
      {"h99999999999999999999", 3, 0, "Invalid parameter: ttid/h_ttid could not be parsed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ttid ? c.ttid : "(absent)");
    // An absent key and an empty value are built differently but must give the same error.
    h_txn_t* t = c.ttid ? txn({{"h_ttid", c.ttid}}) : txn({});
    // Starts at a value that no row expects, so a call that forgot to write the code would be
    // noticed.
    int code = -1;
    char err[128] = "";
    EXPECT_EQ(h_txn_get_uttid(t, &code, err, sizeof err), c.id);
    EXPECT_EQ(code, c.code);
    EXPECT_STREQ(err, c.error);
  }
}

TEST_F(Stored, StoredTypeByActionAndFlag) {
  EXPECT_EQ(h_txn_stored_tran_type(txn({{"h_action", "tab"}})), 2);
  EXPECT_EQ(h_txn_stored_tran_type(txn({{"h_action", "passthrough"}})), 3);
  // The flag in the request, not the action alone, leads to type 4.
  EXPECT_EQ(h_txn_stored_tran_type(txn({{"h_action", "txnrequest"}, {"h_flags", "denylistqueue"}})),
            4);
  EXPECT_EQ(h_txn_stored_tran_type(txn({{"h_action", "txnquick"}})), 1);
}

TEST_F(Stored, EligibleServerActions) {
  // "PURCHASE" shows that case does not matter. Plain "admin" is refused here because eligibility
  // then hangs on a second key, checked after the loop.
  const std::pair<const char*, bool> cases[] = {
      {"sale", true},   {"PURCHASE", true}, {"preauth", true}, {"return", true},
      {"refund", true}, {"force", true},    {"preauthcomplete", true}, {"adjust", true},
      {"void", false},  {"balanceinq", false}, {"admin", false},
  };
  for (auto [action, ok] : cases) {
    SCOPED_TRACE(action);
    EXPECT_EQ(h_txn_store_eligible_action(txn({{"action", action}})), ok);
  }
  EXPECT_TRUE(h_txn_store_eligible_action(txn({{"action", "admin"}, {"admin", "FieldEdit"}})));
  EXPECT_FALSE(h_txn_store_eligible_action(txn({{"action", "admin"}, {"admin", "other"}})));
}

// Starts from a sale that meets every condition for standin, so a test can spoil or change one
// thing and put the result down to it.
class Eligible : public Stored {
 protected:
  // A txnrequest sale of a known user that timed out at the server.
  h_txn_t* failed_sale() {
    h_txn_t* t = txn({{"h_action", "txnrequest"}, {"action", "sale"}});
    // Larger than the greatest signed 32-bit number, so code that treats user ids as signed and
    // asks for a positive one would refuse this user.
    t->user_id = 0x9ABCDEF0;
    // With this class the reply's codes decide whether the failure qualifies; a connection failure
    // would qualify without them.
    t->kel_class = H_KEL_CLASS_PROC_ERROR;
    t->card_type = KC_CARDTYPE_VISA;
    put(t->response, {{"code", "TIMEOUT"}});
    return t;
  }
  // As a member it is in force before SetUp and until after TearDown, so standin is enabled for
  // the whole test.
  ScopedSettings settings_{"[standin]\nenabled=yes\n"};
};

TEST_F(Eligible, TimedOutSaleOfAKnownUserMayGoStandin) {
  // Without the settings a refusal would say nothing about the sale, so loading is checked first.
  ASSERT_TRUE(settings_.loaded());
  EXPECT_TRUE(h_txn_store_eligible_txn(failed_sale()));
}

TEST_F(Eligible, EachConditionRefuses) {
  struct Case {
    const char* name;
    // Changes one condition of an otherwise eligible sale. The merchant record is passed too
    // because it belongs to the fixture and not to the transaction.
    void (*spoil)(h_txn_t*, h_merchinfo_t*);
  };
  const Case cases[] = {
      {"merchant not loaded", [](h_txn_t*, h_merchinfo_t* m) { m->loaded = false; }},
      {"no user", [](h_txn_t* t, h_merchinfo_t*) { t->user_id = 0; }},
      {"csv report", [](h_txn_t* t, h_merchinfo_t*) { t->csv_report = "a,b"; }},
      {"nostandin", [](h_txn_t* t, h_merchinfo_t*) { t->flags |= H_FLAG_NOSTANDIN; }},
      {"already approved", [](h_txn_t* t, h_merchinfo_t*) { t->standin_approved = 1; }},
      {"card request", [](h_txn_t* t, h_merchinfo_t*) { t->action = H_ACTION_CARDREQUEST; }},
      {"plain decline",
       [](h_txn_t* t, h_merchinfo_t*) {
         // Takes the place of the "TIMEOUT" that failed_sale stored under the same key.
         K_hash_dict_insert(t->response.get(), "code", "DECLINE");
       }},
      {"void", [](h_txn_t* t, h_merchinfo_t*) { K_hash_dict_insert(t->request.get(), "action", "void"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first row clears this flag on the shared record; left so, it would make the later rows
    // pass for the wrong reason.
    merch_.loaded = true;
    h_txn_t* t = failed_sale();
    c.spoil(t, &merch_);
    EXPECT_FALSE(h_txn_store_eligible_txn(t));
  }
}

TEST_F(Eligible, QualifyingServerFailures) {
  struct Case {
    const char* key;
    const char* value;
    const char* processor;
    bool ok;
  };
  // The "spdh" rows are stricter: running out of attempts still qualifies, but CONN_MAXSENDS and
  // TIMEOUT do not, though both do for a card type without a mapped processor.
  const Case cases[] = {
      {"vorex_code", "CONN_MAXATTEMPTS", nullptr, true},
      {"vorex_code", "CONN_MAXSENDS", nullptr, true},
      {"phard_code", "NOREPLY", nullptr, true},
      {"phard_code", "RETRY", nullptr, true},
      {"phard_code", "SYSTEM_ERROR", nullptr, true},
      {"phard_code", "DECLINE", nullptr, false},
      {"vorex_code", "CONN_MAXATTEMPTS", "spdh", true},
      {"vorex_code", "CONN_MAXSENDS", "spdh", false},
      {"code", "TIMEOUT", "spdh", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value + (c.processor ? " spdh" : ""));
    // The record is shared by the rows, so the processor of the row before is removed; one with a
    // null processor needs the map empty.
    K_hash_dict_clear(merch_.processors.get());
    if (c.processor) K_hash_dict_insert(merch_.processors.get(), "VISA", c.processor);
    h_txn_t* t = failed_sale();
    // The sale comes with the code "TIMEOUT", which would qualify by itself and hide what the
    // row's own pair does.
    K_hash_dict_clear(t->response.get());
    K_hash_dict_insert(t->response.get(), c.key, c.value);
    EXPECT_EQ(h_txn_store_eligible_txn(t), c.ok);
  }
  // A connection failure qualifies whatever the reply says.
  K_hash_dict_insert(merch_.processors.get(), "VISA", "spdh");
  // Uses the stricter processor and an empty reply, so only the connection failure can make this
  // one eligible.
  h_txn_t* t = failed_sale();
  K_hash_dict_clear(t->response.get());
  t->kel_class = H_KEL_CLASS_CONNFAIL;
  EXPECT_TRUE(h_txn_store_eligible_txn(t));
}

TEST_F(Stored, StandinDisabledMakesNothingEligible) {
  ScopedSettings settings("[standin]\nenabled=no\n");
  h_txn_t* t = txn({{"h_action", "txnrequest"}, {"action", "sale"}});
  t->user_id = 1;
  // User, action and failure would all qualify, so the refusal comes from the disabled setting.
  // The mark written below has to respect that setting too.
  t->kel_class = H_KEL_CLASS_CONNFAIL;
  EXPECT_FALSE(h_txn_store_eligible_txn(t));
  h_txn_set_standin_initalize_failure(t);
  EXPECT_EQ(get(t->response, "h_standin"), "<absent>");
}

TEST_F(Eligible, StandinNotInitializedMarkOnlyForEligibleRequests) {
  // No user id or server failure is set, unlike in failed_sale: the mark depends on the request
  // and the settings, before any server answer.
  h_txn_t* sale = txn({{"h_action", "txnquick"}, {"action", "sale"}});
  h_txn_set_standin_initalize_failure(sale);
  EXPECT_EQ(get(sale->response, "h_standin"), "not_initialized");
  h_txn_t* balance = txn({{"h_action", "txnquick"}, {"action", "balanceinq"}});
  h_txn_set_standin_initalize_failure(balance);
  EXPECT_EQ(get(balance->response, "h_standin"), "<absent>");
  // Here the flag comes in by name with the request, where the earlier test set the bit on the
  // transaction itself.
  h_txn_t* nostandin = txn({{"h_action", "txnquick"}, {"action", "sale"}, {"h_flags", "nostandin"}});
  h_txn_set_standin_initalize_failure(nostandin);
  EXPECT_EQ(get(nostandin->response, "h_standin"), "<absent>");
}

}  // namespace
