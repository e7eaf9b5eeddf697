// Status, cancel, pole display, external selection and txnfinish requests against stand-in
// running transactions: what they answer, what they change on the target, and that status and
// cancel polls write nothing to the database.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "running_testing.h"

namespace h::flowtest {
namespace {

constexpr uint32_t kCaps = KD_CAP_MSR | KD_CAP_CONFIRM | KD_CAP_POLEDISPLAY;

struct Answer {
  std::string request;
  int code;
  const char* verbiage;  // nullptr: any
};

class RunningRequests : public RunningTxnTest {
 protected:
  // The id is placed in the request unescaped, and who supplies the credentials, by default those
  // of the user the other helpers also send.
  Reply status(const std::string& id, const char* who = kU1) {
    return ask("h_action=status;h_id=" + id + ";" + who,
               h_create_state_machine_update_txn_status());
  }
  Reply cancel(const std::string& id) {
    return ask("h_action=cancel;h_id=" + id + ";" + kU1,
               h_create_state_machine_update_txn_cancel());
  }
  // Taking the array by reference lets N be deduced from the table. The factory is passed rather
  // than a machine, so every request gets a newly created one.
  template <size_t N>
  void expect_answers(const Answer (&cases)[N], K_state_machine_t* (*make)()) {
    for (const Answer& c : cases) {
      SCOPED_TRACE(c.request);
      Reply r = ask(c.request, make());
      EXPECT_EQ(r.result, c.code);
      if (c.verbiage) EXPECT_EQ(pair_of(r, "verbiage"), c.verbiage);
    }
  }
};

TEST_F(RunningRequests, StatusOfAWaitingTxnstartReportsItsCardPromptAndWritesNothing) {
  open(kCaps);
  h_txn_t* t =
      start_target("h_action=txnstart;h_id=T1;t_status=7;t_reject=2;t_card=1", Target::kWaiting);
  ASSERT_EQ(pair_of(replies().back(), "verbiage"), "Transaction started");
  // Taken after the start has replied, so whatever the start itself wrote is already part of the
  // baseline.
  const std::string version = data_version();
  for (int poll = 0; poll < 3; ++poll) {
    Reply r = status("T1");
    EXPECT_EQ(r.result, H_ERRCODE_SUCCESS);
    EXPECT_EQ(pair_of(r, "h_status"), "CARD_S");
    EXPECT_EQ(pair_of(r, "h_cancelable"), "yes");
    EXPECT_EQ(pair_of(r, "h_represent"), "BAD_TAP");
    EXPECT_EQ(pair_of(r, "verbiage"), "Swipe card");
  }
  EXPECT_EQ(data_version(), version) << "a status poll wrote to the database";
  // The cancel poll writes nothing either.
  EXPECT_EQ(pair_of(cancel("T1"), "verbiage"), "Canceling transaction");
  // The cancel request answers at once while the target ends later, so the loop runs until T1 is
  // gone and the version is compared again to cover the ending too.
  run_advancing([] { return gone("T1"); });
  EXPECT_EQ(data_version(), version) << "a cancel poll wrote to the database";
  EXPECT_EQ(replies().back().result, H_ERRCODE_CANCELED);
  EXPECT_EQ(pair_of(replies().back(), "verbiage"), "Transaction canceled");
  (void)t;
}

TEST_F(RunningRequests,
       StatusWithoutDeviceStatusReportsTheDeepestStateAndOnlyCardPromptsRepresent) {
  open(kCaps);
  // The reject reason is reported only with a card prompt status.
  h_txn_t* kel = start_target("h_action=txnstart;h_id=K1;t_reject=2", Target::kWaiting);
  h_txn_t* tip = start_target("h_action=txnstart;h_id=P1;t_status=13;t_reject=2", Target::kWaiting);
  Reply r = status("K1");
  EXPECT_EQ(pair_of(r, "h_status"), "KELVARA");
  EXPECT_EQ(pair_of(r, "verbiage"), "Talking to the Payment Server");
  EXPECT_EQ(pair_of(r, "h_represent"), "<none>");
  r = status("P1");
  EXPECT_EQ(pair_of(r, "h_status"), "TIP");
  EXPECT_EQ(pair_of(r, "h_represent"), "<none>");
  end_target(kel, "K1");
  end_target(tip, "P1");
}

TEST_F(RunningRequests, StatusAndCancelThatFindNoTargetOfTheirUserAnswerTheFindersFailure) {
  open(kCaps);
  h_txn_t* t = start_target("h_action=txnstart;h_id=T1", Target::kWaiting);
  // The rows separate the stages of the lookup: no h_id, an h_id nobody runs, a target started by
  // another user, and a wrong password. In the third row u2 signs in with its own password, so the
  // refusal comes from comparing users and not from the password check.
  const Answer cases[] = {
      {"h_action=status;username=u1;password=p1", H_ERRCODE_INVALID_USE,
       "h_id missing or invalid command"},
      {"h_action=status;h_id=NOPE;username=u1;password=p1", H_ERRCODE_UID_NOT_FOUND,
       "No outstanding transaction found"},
      {"h_action=status;h_id=T1;username=u2;password=p2", H_ERRCODE_INVALID_PARAM,
       "AUTHENTICATION MISMATCH"},
      // The offline check refuses before the target is looked at.
      {"h_action=status;h_id=T1;username=u1;password=wrong", H_ERRCODE_FAILURE, nullptr},
  };
  expect_answers(cases, h_create_state_machine_update_txn_status);
  Reply r = ask("h_action=cancel;h_id=T1;username=u2;password=p2",
                h_create_state_machine_update_txn_cancel());
  EXPECT_EQ(pair_of(r, "verbiage"), "AUTHENTICATION MISMATCH");
  {
    // cancel_state is read under the target's lock, which is released before end_target is called.
    std::lock_guard g(t->lock);
    EXPECT_EQ(t->cancel_state, H_TXN_RUNNING) << "another user's cancel stopped the target";
  }
  end_target(t, "T1");
}

TEST_F(RunningRequests, CancelEndsTheHeldCardEntryAndASecondCancelIsAlreadyInProgress) {
  scripted::OpScript held;
  // With hold set the card entry stays open until it is canceled, and the 500 ms delay then leaves
  // a window in which the second cancel and the status find the target still canceling.
  held.fallback.hold = true;
  held.fallback.cancel_delay_ms = 500;
  open(kCaps, {{"payment_start", held}});
  start_target(std::string(kDevice) + "h_action=txnrequest;h_id=T2;t_card=1",
               Target::kCardOpOnDevice);
  const size_t before = replies().size();

  Reply first = cancel("T2");
  EXPECT_EQ(first.result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(pair_of(first, "verbiage"), "Canceling transaction");
  // The device is still ending its operation.
  Reply second = cancel("T2");
  EXPECT_EQ(second.result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(pair_of(second, "verbiage"), "Cancellation already in progress...");
  Reply during = status("T2");
  EXPECT_EQ(pair_of(during, "h_status"), "CANCEL");
  EXPECT_EQ(pair_of(during, "verbiage"), "Canceling...");
  EXPECT_EQ(pair_of(during, "h_cancelable"), "no");
  // Exactly three replies were added: two cancels and one status. A fourth would mean that the
  // target had already answered.
  EXPECT_EQ(replies().size(), before + 3) << "the target ended before its device did";

  run_advancing([] { return gone("T2"); });
  ASSERT_GE(replies().size(), before + 4);
  // Index before + 3 is the first reply after those three, which is the target's own. The size
  // check above must come first to keep the index in range.
  const Reply target = replies()[before + 3];
  EXPECT_EQ(target.result, H_ERRCODE_CANCELED);
  EXPECT_EQ(pair_of(target, "verbiage"), "Transaction canceled");
}

TEST_F(RunningRequests, CancelRefusesStandaloneAndNotCancelableTargets) {
  open(kCaps);
  h_txn_t* standalone = start_target("h_action=standalone;h_id=S1", Target::kWaiting);
  h_txn_t* ping = start_target("h_action=ping;h_id=G1", Target::kWaiting);
  const Answer cases[] = {
      {"h_action=cancel;h_id=S1;username=u1;password=p1", H_ERRCODE_INVALID_USE,
       "Cannot cancel stand alone processing"},
      {"h_action=cancel;h_id=G1;username=u1;password=p1", H_ERRCODE_INVALID_USE,
       "Not eligible for cancellation"},
      {"h_action=cancel;h_id=NOPE;username=u1;password=p1", H_ERRCODE_UID_NOT_FOUND,
       "No outstanding transaction found"},
  };
  expect_answers(cases, h_create_state_machine_update_txn_cancel);
  // A refusal must leave no trace on the target, so both are still running afterwards and have to
  // be ended explicitly.
  for (h_txn_t* t : {standalone, ping}) {
    std::lock_guard g(t->lock);
    EXPECT_EQ(t->cancel_state, H_TXN_RUNNING);
  }
  end_target(standalone, "S1");
  end_target(ping, "G1");
}

// ---- Pole display ----

TEST_F(RunningRequests, PoleTextGoesToTheTargetsDeviceAndItsCompletionToTheRequest) {
  scripted::OpScript pole;
  // The queued result serves the first pole update and the fallback serves those after it. The
  // first request therefore succeeds and the second gets KD_RESULT_CANNOTRUN, which is reported as
  // a retry.
  pole.queue.push_back(answer(KD_RESULT_SUCCESS));
  pole.fallback = answer(KD_RESULT_CANNOTRUN);
  open(kCaps, {{"update_pole", pole}});
  h_txn_t* t = start_target(std::string(kDevice) + "h_action=txnstart;h_id=Q1;t_card=1",
                            Target::kWaitingOnDevice);
  const std::string pole_msg = std::string("h_action=devicepolemsg;h_id=Q1;") + kU1;
  Reply r = ask(pole_msg + "h_message=Total 10.00", h_create_state_machine_update_txn_pole());
  EXPECT_EQ(r.result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(pair_of(r, "verbiage"), "Pole message sent to device");
  auto calls = scripted::calls_of("update_pole");
  // An assertion rather than an expectation, because calls[0] is read next and would be out of
  // range on an empty list.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args["text"], "Total 10.00");

  r = ask(pole_msg + "h_message=again", h_create_state_machine_update_txn_pole());
  EXPECT_EQ(r.result, H_ERRCODE_TRY_AGAIN);
  EXPECT_EQ(pair_of(r, "verbiage"),
            "Pole display cannot be updated at this time: operation tried to run");
  EXPECT_EQ(pair_of(r, "code"), "retry");
  {
    std::lock_guard g(t->lock);
    // Both locks are held, lock first and then dev_res_lock, because cancel_state and dev_result
    // are checked together. Even after the failed update dev_result must still be 0, since pole
    // results belong to the request.
    std::lock_guard res(t->dev_res_lock);
    EXPECT_EQ(t->cancel_state, H_TXN_RUNNING);
    EXPECT_EQ(t->dev_result, 0) << "the pole completion reached the target";
  }
  end_target(t, "Q1");
}

TEST_F(RunningRequests, PoleDisplayRefusalsLeaveTheDeviceAlone) {
  open(kCaps);
  struct Case {
    const char* target;
    int code;
    const char* verbiage;
    const char* code_pair;
  };
  // Each row fails a different condition: a txnrequest instead of a txnstart, a device marked
  // t_nopole=1, and a txnstart without t_card. Only the last is temporary, so it alone carries the
  // retry code.
  const Case cases[] = {
      {"h_action=txnrequest;h_id=R1;t_card=1", H_ERRCODE_INVALID_USE,
       "Pole display can only be used with quick chip", "<none>"},
      {"h_action=txnstart;h_id=R1;t_card=1;t_nopole=1", H_ERRCODE_ACTION_NOT_SUPPORTED,
       "Device does not support pole display", "<none>"},
      {"h_action=txnstart;h_id=R1", H_ERRCODE_TRY_AGAIN,
       "Pole display cannot be updated at this time: not allowed", "retry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    h_txn_t* t = start_target(std::string(kDevice) + c.target, Target::kWaitingOnDevice);
    Reply r = ask(std::string("h_action=devicepolemsg;h_id=R1;h_message=x;") + kU1,
                  h_create_state_machine_update_txn_pole());
    EXPECT_EQ(r.result, c.code);
    EXPECT_EQ(pair_of(r, "verbiage"), c.verbiage);
    EXPECT_EQ(pair_of(r, "code"), c.code_pair);
    end_target(t, "R1");  // one device: each target in turn
  }
  // Checked once after the loop, so it covers all three refusals.
  EXPECT_TRUE(scripted::calls_of("update_pole").empty());
}

// ---- External selection ----

TEST_F(RunningRequests, ExternalSelectionIsReportedByStatusAndItsAnswerReachesTheDevice) {
  scripted::OpScript held;
  held.fallback.hold = true;
  // Keeps the operation ending for 500 ms after the cancel, which gives the late selection below a
  // target that is canceling but not yet gone.
  held.fallback.cancel_delay_ms = 500;
  held.fallback.extselect = {{"A0000000031010", "VISA CREDIT"}, {"A0000000032010", "VISA DEBIT"}};
  open(kCaps, {{"payment_start", held}});
  h_txn_t* t =
      start_target(std::string(kDevice) + "h_action=txnstart;h_id=X1", Target::kCardOpOnDevice);
  K_event_loop_advance_ms(el_, 5);  // the double asks from its timer
  run_until(
      [&] {
        // ext_select_rec is polled under dev_res_lock, and the status is asked for only once it is
        // above zero, so the request is certain to be recorded by then.
        std::lock_guard g(t->dev_res_lock);
        return t->ext_select_rec > 0;
      },
      "the selection request");

  Reply r = status("X1");
  EXPECT_EQ(pair_of(r, "h_external_select_rec"), "1");
  // Passing false turns off parse exceptions, so malformed text gives a discarded value that fails
  // is_object, and the assertion prints the text received.
  const nlohmann::json j = nlohmann::json::parse(pair_of(r, "h_external_select"), nullptr, false);
  ASSERT_TRUE(j.is_object()) << pair_of(r, "h_external_select");
  ASSERT_EQ(j["request"].size(), 2u);
  EXPECT_EQ(j["request"][1]["id"], "A0000000032010");
  EXPECT_EQ(j["request"][1]["name"], "VISA DEBIT");

  const std::string select = std::string("h_action=externalselect;h_id=X1;") + kU1;
  // The first row has no h_selection and must not reach the device. That is why two requests leave
  // exactly one extselect_answer call, carrying the id from the second row.
  const Answer cases[] = {
      {select, H_ERRCODE_MISSING_PARAM, "Missing 'h_selection'"},
      {select + "h_selection=A0000000032010", H_ERRCODE_SUCCESS, "Selection received"},
  };
  expect_answers(cases, h_create_state_machine_update_txn_external_select);
  auto answers = scripted::calls_of("extselect_answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].args["id"], "A0000000032010");

  // While the device ends the canceled operation.
  EXPECT_EQ(pair_of(cancel("X1"), "verbiage"), "Canceling transaction");
  // This picks the other candidate, so a forwarded answer would show as a second call. The count
  // staying at 1 proves that the refusal came before the device was told.
  Reply late = ask(select + "h_selection=A0000000031010",
                   h_create_state_machine_update_txn_external_select());
  EXPECT_EQ(late.result, H_ERRCODE_CANCELED);
  EXPECT_EQ(pair_of(late, "verbiage"), "Transaction is canceling");
  EXPECT_EQ(scripted::calls_of("extselect_answer").size(), 1u);
  run_advancing([] { return gone("X1"); });
}

}  // namespace
}  // namespace h::flowtest
