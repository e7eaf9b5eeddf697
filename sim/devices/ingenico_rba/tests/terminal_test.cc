// The simulated terminal on its own: the report codec, answers by id, variables and scenario
// rules, spoken to with raw bytes over a memory pair.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingenico_rba/device.h"
#include "kbase/event.h"
#include "kbase/io.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the terminal from outside. The report codec and the transcript mask are called directly
// on samples, while the RbaSimTerminal tests write hand-made frames to the host end of a memory
// pair, run the event loop until idle and compare the bytes that come back. The fixture's
// exchange() also acknowledges a reply, so successive exchanges in one test talk to the same
// terminal and see its variables, transcript and scenario rules carry over. The last test passes a
// scenario's [device] section to apply_facts().
TEST(RbaSimReports, CodecBothWays) {
  Bytes stream(65, 'a');
  const auto reports = rbasim::to_reports(stream, 32);
  // A 32-byte report has two leading bytes and room for 30 of data, so 65 bytes go out as 30 + 30
  // + 5; the second byte of the last report holds that 5.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2][1], 5);
  Bytes all;
  for (const auto& r : reports) all.insert(all.end(), r.begin(), r.end());
  all.push_back(0x02);  // the start of a report still to come stays
  Bytes out;
  EXPECT_TRUE(rbasim::from_reports(&all, 32, &out));
  EXPECT_EQ(out, stream);
  EXPECT_EQ(all.size(), 1u);
  Bytes bad(32, 0);
  // One more than the 30 data bytes that fit, so the length cannot be true and the report is
  // refused.
  bad[1] = 31;
  EXPECT_FALSE(rbasim::from_reports(&bad, 32, &out));
}

TEST(RbaSimTranscript, CardDataIsHiddenAsTheHostsLogHidesIt) {
  // The number in a marker is the count of characters it replaces: track 1 with its leading B is 1
  // + 16 + 1 + 9 + 1 + 7 = 35, track 2 is 16 + 1 + 7 = 24. Message id and direction both matter,
  // as T5A is hidden in a 33.03 from the terminal and kept in a 33.04 from the host.
  const std::pair<std::string, std::string> cases[] = {
      {"< 23.0MB4111111111111111^TEST/CARD^4912101<FS>4111111111111111=4912101",
       "< 23.0M<HIDDEN...35><FS><HIDDEN...24>"},
      {"< 23.0E<FS>4111111111111111=4912101", "< 23.0E<FS><HIDDEN...24>"},
      {"< 87.0H4111111111111111=4912", "< 87.0H<HIDDEN...21>"},
      {"< 23.0S", "< 23.0S"},
      {"< 33.03.0000<FS>T4F:07:hA0000000031010<FS>T5A:08:h4111111111111111<FS>"
       "T57:12:h4111111111111111D4912101<FS>T5F20:09:aTEST/CARD<FS>T9F02:06:h000000001234",
       "< 33.03.0000<FS>T4F:07:hA0000000031010<FS>T5A:08:h<HIDDEN...16><FS>"
       "T57:12:h<HIDDEN...24><FS>T5F20:09:a<HIDDEN...9><FS>T9F02:06:h000000001234"},
      {"< 33.02.0000<FS>t5f24:03:h491231<FS>T005A",
       "< 33.02.0000<FS>t5f24:03:h<HIDDEN...6><FS>T005A"},
      {"< 31.01234567890ABCDEF", "< 31.0<16 bytes>"},
      {"> 31.4111111111111111", "> 31.411111******1111"},
      {"< 21.0123", "< 21.0<HIDDEN...3>"},
      {"< 21.3", "< 21.3"},
      {"< 29.20000398%B4111111111111111^TEST/CARD^4912101?",
       "< 29.20000398%B411111******1111^<HIDDEN...9>^<HIDDEN...7>?"},
      {"< 29.20000399;4111111111111111=4912101?",
       "< 29.20000399;411111******1111=<HIDDEN...7>?"},
      // The host's own messages carry no card: their long digit runs stay.
      {"> 33.04.0000<FS>T5A:08:h4111111111111111", "> 33.04.0000<FS>T5A:08:h4111111111111111"},
  };
  for (const auto& [line, want] : cases) {
    std::string text = line;
    rbasim::mask_transcript_line(&text);
    EXPECT_EQ(text, want) << line;
  }
}

// Holds a terminal and the host end of its link on a loop with virtual time, so a test moves on by
// running the loop until idle and not by waiting.
class RbaSimTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    el_ = K_event_loop_create_virtual(1);
    ASSERT_TRUE(devsim::MemoryEndpoint::create(el_, nullptr, &ep_).ok());
    host_ = ep_->take_device_side();
    // The callback does nothing because the tests read the host end themselves once the loop is
    // idle.
    K_io_add_to_loop(host_, el_, [](K_event_loop_t*, int, K_io_t*, void*) {}, nullptr);
    term_ = std::make_unique<rbasim::Terminal>(ep_.get(), rbasim::Facts{});
    K_event_loop_run_until_idle(el_);
  }
  void TearDown() override {
    // The terminal was given a bare pointer to the endpoint, so it goes before `ep_`; the loop
    // goes last, since the others were made on it.
    term_.reset();
    K_io_destroy(host_);
    ep_.reset();
    K_event_loop_run_until_idle(el_);
    K_event_loop_destroy(el_);
  }
  // Sends one frame and answers what came back as text (ACK written <ACK>); a message of the
  // terminal's is acknowledged.
  std::string exchange(const std::string& payload) {
    Bytes f = {0x02};
    // The LRC is the XOR of the payload and ETX; STX stays out of it.
    uint8_t lrc = 0;
    for (char c : payload) {
      f.push_back(static_cast<uint8_t>(c));
      lrc ^= static_cast<uint8_t>(c);
    }
    f.push_back(0x03);
    f.push_back(lrc ^ 0x03);
    K_io_write(host_, f.data(), f.size());
    K_event_loop_run_until_idle(el_);
    K_buf_t* b = K_buf_create(64);
    K_io_read(host_, b);
    std::string out;
    for (size_t i = 0; i < K_buf_len(b); ++i) {
      const uint8_t c = K_buf_data(b)[i];
      out += c == 0x06 ? std::string("<ACK>") : c == 0x02 ? "<STX>" : c == 0x03 ? "<ETX>" : std::string(1, static_cast<char>(c));
    }
    K_buf_destroy(b);
    if (out.find("<STX>") != std::string::npos) {  // the host takes the terminal's message
      const uint8_t ack = 0x06;
      K_io_write(host_, &ack, 1);
      K_event_loop_run_until_idle(el_);
    }
    return out;
  }

  K_event_loop_t* el_ = nullptr;
  std::unique_ptr<devsim::MemoryEndpoint> ep_;
  K_io_t* host_ = nullptr;
  std::unique_ptr<rbasim::Terminal> term_;
};

TEST_F(RbaSimTerminal, AnswersByIdAndKeepsVariables) {
  // "00." has LRC '0' ^ '0' ^ '.' ^ ETX = 0x2D.
  EXPECT_EQ(exchange("00.0000"), "<ACK><STX>00.<ETX>-");
  // The pairs of equal digits cancel, which leaves '.' ^ ETX = 0x2D, the same LRC as for "00.".
  EXPECT_EQ(exchange("11."), std::string("<ACK><STX>11.00<ETX>") + static_cast<char>('1' ^ '1' ^ '.' ^ '0' ^ '0' ^ 0x03));
  // This message gets an ACK and no reply, so its effect has to be read from variables().
  EXPECT_EQ(exchange("28.90000104TOTAL 5.00"), "<ACK>");
  EXPECT_EQ(term_->variables().at(104), "TOTAL 5.00");
  EXPECT_EQ(term_->transcript().text(),
            "> 00.0000\n< <ACK>\n< 00.\n> <ACK>\n> 11.\n< <ACK>\n< 11.00\n> <ACK>\n"
            "> 28.90000104TOTAL 5.00\n< <ACK>\n");
}

TEST_F(RbaSimTerminal, ScenarioRulesComeFirst) {
  devsim::Scenario s;
  ASSERT_TRUE(devsim::read_scenario("[rule quiet]\non = 11.\nact = silent\ntimes = 1\n", &s).ok());
  term_->set_scenario(std::move(s));
  // The silent rule holds back even the ACK. Its `times = 1` is used up here, so the same message
  // below gets the normal answer.
  EXPECT_EQ(exchange("11."), "");
  EXPECT_EQ(exchange("11."), std::string("<ACK><STX>11.00<ETX>") + static_cast<char>('1' ^ '1' ^ '.' ^ '0' ^ '0' ^ 0x03));
}

TEST_F(RbaSimTerminal, FaultsOnTheWire) {
  auto read_all = [this] {
    K_event_loop_run_until_idle(el_);
    K_buf_t* b = K_buf_create(64);
    K_io_read(host_, b);
    std::string out(reinterpret_cast<const char*>(K_buf_data(b)), K_buf_len(b));
    K_buf_destroy(b);
    return out;
  };
  term_->send_split("09.", 2);
  // The two pieces arrive as one whole frame; the LRC is '0' ^ '9' ^ '.' ^ ETX = 0x24. The literal
  // is broken after \x02 because a hex escape would take the digits 0 and 9 into itself.
  EXPECT_EQ(read_all(), "\x02" "09.\x03" "\x24");
  term_->send_bad_lrc("09.");
  // The right LRC 0x24 with 0x5A XORed in gives 0x7E.
  EXPECT_EQ(read_all(), "\x02" "09.\x03" "\x7E");
  term_->send_garbage({'x', 'y'});
  EXPECT_EQ(read_all(), "xy");
}

TEST(RbaSimFacts, ScenarioDeviceSection) {
  devsim::Scenario s;
  ASSERT_TRUE(devsim::read_scenario("[device]\nmodel = iPP320\nversion = 1503\n", &s).ok());
  rbasim::Facts f;
  std::string bad;
  ASSERT_TRUE(rbasim::apply_facts(s, &f, &bad));
  EXPECT_EQ(f.model, "iPP320");
  EXPECT_EQ(f.version, "1503");
  ASSERT_TRUE(devsim::read_scenario("[device]\ncolour = red\n", &s).ok());
  EXPECT_FALSE(rbasim::apply_facts(s, &f, &bad));
  EXPECT_EQ(bad, "colour");
}

}  // namespace
