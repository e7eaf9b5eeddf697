// Reboot and reconnect on the virtual clock: the reconnect attempts after a reboot's disconnect,
// their pacing and limits, cancels, operations meanwhile, and devices that reboot by themselves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/reconnect/reboot.h"
#include "dev_testing.h"
#include "kdevices/kd_log.h"

namespace kd_test {
namespace {

// Script and record of the fake driver. A test writes the answers and the pacing here,
// reboot_driver copies the pacing into each device it sets up, and the slot functions read the
// remaining answers and count their calls while the test runs. The slot lambdas capture nothing,
// so they share this state through the global g_reboot. Pacing and has_reboot must therefore be
// set before opened(), while reopen, verify, resume and reboot_answer may still change afterwards.
struct RebootDriver {
  bool has_reboot = true;
  KD_result_t reboot_answer = KD_RESULT_SUCCESS;
  // The open after each reconnect answers these in turn (the last one repeats); kWait runs a
  // machine that waits for a line instead.
  std::vector<KD_result_t> reopen = {KD_RESULT_SUCCESS};
  // Which of these two counters moves tells a test whether a reconnect was accepted by a plain
  // reopen or by the verify function of an auto-reboot.
  int reopens = 0;
  int verifies = 0;
  bool verify = false;  // the auto-reboot operation gives a verify_reboot
  bool resume = false;  // ... and a resume
  // A reboot gets one attempt plus up to retry_max more. With no first delay the first attempt
  // waits one retry interval instead.
  uint64_t first_delay_ms = 0, retry_ms = 100, retry_max = 1;
  int keep_retrying = 0;
  // Reasons in the order reported. Tests search the list with Contains, so other reasons may stand
  // beside the expected one.
  std::vector<int> op_done;
};
RebootDriver g_reboot;
// Must differ from the result codes a test scripts, because reopen() intercepts it before it could
// be returned as an answer.
constexpr KD_result_t kWait = 1000;

KD_result_t reopen(KD_dev_t* dev) {
  // The old count is the index, clamped to the last entry: {ERROR, SUCCESS} answers ERROR,
  // SUCCESS, SUCCESS and so on. The list must hold at least one entry, or size() - 1 wraps around.
  const size_t i = std::min<size_t>(g_reboot.reopens++, g_reboot.reopen.size() - 1);
  const KD_result_t r = g_reboot.reopen[i];
  if (r == kWait) return fake::start_waiting(dev, "reopen");
  // This text returns as the tail of the final error, "Reconnect timeout: driver refused".
  if (r != KD_RESULT_SUCCESS) K_hash_dict_insert(dev->result, "error", "driver refused");
  return r;
}

// The signature operation's machine: the device's first line says it restarts when the
// operation ends ("OK"), or that the operation failed ("ERR").
K_state_machine_status_t await_restart(void* arg, uint64_t*) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  const uint8_t* data = K_buf_data(dev->read_parser);
  const size_t len = K_buf_len(dev->read_parser);
  const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(data, '\n', len));
  // The bytes stay in the parser while the line is incomplete, so a line that arrives in pieces is
  // matched from its start on a later call.
  if (nl == nullptr) return K_STATE_MACHINE_WAIT;
  const std::string line(reinterpret_cast<const char*>(data), nl - data);
  // The line is copied first because data and nl point into the buffer being consumed. The extra
  // byte is the newline: "OK\n" drops 3.
  K_buf_drop(dev->read_parser, nl - data + 1);
  KD_slot_fn verify = nullptr;
  if (g_reboot.verify) {
    verify = [](KD_dev_t*) -> KD_result_t {
      ++g_reboot.verifies;
      return KD_RESULT_SUCCESS;
    };
  }
  void (*resume)(KD_dev_t*) = nullptr;
  if (g_reboot.resume) resume = [](KD_dev_t* d) { fake::start_waiting(d, "resume"); };
  // Marked before the outcome is known, so a failing operation carries the mark too. The "ERR"
  // test relies on this to show that the mark alone causes no reconnect.
  KD_mark_auto_reboot(dev, verify, resume);
  if (line == "ERR") {
    dev->result_code = KD_RESULT_DEVICE_ERROR;
    return K_STATE_MACHINE_ERROR;
  }
  return K_STATE_MACHINE_DONE;
}

int reboot_driver(KD_dev_t* dev) {
  // Runs first so that the pacing and slots assigned below have the last word.
  fake::create(dev);
  dev->reboot_first_delay_ms = g_reboot.first_delay_ms;
  dev->reboot_retry_ms = g_reboot.retry_ms;
  dev->reboot_retry_max = g_reboot.retry_max;
  dev->reboot_keep_retrying = g_reboot.keep_retrying;
  KD_driver_slots_t& s = dev->slots;
  if (g_reboot.has_reboot) {
    // reboot_answer is read when the slot is called, which lets a test make an already open device
    // refuse.
    s.reboot = [](KD_dev_t*) -> KD_result_t { return g_reboot.reboot_answer; };
  }
  s.open_reboot = reopen;
  s.op_done = [](KD_dev_t*, int reason) { g_reboot.op_done.push_back(reason); };
  s.signature = [](KD_dev_t* d) -> KD_result_t {
    K_state_machine_t* sm = K_state_machine_create(0, "signature", 0);
    K_state_machine_insert_state(sm, 1, 0, "await restart", await_restart, nullptr, 0);
    d->sm = sm;
    // 11 is the length of the text with its newline and without the terminating zero.
    KD_messaging_add_message(d, "signature?\n", 11);
    return KD_RESULT_SUCCESS;
  };
  return 1;
}

class RebootTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // The global outlives a test, so leftovers of the previous one are cleared before the driver
    // can read them.
    g_reboot = RebootDriver();
    KD_TEST_set_driver_create(kType, reboot_driver);
    KD_TEST_set_connection_factory(&RebootTest::connection, this);
  }

  // An open device; its first connection is endpoints_[0].
  KD_dev_t* opened() {
    KD_dev_t* dev = open_device();
    EXPECT_NE(dev, nullptr);
    // Forgets the connection made by the open itself, so that attempts() lists reconnects alone.
    connections_.clear();
    return dev;
  }
  // Starts a reboot and lets the device drop its connection.
  void reboot(KD_dev_t* dev, Outcome* out) {
    ASSERT_EQ(KD_dev_reboot(dev, record, out), KD_RESULT_SUCCESS);
    idle();
    // Time zero for attempts(). It has to be taken before the test advances the clock.
    disconnected_at_ = K_event_loop_now_ms(el_);
    EXPECT_FALSE(endpoints_.front()->connected());
  }
  // When each reconnect attempt asked for a connection, from the reboot's disconnect.
  std::vector<int64_t> attempts() const {
    std::vector<int64_t> out;
    for (int64_t t : connections_) out.push_back(t - disconnected_at_);
    return out;
  }

  std::vector<int64_t> connections_;
  int64_t disconnected_at_ = 0;

 private:
  static K_io_t* connection(KD_dev_t*, void* arg, char* errbuf, size_t errlen) {
    auto* self = static_cast<RebootTest*>(arg);
    // Logged before the refusal check, so refused attempts appear in attempts() as well.
    self->connections_.push_back(K_event_loop_now_ms(self->el_));
    if (self->refuse_connections_) {
      snprintf(errbuf, errlen, "Failed to connect via USB HID: no device");
      return nullptr;
    }
    std::unique_ptr<devsim::MemoryEndpoint> ep;
    if (!devsim::MemoryEndpoint::create(self->el_, nullptr, &ep).ok()) return nullptr;
    // Taken before the move below, which leaves ep empty. New endpoints go to the back, so front()
    // stays the first connection.
    K_io_t* io = ep->take_device_side();
    self->endpoints_.push_back(std::move(ep));
    return io;
  }
};

TEST_F(RebootTest, RefusalsAnswerAtOnceWithoutCallback) {
  // One Outcome serves all the refusals: if calls is still 0 after idle(), none of them reported
  // late through the callback.
  Outcome none;
  EXPECT_EQ(KD_dev_reboot(nullptr, record, &none), KD_RESULT_INVALIDUSE);
  KD_dev_t* closed = create();
  EXPECT_EQ(KD_dev_reboot(closed, record, &none), KD_RESULT_NOTOPEN);
  KD_dev_t* dev = opened();
  EXPECT_EQ(KD_dev_reboot(dev, nullptr, &none), KD_RESULT_INVALIDUSE);
  g_reboot.reboot_answer = KD_RESULT_DEVICE_ERROR;
  // Set by hand to show that the request is cleared even when the driver refuses the reboot.
  dev->needs_reboot = 1;
  EXPECT_EQ(KD_dev_reboot(dev, record, &none), KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(dev->needs_reboot, 0);
  // Affects the next device set up; dev keeps the reboot slot it already has.
  g_reboot.has_reboot = false;
  KD_dev_t* plain = opened();
  EXPECT_EQ(KD_dev_reboot(plain, record, &none), KD_RESULT_FUNCNOTSUPPORTED);
  idle();
  EXPECT_EQ(none.calls, 0);
  // The refused device still works.
  Outcome info;
  ASSERT_EQ(KD_dev_info(dev, record, &info), KD_RESULT_SUCCESS);
  idle();
  EXPECT_EQ(info.result, KD_RESULT_SUCCESS);
}

TEST_F(RebootTest, DefaultsGiveUpAfterTwoFailedAttempts) {
  g_reboot.reopen = {KD_RESULT_DEVICE_ERROR};
  KD_dev_t* dev = opened();
  Outcome done;
  reboot(dev, &done);
  advance(1000);
  ASSERT_EQ(done.calls, 1);
  EXPECT_EQ(done.result, KD_RESULT_TIMEOUT);
  EXPECT_EQ(done.error(), "Reconnect timeout: driver refused");
  // 100 is the first attempt and 200 the single retry. The clock ran on to 1000, so a further
  // attempt would have shown.
  EXPECT_EQ(attempts(), (std::vector<int64_t>{100, 200}));
  EXPECT_THAT(g_reboot.op_done, ::testing::Contains(KD_OP_DONE_RECONNECT_TIMEOUT));
  // Given up: the device is closed, and the next operation says so.
  Outcome info;
  EXPECT_EQ(KD_dev_info(dev, record, &info), KD_RESULT_NOTOPEN);
}

TEST_F(RebootTest, DeviceBackOnAnAttemptIsAcceptedAtOnce) {
  g_reboot.retry_max = 5;
  g_reboot.reopen = {KD_RESULT_DEVICE_ERROR, KD_RESULT_SUCCESS};
  KD_dev_t* dev = opened();
  Outcome done;
  reboot(dev, &done);
  advance(10000);
  ASSERT_EQ(done.calls, 1);
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  // retry_max of 5 would allow attempts up to 600, but the second answer is a success and ends the
  // series.
  EXPECT_EQ(attempts(), (std::vector<int64_t>{100, 200}));
  Outcome info;
  ASSERT_EQ(KD_dev_info(dev, record, &info), KD_RESULT_SUCCESS);
  idle();
  EXPECT_EQ(info.result, KD_RESULT_SUCCESS);
}

TEST_F(RebootTest, FirstAttemptAfterTheFirstDelayThenEveryRetryInterval) {
  g_reboot.first_delay_ms = 15000;
  g_reboot.retry_ms = 1000;
  g_reboot.retry_max = 3;
  g_reboot.keep_retrying = 1;
  KD_dev_t* dev = opened();
  Outcome done;
  reboot(dev, &done);
  // Set after the reboot has started, because opening the device needs a connection too.
  refuse_connections_ = true;
  advance(30000);
  // The first delay replaces the first interval and is not added to it. Three retries follow at
  // 1000 ms each, the last at 15000 + 3 * 1000.
  EXPECT_EQ(attempts(), (std::vector<int64_t>{15000, 16000, 17000, 18000}));
  ASSERT_EQ(done.calls, 1);
  EXPECT_EQ(done.result, KD_RESULT_TIMEOUT);
  EXPECT_EQ(done.error(), "Reconnect timeout: Failed to connect via USB HID: no device");
}

TEST_F(RebootTest, ConnectionThatCannotBeMadeEndsTheRebootWithoutKeepRetrying) {
  KD_dev_t* dev = opened();
  Outcome done;
  reboot(dev, &done);
  refuse_connections_ = true;
  advance(1000);
  // One retry was still left. A missing connection ends the reboot at once here, whereas a refusal
  // by the driver is retried under the same settings.
  EXPECT_EQ(attempts(), (std::vector<int64_t>{100}));
  ASSERT_EQ(done.calls, 1);
  EXPECT_EQ(done.result, KD_RESULT_GENERICFAIL);
  EXPECT_EQ(done.error(), "Open failure");
  EXPECT_THAT(g_reboot.op_done, ::testing::Contains(KD_OP_DONE_REBOOT_FAILED));
}

TEST_F(RebootTest, OperationDuringTheReconnectMeetsBusy) {
  // Long enough for the reconnect to be still pending when the second operation is started.
  g_reboot.first_delay_ms = 5000;
  KD_dev_t* dev = opened();
  Outcome done;
  reboot(dev, &done);
  Outcome info;
  ASSERT_EQ(KD_dev_info(dev, record, &info), KD_RESULT_SUCCESS);  // queued: rebooting
  idle();
  ASSERT_EQ(info.calls, 1);
  EXPECT_EQ(info.result, KD_RESULT_OPRUNNING);
  EXPECT_EQ(info.error(), "Operation start failure");
  advance(5000);
  ASSERT_EQ(done.calls, 1);
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS);
}

TEST_F(RebootTest, CancelDuringAnAttemptEndsTheReboot) {
  g_reboot.keep_retrying = 1;
  // Holds the attempt open, so the cancel arrives in the middle of it and not between two
  // attempts.
  g_reboot.reopen = {kWait};
  KD_dev_t* dev = opened();
  Outcome done;
  reboot(dev, &done);
  advance(100);
  ASSERT_EQ(g_reboot.reopens, 1);
  Outcome cancel;
  ASSERT_EQ(KD_cancel(dev, record, &cancel), KD_RESULT_SUCCESS);
  idle();
  ASSERT_EQ(done.calls, 1);
  EXPECT_EQ(done.result, KD_RESULT_CANCEL);
  EXPECT_EQ(done.error(), "Reboot canceled");
  EXPECT_THAT(g_reboot.op_done, ::testing::Contains(KD_OP_DONE_REBOOT_CANCELED));
  EXPECT_EQ(cancel.calls, 0);  // the reboot's own callback reports the cancel
  // keep_retrying is on, so a reconnect that survived the cancel would try again within this time.
  advance(10000);
  EXPECT_EQ(g_reboot.reopens, 1);  // no attempt after the cancel
}

TEST_F(RebootTest, AutoRebootOperationThatFailsDoesNotReconnect) {
  KD_dev_t* dev = opened();
  KD_dev_logging_enable_buffer(dev, 0xFF, 0, 10000);
  Outcome sig;
  ASSERT_EQ(KD_dev_signature(dev, record, &sig), KD_RESULT_SUCCESS);
  idle();
  reply("ERR\n");
  advance(1000);
  ASSERT_EQ(sig.calls, 1);
  EXPECT_EQ(sig.result, KD_RESULT_DEVICE_ERROR);
  EXPECT_TRUE(connections_.empty());
  EXPECT_TRUE(endpoints_.front()->connected());
  char* log = KD_dev_logging_get_buffer(dev);
  ASSERT_NE(log, nullptr);
  EXPECT_NE(std::string(log).find("Device will NOT auto reboot as expected"), std::string::npos);
  free(log);
  Outcome info;
  ASSERT_EQ(KD_dev_info(dev, record, &info), KD_RESULT_SUCCESS);
  idle();
  EXPECT_EQ(info.result, KD_RESULT_SUCCESS);
}

TEST_F(RebootTest, AutoRebootVerifiesTheReconnectAndResumesTheOperation) {
  g_reboot.verify = true;
  g_reboot.resume = true;
  KD_dev_t* dev = opened();
  Outcome sig;
  ASSERT_EQ(KD_dev_signature(dev, record, &sig), KD_RESULT_SUCCESS);
  idle();
  reply("OK\n");
  EXPECT_FALSE(endpoints_.front()->connected());  // the device restarts
  // One retry interval, since the first delay is 0.
  advance(100);
  ASSERT_EQ(endpoints_.size(), 2u);
  EXPECT_EQ(g_reboot.verifies, 1);
  // The verify function took the place of the open, so the scripted reopen answers were not used.
  EXPECT_EQ(g_reboot.reopens, 0);
  // The resume function has put the device into a new wait, which keeps the operation unfinished
  // although the reconnect succeeded.
  EXPECT_EQ(sig.calls, 0);
  // The resumed work asks the restarted device; its answer ends the operation.
  EXPECT_EQ(sent(), "resume?\n");
  reply("signed\n");
  ASSERT_EQ(sig.calls, 1);
  EXPECT_EQ(sig.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(sig.kv["reply"], "signed");
}

}  // namespace
}  // namespace kd_test
