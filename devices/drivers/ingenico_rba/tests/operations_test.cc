// The RBA device operations on the virtual clock: heartbeat (also through the IP device server),
// reboot and reopen, display text, card removal, load id and print.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/ipserver/registry.h"
#include "drivers/ingenico_rba/tests/terminal_fixture.h"
#include "kdevices/kd_ipserver.h"

namespace {

using rba_test::Callback;
using rba_test::isc250;
using Lines = std::vector<std::string>;

// Opens the terminal and marks where the open's own traffic ends, so that a test compares just
// what its operation sent.
class RbaOperations : public rba_test::RbaTerminal {
 protected:
  // Returns void because the fatal assertion inside needs that.
  void opened(const rbasim::Facts& facts = isc250(), const char* scenario = "") {
    attach(facts, scenario);
    ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
    // Counted after the open has ended. A test that opens again in a loop gets a new mark for its
    // new terminal.
    from_ = frame_count();
  }
  Lines sent() { return payloads(from_); }
  size_t from_ = 0;
};

TEST_F(RbaOperations, HeartbeatAnsweredAfter6000msEndsTimeoutAt5000) {
  // The reply comes 1000 ms after the heartbeat's limit, so the operation has to end by its own
  // timer.
  opened(isc250(), "[rule late]\non = 11.\nreply = 11.00\ndelay_ms = 6000\n");
  const int64_t start = clock.now_ms();
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_heartbeat(d, cb, a); });
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  EXPECT_EQ(c.value("error"), "timeout");
  EXPECT_EQ(c.time_ms() - start, 5000);
  // The request is not repeated before the timeout.
  EXPECT_EQ(sent(), (Lines{"11."}));
}

TEST_F(RbaOperations, DisplayTextCannotEndOrForgeAFrame) {
  opened();
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    // The text carries a field separator and an end-of-text byte. The literals are split after the
    // escapes because B and C are hex digits and would become part of them.
    return KD_dev_display_string(d, "AB\x1C" "Bbtny,S\x03" "C", cb, a);
  });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  // The raw frame is compared and not just the payload, so that a stray control byte or a wrong
  // check byte would show.
  const auto& frames = term().peer().frames();
  ASSERT_EQ(frames.size(), from_ + 1);
  // Both control bytes are gone from the text, which leaves "ABBbtny,SC". The separator that
  // remains belongs to the message itself, after the form name.
  const std::string payload = "24.MSG.K3Z\x1CTPROMPTLINE1,ABBbtny,SC";
  std::vector<uint8_t> raw = {0x02};
  // The check byte is the exclusive or of the payload and the closing 0x03. Starting from 0x03
  // accounts for that byte; the opening 0x02 is left out.
  uint8_t lrc = 0x03;
  for (char ch : payload) {
    raw.push_back(static_cast<uint8_t>(ch));
    lrc ^= static_cast<uint8_t>(ch);
  }
  raw.push_back(0x03);
  raw.push_back(lrc);
  EXPECT_EQ(frames.back().raw, raw);
}

TEST_F(RbaOperations, RebootShowsItWaitsSendsTheRequestAndReopensOnTheNextConnection) {
  opened();
  Callback& c = callback();
  const int64_t start = clock.now_ms();
  ASSERT_EQ(KD_dev_reboot(dev(), c.cb(), c.arg()), KD_RESULT_SUCCESS);
  // Kept for its address, to prove further down that the reopen went to another terminal.
  rbasim::Terminal& before = term();
  for (int i = 0; i < 10000 && time_of("97.", from_) < 0; ++i) clock.advance_ms(1);
  EXPECT_EQ(sent(), (Lines{"24.MSG.K3Z\x1CTPROMPTLINE1,REBOOTING", "97."}));
  // The text goes out at once and the reboot request 2000 ms later, which leaves the message on
  // the screen for that time.
  EXPECT_EQ(time_of("97.", from_) - start, 2000);
  const int64_t dropped = clock.now_ms();
  // No terminal answers the first two attempts; the third, 3000 ms on, finds one.
  clock.advance_ms(2500);
  // At 2500 ms the operation must still be trying and not have failed on the attempts that found
  // no terminal.
  EXPECT_FALSE(c.done()) << KD_result_to_str(c.result()) << " " << c.value("error") << " at "
                         << c.time_ms() - dropped;
  // Put in place 500 ms before the attempt that is to find it.
  attach(isc250());
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  EXPECT_NE(&before, &term());
  const Lines reopen = payloads();
  ASSERT_FALSE(reopen.empty());
  EXPECT_EQ(reopen.front(), "11.");
  // The time is read from the new terminal, since the fixture now points at it, and is measured
  // from the 97. request.
  EXPECT_EQ(time_of("11.") - dropped, 3000);
  EXPECT_EQ(reopen.back(), "00.0000");
}

TEST_F(RbaOperations, ReopenWaitsAtMost1000msForTheStatusReply) {
  opened();
  Callback& c = callback();
  ASSERT_EQ(KD_dev_reboot(dev(), c.cb(), c.arg()), KD_RESULT_SUCCESS);
  for (int i = 0; i < 10000 && time_of("97.", from_) < 0; ++i) clock.advance_ms(1);
  // This terminal acknowledges the status request and never replies to it, so the reopen connects
  // and then has nothing to go on.
  rbasim::Terminal& mute = attach(isc250(), "[rule mute]\non = 11.\nact = ack_only\n");
  for (int i = 0; i < 10000 && mute.peer().frames().empty(); ++i) clock.advance_ms(1);
  ASSERT_FALSE(mute.peer().frames().empty());
  // The limit is counted from the moment the status request arrived, not from the reboot or the
  // connection.
  const int64_t asked = mute.peer().frames().front().time_ms;
  // The reopen gives up at its limit and the connection goes; nothing more is said to it.
  clock.advance_ms(999);
  // Together with the check below this pins the limit to the millisecond: connected after 999 ms,
  // gone after 1000.
  EXPECT_TRUE(endpoint().connected());
  clock.advance_ms(1);
  clock.run_until_idle();
  EXPECT_FALSE(endpoint().connected()) << "still connected " << clock.now_ms() - asked
                                       << " ms after the status request";
  EXPECT_EQ(mute.peer().frames().size(), 1u);
  // The device is destroyed within the test, and the loop runs once more so that work left by the
  // destroy is done before the fixture goes.
  KD_destroy(release(), nullptr, nullptr);
  clock.run_until_idle();
}

TEST_F(RbaOperations, RemoveCardPollsUntilTheCardIsOutWithinItsLimit) {
  // The poll that finds the card gone is counted too. With three polls answered "inserted" the
  // fourth ends the operation. With 5000 the card never goes, and the total is the first poll and
  // the wait's 901, which makes 902.
  struct Case {
    int card_in;  // polls answered "inserted"
    KD_result_t result;
    size_t polls;
  };
  // A card in: the force reset, then the wait's own polls; past its 901 polls the operation
  // ends TIMEOUT.
  const Case cases[] = {{0, KD_RESULT_SUCCESS, 1}, {3, KD_RESULT_SUCCESS, 4},
                        {5000, KD_RESULT_TIMEOUT, 902}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.card_in);
    opened();
    term().insert_card(k.card_in);
    Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_remove_card(d, cb, a); });
    EXPECT_EQ(c.result(), k.result);
    if (k.result == KD_RESULT_TIMEOUT) EXPECT_EQ(c.value("error"), "timeout");
    size_t polls = 0, resets = 0;
    for (const std::string& p : sent()) {
      // A comparison adds 1 when it holds and 0 when it does not, so both sums are counts of
      // messages.
      polls += p.rfind("33.01.0000", 0) == 0;
      resets += p == "00.0000";
    }
    EXPECT_EQ(polls, k.polls);
    // The reset is sent once, and just when the first poll found a card. An empty reader is left
    // alone.
    EXPECT_EQ(resets, k.card_in > 0 ? 1u : 0u);
    // Takes the card out, so that the second removal after a timeout can succeed.
    term().insert_card(0);
    if (k.result == KD_RESULT_TIMEOUT) {
      // The count the timed-out wait left does not stop the next removal from polling.
      const size_t before = frame_count();
      Callback& again =
          run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_remove_card(d, cb, a); });
      EXPECT_EQ(again.result(), KD_RESULT_SUCCESS);
      // Success alone would not show that the terminal was asked, so at least one message must
      // have gone out.
      EXPECT_FALSE(payloads(before).empty());
    }
    close();
    if (KD_dev_t* d = release()) KD_destroy(d, nullptr, nullptr);
  }
}

TEST_F(RbaOperations, LoadIdIsTheStoredValueOrEmpty) {
  struct Case {
    const char* stored;  // null: the terminal answers with another status
    const char* loadid;
  };
  const Case cases[] = {{"LOAD42", "LOAD42"}, {nullptr, ""}};
  for (const Case& k : cases) {
    // In the second case the read is answered with 61.9, and the operation still has to succeed,
    // with an empty value.
    opened(isc250(), k.stored != nullptr ? "" : "[rule r]\non = 61.14\nreply = 61.9\n");
    if (k.stored != nullptr) term().preset("14/3", k.stored);
    Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
      return KD_dev_get_loadidentifier(d, cb, a);
    });
    EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
    EXPECT_EQ(c.value("loadid"), k.loadid);
    // One read of variable 14/3, the same request whether or not a value is stored.
    EXPECT_EQ(sent(), (Lines{"61.14\x1d" "3\x1c"}));
    close();
    if (KD_dev_t* d = release()) KD_destroy(d, nullptr, nullptr);
  }
}

TEST_F(RbaOperations, PrintGoesInChunksAndEndsOnTheFinalReply) {
  opened();
  // Two full chunks of 1015 bytes and a rest of 70 make 2100.
  const std::string job(2100, 'P');
  Callback& c = run([&job](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_print(d, job.data(), job.size(), cb, a);
  });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  const Lines chunks = sent();
  ASSERT_EQ(chunks.size(), 3u);
  // The digit after "91." tells the chunks apart: 1 for the first, 2 for the one between, 3 for
  // the last.
  EXPECT_EQ(chunks[0], "91.1" + std::string(1015, 'P'));
  EXPECT_EQ(chunks[1], "91.2" + std::string(1015, 'P'));
  EXPECT_EQ(chunks[2], "91.3" + std::string(70, 'P'));
}

// A terminal that connects in to the IP device server: opened for its serial number, then kept
// by heartbeats; a heartbeat answered late drops it.
struct ServerSeen {
  // Filled by the server callbacks, which get no argument for the caller's own data and are plain
  // functions. They can therefore reach the test's results just through the global below, and the
  // loop is kept there to read the virtual time.
  std::vector<std::string> opened;
  std::vector<int64_t> dropped;
  K_event_loop_t* el = nullptr;
};
ServerSeen g_seen;

TEST_F(RbaOperations, IpClientTerminalIsIdentifiedAndDroppedWhenAHeartbeatComesLate) {
  // Starts from empty lists, and before the callbacks are registered, since they write here.
  g_seen = ServerSeen{{}, {}, el_};
  KD_ipserver_register_device_opened([](KD_ipserver_client_t*, const char*, int, KD_dev_type_t,
                                        const char* serial) { g_seen.opened.push_back(serial); });
  KD_ipserver_register_log_conn(nullptr, nullptr, nullptr,
                                [](KD_ipserver_client_t*, const char*, int, KD_dev_type_t,
                                   const char*, const char*) {
                                  g_seen.dropped.push_back(K_event_loop_now_ms(g_seen.el));
                                });
  rbasim::Facts f = isc250();
  std::unique_ptr<devsim::MemoryEndpoint> ep;
  ASSERT_TRUE(devsim::MemoryEndpoint::create(el_, nullptr, &ep).ok());
  {
    // Lives in an inner block so that the terminal is gone before the endpoint it points to is
    // released.
    rbasim::Terminal t(ep.get(), f);
    devsim::Scenario s;
    ASSERT_TRUE(devsim::read_scenario("[rule late]\non = 11.\nreply = 11.00\ndelay_ms = 6000\n", &s).ok());
    t.set_scenario(std::move(s));
    // Hands the device's end of the connection to the server as if a terminal had connected in.
    kd::ipserver::TEST_accept(KD_DEV_TYPE_INGENICO_RBA, ep->take_device_side(), false);
    clock.run_until_idle();
    for (int i = 0; i < 20000 && g_seen.opened.empty(); ++i) clock.advance_ms(1);
    // The serial number comes from the open that the server made by itself on the accepted
    // connection.
    EXPECT_EQ(g_seen.opened, (Lines{"12345"}));
    int64_t beat = -1;
    for (int i = 0; i < 120000 && g_seen.dropped.empty(); ++i) {
      clock.advance_ms(1);
      // The first heartbeat is kept: once its time is known the frames are not searched again.
      if (beat < 0) {
        for (const auto& fr : t.peer().frames()) {
          if (std::string(fr.payload.begin(), fr.payload.end()) == "11.") beat = fr.time_ms;
        }
      }
    }
    ASSERT_GE(beat, 0);
    ASSERT_EQ(g_seen.dropped.size(), 1u);
    // The drop comes at the heartbeat's 5000 ms limit and does not wait for the reply due at 6000.
    EXPECT_EQ(g_seen.dropped[0] - beat, 5000);
    EXPECT_FALSE(ep->connected());
  }
  // The callbacks are global to the process, so they are taken out again before the test ends.
  KD_ipserver_register_device_opened(nullptr);
  KD_ipserver_register_log_conn(nullptr, nullptr, nullptr, nullptr);
  clock.run_until_idle();
  ep.reset();
  clock.run_until_idle();
}

}  // namespace
