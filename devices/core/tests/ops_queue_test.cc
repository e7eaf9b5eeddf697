// The operation mechanism: queueing and the start step, completion, the machine runner with
// its step timeout, delays and cancel, connection events, and the write path.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/dev/device.h"
#include "core/ops/op.h"
#include "dev_testing.h"

namespace kd_test {
namespace {

using QueueTest = DeviceTest;

// These refusals are returned by the call, and the callback never follows. A caller that releases
// its user argument in the callback must therefore release it itself after such an answer.
TEST_F(QueueTest, CallsThatCannotBeQueuedAnswerAtOnceWithoutCallback) {
  KD_dev_t* closed = create();
  KD_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  Outcome o;
  EXPECT_EQ(KD_dev_info(nullptr, record, &o), KD_RESULT_INVALIDUSE);
  EXPECT_EQ(KD_dev_info(dev, nullptr, &o), KD_RESULT_INVALIDUSE);
  EXPECT_EQ(KD_dev_info(closed, record, &o), KD_RESULT_NOTOPEN);
  ASSERT_EQ(KD_dev_info(dev, record, &o), KD_RESULT_SUCCESS);
  Outcome second;
  // The info call is still waiting for its start step, and a second operation cannot be queued
  // behind it. After idle() the answer would take another way, through the callback.
  EXPECT_EQ(KD_dev_signature(dev, record, &second), KD_RESULT_OPRUNNING);
  idle();
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(second.calls, 0);
}

// A driver may leave a slot empty. That is found out in the start step, so the call itself still
// answers SUCCESS.
TEST_F(QueueTest, EmptySlotAnswersFuncNotSupportedThroughTheCallback) {
  KD_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  Outcome o;
  const char data[] = "receipt";
  ASSERT_EQ(KD_dev_print(dev, data, sizeof data, record, &o), KD_RESULT_SUCCESS);
  idle();
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.result, KD_RESULT_FUNCNOTSUPPORTED);
  EXPECT_EQ(o.error(), "Operation start failure");
}

// A slot that returns SUCCESS without setting up a machine has finished its work, so the operation
// completes in the same idle() and hands over the keys the slot stored.
TEST_F(QueueTest, SlotWithoutMachineCompletesWithTheKeysItSet) {
  KD_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  Outcome o;
  // A baseline, so that the check below counts just the step this operation adds.
  const int steps_before = g_fake.op_done;
  ASSERT_EQ(KD_dev_info(dev, record, &o), KD_RESULT_SUCCESS);
  idle();
  EXPECT_EQ(o.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(o.kv["serialnum"], "SN-1");
  EXPECT_EQ(o.kv.count("error"), 0u);
  EXPECT_EQ(g_fake.op_done, steps_before + 1);
  // Idle again: the next operation is accepted.
  Outcome next;
  EXPECT_EQ(KD_dev_info(dev, record, &next), KD_RESULT_SUCCESS);
  idle();
  EXPECT_EQ(next.calls, 1);
}

// The code the slot returns reaches the caller unchanged, while the error text is the general one
// for a failed start.
TEST_F(QueueTest, SlotRefusalEndsTheOperationWithItsCode) {
  KD_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  g_fake.slot_answer = KD_RESULT_DEVICE_ERROR;
  Outcome o;
  ASSERT_EQ(KD_dev_pin(dev, "4111111111111111", KD_PIN_TYPE_DUKPT, record, &o),
            KD_RESULT_SUCCESS);
  idle();
  EXPECT_EQ(o.result, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(o.error(), "Operation start failure");
}

// The first idle() starts the signature and frees the queue, so the second call is accepted. The
// conflict is noticed in its start step and reported through its own callback.
TEST_F(QueueTest, StartRefusedWhileAnotherRunsLeavesTheRunningOperationAlone) {
  KD_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  Outcome running;
  ASSERT_EQ(KD_dev_signature(dev, record, &running), KD_RESULT_SUCCESS);
  idle();
  Outcome late;
  ASSERT_EQ(KD_dev_info(dev, record, &late), KD_RESULT_SUCCESS);
  idle();
  EXPECT_EQ(late.calls, 1);
  EXPECT_EQ(late.result, KD_RESULT_OPRUNNING);
  EXPECT_EQ(late.error(), "Operation start failure");
  EXPECT_EQ(running.calls, 0);
  reply("SIGNED\n");
  EXPECT_EQ(running.calls, 1);
  EXPECT_EQ(running.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(running.kv["reply"], "SIGNED");
  // The refused start wrote an error text; it must not end up in the running operation's
  // dictionary.
  EXPECT_EQ(running.kv.count("error"), 0u);
}

// Without a newline the machine waits and the bytes stay in the read buffer, so PART and IAL are
// seen as one line when the second read arrives.
TEST_F(QueueTest, MachineSeesBytesSplitAcrossReads) {
  KD_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  Outcome o;
  ASSERT_EQ(KD_dev_keyed(dev, KD_TRANTYPE_PURCHASE, 100, 0, record, &o), KD_RESULT_SUCCESS);
  idle();
  reply("PART");
  EXPECT_EQ(o.calls, 0);
  reply("IAL\n");
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.kv["reply"], "PARTIAL");
}

// The limit is exact: nothing at 999 ms, the timeout at 1000. The machine's cleanup is told
// CANCEL, while the caller sees TIMEOUT.
TEST_F(QueueTest, StepTimeoutCancelsTheMachineAndReportsTimeout) {
  g_fake.step_timeout_ms = 1000;
  KD_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  Outcome o;
  ASSERT_EQ(KD_dev_signature(dev, record, &o), KD_RESULT_SUCCESS);
  idle();
  advance(999);
  EXPECT_EQ(o.calls, 0);
  advance(1);
  // The timer firing only begins the ending; the cancelled machine still needs the loop to run
  // before the callback comes.
  idle();
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.result, KD_RESULT_TIMEOUT);
  EXPECT_EQ(o.error(), "timeout");
  EXPECT_EQ(g_fake.cleanup_reasons, std::vector<int>{K_STATE_MACHINE_REASON_CANCEL});
}

// With a disconnect expected the result is still TIMEOUT, but the machine is not cancelled and its
// cleanup sees no reason at all.
TEST_F(QueueTest, TimeoutWhileADisconnectIsExpectedCompletesWithoutCancel) {
  g_fake.step_timeout_ms = 500;
  KD_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  Outcome o;
  ASSERT_EQ(KD_dev_signature(dev, record, &o), KD_RESULT_SUCCESS);
  idle();
  dev->disconnect_expected = 1;
  advance(500);
  idle();
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.result, KD_RESULT_TIMEOUT);
  EXPECT_TRUE(g_fake.cleanup_reasons.empty());
}

// A lost connection gives the machine ABANDON instead of CANCEL, and the device is no longer open
// afterwards, so the next call is refused outright.
TEST_F(QueueTest, UnexpectedDisconnectAbandonsTheMachine) {
  KD_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  Outcome o;
  ASSERT_EQ(KD_dev_signature(dev, record, &o), KD_RESULT_SUCCESS);
  idle();
  ep().disconnect();
  idle();
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.result, KD_RESULT_DEVICE_DISCONNECTED);
  EXPECT_EQ(o.error(), "Device unexpectedly disconnected");
  EXPECT_EQ(g_fake.cleanup_reasons, std::vector<int>{K_STATE_MACHINE_REASON_ABANDON});
  Outcome after;
  EXPECT_EQ(KD_dev_info(dev, record, &after), KD_RESULT_NOTOPEN);
}

// Who gets the answer depends on what there is to cancel. With nothing running, the cancel's own
// callback reports INVALIDUSE. Otherwise the cancelled operation's callback reports CANCEL and the
// cancel's own stays silent, so a caller must not wait for it.
TEST_F(QueueTest, CancelEndsTheRunningOperationThroughItsOwnCallback) {
  KD_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  Outcome nothing;
  ASSERT_EQ(KD_cancel(dev, record, &nothing), KD_RESULT_SUCCESS);
  idle();
  EXPECT_EQ(nothing.calls, 1);
  EXPECT_EQ(nothing.result, KD_RESULT_INVALIDUSE);

  Outcome op, cancel;
  ASSERT_EQ(KD_dev_signature(dev, record, &op), KD_RESULT_SUCCESS);
  idle();
  ASSERT_EQ(KD_cancel(dev, record, &cancel), KD_RESULT_SUCCESS);
  idle();
  EXPECT_EQ(op.calls, 1);
  EXPECT_EQ(op.result, KD_RESULT_CANCEL);
  EXPECT_EQ(op.error(), "Cancel");
  EXPECT_EQ(cancel.calls, 0);
  EXPECT_EQ(g_fake.cleanup_reasons, std::vector<int>{K_STATE_MACHINE_REASON_CANCEL});

  Outcome pending;
  ASSERT_EQ(KD_dev_signature(dev, record, &pending), KD_RESULT_SUCCESS);
  // No idle() in between: the signature is queued but not started when the cancel comes, and it
  // still completes through its own callback.
  ASSERT_EQ(KD_cancel(dev, record, &cancel), KD_RESULT_SUCCESS);
  idle();
  EXPECT_EQ(pending.calls, 1);
  EXPECT_EQ(pending.result, KD_RESULT_CANCEL);
  EXPECT_EQ(pending.error(), "Cancel");
  EXPECT_EQ(cancel.calls, 0);
  // The cancelled start never reached the device.
  EXPECT_EQ(sent(), "signature?\n");

  Outcome closed_device;
  KD_dev_t* closed = create();
  EXPECT_EQ(KD_cancel(closed, record, &closed_device), KD_RESULT_NOTOPEN);
  EXPECT_EQ(KD_cancel(dev, nullptr, nullptr), KD_RESULT_INVALIDUSE);
}

// A driver state that pauses with KD_op_delay and notes how the pause ended.
struct DelayProbe {
  uint64_t ms = 0;
  std::vector<int> ended_by_interrupt;
};
// Global, because the state and the slot receive nothing but the device.
DelayProbe g_delay;

// The state runs again each time the machine wakes. KD_op_delay answers nonzero while the pause
// lasts and zero when it is over, and only then is it noted whether bytes cut it short. A delay of
// 0 ms is over on the first run.
K_state_machine_status_t delay_state(void* arg, uint64_t*) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  if (KD_op_delay(dev, g_delay.ms)) return K_STATE_MACHINE_WAIT;
  g_delay.ended_by_interrupt.push_back(dev->delay_interrupted);
  return K_STATE_MACHINE_DONE;
}

KD_result_t delaying_slot(KD_dev_t* dev) {
  dev->sm = K_state_machine_create(0, "delay probe", 0);
  K_state_machine_insert_state(dev->sm, 1, 0, "pause", delay_state, nullptr, 0);
  return KD_RESULT_SUCCESS;
}

// A pause ends at its time or at the first bytes from the device, whichever comes first, and
// delay_interrupted tells the two apart.
TEST_F(QueueTest, DelayEndsWhenItFiresOrWhenBytesInterruptIt) {
  KD_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  dev->slots.remove_card = delaying_slot;
  struct Case {
    uint64_t ms;
    bool interrupt;
    int64_t done_after_ms;
  };
  // Undisturbed, 300 ms lasts the full 300; with bytes arriving it ends at once; and 0 ms never
  // waits.
  const Case cases[] = {{300, false, 300}, {300, true, 0}, {0, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ms) + (c.interrupt ? " interrupted" : ""));
    g_delay = DelayProbe{c.ms, {}};
    Outcome o;
    ASSERT_EQ(KD_dev_remove_card(dev, record, &o), KD_RESULT_SUCCESS);
    idle();
    if (c.interrupt) reply("x");
    if (c.done_after_ms > 0) {
      advance(c.done_after_ms - 1);
      EXPECT_EQ(o.calls, 0);
      advance(1);
      idle();
    }
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(g_delay.ended_by_interrupt, std::vector<int>{c.interrupt ? 1 : 0});
    // The probe does not consume the interrupting byte, so it is dropped here before the next row
    // starts.
    K_buf_clear(dev->read_parser);
  }
}

// The delay is an operation like the others and is refused while one runs, though that refusal
// comes with a null dictionary instead of an error text.
TEST_F(QueueTest, DeviceDelayOperationCompletesAfterItsTime) {
  KD_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  Outcome o;
  ASSERT_EQ(KD_dev_delay(dev, 2000, record, &o), KD_RESULT_SUCCESS);
  idle();
  advance(1999);
  EXPECT_EQ(o.calls, 0);
  advance(1);
  idle();
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.result, KD_RESULT_SUCCESS);

  Outcome running, refused;
  ASSERT_EQ(KD_dev_signature(dev, record, &running), KD_RESULT_SUCCESS);
  idle();
  ASSERT_EQ(KD_dev_delay(dev, 10, record, &refused), KD_RESULT_SUCCESS);
  idle();
  EXPECT_EQ(refused.calls, 1);
  EXPECT_EQ(refused.result, KD_RESULT_OPRUNNING);
  EXPECT_FALSE(refused.had_kv);
  reply("done\n");
  EXPECT_EQ(running.calls, 1);
}

// Pending bytes belong to one metadata pointer. A write with a different one is refused while they
// wait, unless queue_writes is set, and then both go out in order.
TEST_F(QueueTest, WritesWithOtherMetadataWaitOnlyWithQueueWrites) {
  KD_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  // Just the addresses matter, as two distinct metadata values.
  int meta_a = 0, meta_b = 0;
  struct Case {
    int queue_writes;
    int answer;
    const char* reaches_device;
    bool still_pending;
  };
  // Refused, the pending bytes wait for the connection's next write-ready event.
  const Case cases[] = {{0, 0, "", true}, {1, 1, "heldnext", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue_writes);
    ep().clear_log();
    dev->queue_writes = c.queue_writes;
    // Bytes the connection has not taken yet.
    K_buf_add_str(dev->write_buf, "held");
    dev->write_meta = &meta_a;
    EXPECT_EQ(KD_dev_add_write(dev, "next", 4, &meta_b), c.answer);
    idle();
    EXPECT_EQ(sent(), c.reaches_device);
    EXPECT_EQ(KD_dev_has_write_data(dev) != 0, c.still_pending);
    // Drops what the refused row left pending, so that the next row starts with an empty buffer.
    KD_dev_clear_write_data(dev);
    EXPECT_FALSE(KD_dev_has_write_data(dev));
  }
  // Same metadata joins the pending bytes without queue_writes.
  ep().clear_log();
  dev->queue_writes = 0;
  K_buf_add_str(dev->write_buf, "one,");
  dev->write_meta = &meta_a;
  EXPECT_EQ(KD_dev_add_write(dev, "two", 3, &meta_a), 1);
  idle();
  EXPECT_EQ(sent(), "one,two");
  // Null data counts as nothing to write and is accepted, whatever the length says.
  EXPECT_EQ(KD_dev_add_write(dev, nullptr, 5, nullptr), 1);
  // A device that is not open takes no bytes.
  EXPECT_EQ(KD_dev_add_write(create(), "x", 1, nullptr), 0);
}

// Random starts, answers, cancels, closes and destroys: every accepted call's callback comes
// exactly once (a cancel's only when nothing was running), and no refused call's ever.
TEST_F(QueueTest, RandomSequencesCompleteEveryAcceptedCallOnce) {
  // Shorter than the longest random advance of 899 ms, so step timeouts also occur among the
  // random events.
  g_fake.step_timeout_ms = 700;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    struct Call {
      bool once;  // false: a cancel, answered by the operation it cancelled
      // Held by pointer because its address is the callback's user argument and must stay the same
      // while the Call moves into a vector and the vector grows.
      std::unique_ptr<Outcome> o = std::make_unique<Outcome>();
    };
    std::vector<Call> accepted, refused;
    KD_dev_t* dev = open_device();
    ASSERT_NE(dev, nullptr);
    for (bool gone = false; !gone;) {
      Call call{true};
      Outcome* o = call.o.get();
      KD_result_t r = KD_RESULT_NONE;
      // After more than 60 recorded calls the destroy case is forced, so each sequence ends.
      switch (accepted.size() + refused.size() > 60 ? 8 : rng() % 9) {
        case 0: r = KD_dev_signature(dev, record, o); break;
        case 1: r = KD_dev_info(dev, record, o); break;
        case 2: r = KD_dev_keyed(dev, 1, 5, 0, record, o); break;
        case 3:
          call.once = false;
          r = KD_cancel(dev, record, o);
          break;
        case 4: ep().send(std::string(rng() % 2 ? "ok\n" : "ERR\n")); break;
        case 5: advance(static_cast<int64_t>(rng() % 900)); break;
        case 6: idle(); break;
        case 7:
          // 0: not open (no callback); a reopen follows either way.
          if (KD_close(dev, record, o) == 1) accepted.push_back(std::move(call));
          idle();
          {
            Outcome reopened;
            // The Outcome lives in this block alone, so the idle() after it has to deliver the
            // open callback before the block ends.
            KD_open(dev, record, &reopened, nullptr, 0);
            idle();
          }
          // Skips the bookkeeping below, since the call may already have been moved into the
          // accepted list.
          continue;
        case 8:
          forget(dev);
          gone = true;
          // Destroy is tried with and without a callback. Without one r stays NONE and nothing is
          // recorded, as there is no callback to count.
          if (rng() % 2) {
            KD_destroy(dev, nullptr, nullptr);
          } else if (KD_destroy(dev, record, o) == 1) {
            r = KD_RESULT_SUCCESS;
          }
          break;
      }
      if (r == KD_RESULT_SUCCESS) {
        accepted.push_back(std::move(call));
      } else if (r != KD_RESULT_NONE) {
        // A NONE result means the step was an event such as a reply or a time advance, not a call
        // to account for.
        refused.push_back(std::move(call));
      }
    }
    idle();
    // Well past the 700 ms step timeout, so a timer left behind by the destroyed device would have
    // fired before the counts are checked.
    advance(5000);
    idle();
    for (const Call& c : accepted) {
      if (c.once) {
        EXPECT_EQ(c.o->calls, 1);
      } else {
        // A cancel's callback runs when nothing was there to cancel and stays silent otherwise, so
        // both zero and one are right.
        EXPECT_LE(c.o->calls, 1);
      }
    }
    for (const Call& c : refused) EXPECT_EQ(c.o->calls, 0);
  }
}

}  // namespace
}  // namespace kd_test
