// The reply readers: ACK and NAK with their code lists and resends, unsolicited notifications,
// the swipe poll replies of both readers and the output message lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/idtech_nga/replies.h"
#include "drivers/idtech_nga/tests/nga_fixture.h"

namespace {

using namespace kd::idtech;
using nga_test::Reply;

// Starts the default device, then makes the simulated reader stay silent to the tests' request, so
// that the replies handed to the functions under test are the tests' own. Tests that may lead to a
// resend call sent() first, because a resend repeats the request the messenger already holds.
class NgaReplies : public nga_test::NgaDevice {
 protected:
  void SetUp() override {
    NgaDevice::SetUp();
    start();
    // The rule's xF is 78 46, the first two bytes of the request in sent(), so that request gets
    // no answer from the simulator that could mix with the replies built by hand.
    rules("[rule quiet]\non = xF\nact = silent\n");
  }
  // A request in flight, with the messenger's defaults.
  void sent() {
    // The text is the payload in hex. The tests count this request and its resends through
    // frame_times({0x78, 0x46, 0x02}).
    KD_messaging_idtech_send_message_hex(messenger(), "784602");
    // Runs the loop until nothing is pending, so the request has gone out before a test hands in a
    // reply.
    clock.run_until_idle();
  }
};

// Feeds one reply per row to the ACK/NAK reader and checks the returned state, the bytes left and
// the device's result. WAIT keeps the device result at SUCCESS, and the ERROR rows put the
// caller's label, "get serial", in front of the error text.
TEST_F(NgaReplies, AckNotificationAndUninterpretableReplies) {
  sent();
  struct Case {
    const char* reply;
    K_state_machine_status_t status;
    size_t left;
    KD_result_t result;
    const char* error;
  };
  // `left` shows what the reader consumed. 063132 loses its 06 and leaves two bytes for the next
  // parser, while the notification 6246A30001 keeps its five. 6246A5 resembles a notification but
  // is refused after one byte, leaving two.
  const Case cases[] = {
      {"063132", K_STATE_MACHINE_NEXT, 2, KD_RESULT_SUCCESS, ""},
      {"", K_STATE_MACHINE_WAIT, 0, KD_RESULT_SUCCESS, ""},
      {"6246A30001", K_STATE_MACHINE_WAIT, 5, KD_RESULT_SUCCESS, ""},
      {"6246A4", K_STATE_MACHINE_WAIT, 3, KD_RESULT_SUCCESS, ""},
      {"4E41", K_STATE_MACHINE_WAIT, 2, KD_RESULT_SUCCESS, ""},
      {"6246A5", K_STATE_MACHINE_ERROR, 2, KD_RESULT_DEVICE_ERROR,
       "get serial failed: could not interpret response message"},
      {"07", K_STATE_MACHINE_ERROR, 0, KD_RESULT_DEVICE_ERROR,
       "get serial failed: could not interpret response message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // Wipes the result and error of the row before, or a SUCCESS row after an ERROR row would see
    // the old text.
    clear_result();
    Reply r(c.reply);
    EXPECT_EQ(KD_nga_handle_acknak_byte(r.get(), dev(), "get serial", messenger()), c.status);
    EXPECT_EQ(r.left(), c.left);
    EXPECT_EQ(dev()->result_code, c.result);
    EXPECT_EQ(result("error"), c.error);
  }
  EXPECT_EQ(messenger()->resend_count, 0u);  // notifications never use a resend
  // The request from sent() is still the one frame of its kind on the wire: no row caused a
  // resend.
  EXPECT_EQ(frame_times({0x78, 0x46, 0x02}).size(), 1u);
}

// A NAK whose code is in the caller's accepted list counts as an answer. The bytes after 15 are
// read high byte first, so F2 04 becomes 0xF204, which matches the list of one entry and gives
// NEXT instead of a resend.
TEST_F(NgaReplies, AcceptedNakGoesOnWithItsCode) {
  sent();
  const uint16_t accepted[] = {0xF204};
  uint16_t code = 0;
  Reply r("15F204");
  EXPECT_EQ(KD_nga_handle_acknak_byte_ext(r.get(), dev(), "load", messenger(), accepted, 1,
                                          nullptr, 0, &code),
            K_STATE_MACHINE_NEXT);
  EXPECT_EQ(code, 0xF204);
}

// Follows one request through its resends. The first three NAKs each return WAIT and put the
// request on the wire again; the fourth finds no resend left and turns the code into the device's
// result and text.
TEST_F(NgaReplies, NakIsResentWhileResendsRemainThenFails) {
  sent();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Reply r("15F204");
    EXPECT_EQ(KD_nga_handle_acknak_byte(r.get(), dev(), "emv load", messenger()),
              K_STATE_MACHINE_WAIT);
    // Lets the resend go out before the next NAK comes in; the frame count below depends on it.
    clock.run_until_idle();
  }
  EXPECT_EQ(frame_times({0x78, 0x46, 0x02}).size(), 4u);  // the request and three resends
  Reply last("15F204");
  EXPECT_EQ(KD_nga_handle_acknak_byte(last.get(), dev(), "emv load", messenger()),
            K_STATE_MACHINE_ERROR);
  // Code F204 sets both the result value and the text after "failed:"; the label in front is the
  // caller's.
  EXPECT_EQ(dev()->result_code, KD_RESULT_DEVICENOTLOADED);
  EXPECT_EQ(result("error"), "emv load failed: [EMV-L2 Err] No CA keys");
}

// A code in the fatal list ends the exchange at the first NAK although the three resends are
// unused. The code is still handed back through the last argument, so a caller can act on it.
TEST_F(NgaReplies, FatalNakFailsAtOnceWithTheReadersText) {
  sent();
  const uint16_t fatal[] = {0x9042};
  uint16_t code = 0;
  Reply r("159042");
  EXPECT_EQ(KD_nga_handle_acknak_byte_ext(r.get(), dev(), "key load", messenger(), nullptr, 0,
                                          fatal, 1, &code),
            K_STATE_MACHINE_ERROR);
  EXPECT_EQ(code, 0x9042);
  EXPECT_EQ(dev()->result_code, KD_RESULT_GENERICFAIL);
  EXPECT_EQ(result("error"), "key load failed: [State Err] Invalid LCL-KEK");  // an Augusta
  EXPECT_EQ(messenger()->resend_count, 0u);
  // A NAK without its two code bytes takes the resend path and returns WAIT. `code` still holds
  // 0x9042 from the call above, so the 0 checked below shows that it was overwritten.
  Reply short_nak("15");
  EXPECT_EQ(KD_nga_handle_acknak_byte_ext(short_nak.get(), dev(), "x", messenger(), nullptr, 0,
                                          nullptr, 0, &code),
            K_STATE_MACHINE_WAIT);
  EXPECT_EQ(code, 0);  // a missing code reads as 0
}

// The failure counter belongs to the caller and is passed in and out, here with a maximum of 3. A
// silent poll or a transient NAK adds one and fails once the count passes 3, as in 3 to 4. "Not
// swiped yet" and "no card data" set it back to 0, and a fatal code sets it to 4, one past the
// maximum, at once.
TEST_F(NgaReplies, AugustaSwipePollCountsFailuresInARow) {
  struct Case {
    const char* name;
    const char* reply;
    bool timer_running;
    uint32_t count_in;
    // An int, because the column also holds kSwipeCardData beside the state machine's values.
    int status;
    uint32_t count_out;
    KD_result_t result;
    const char* error;
  };
  const Case cases[] = {
      {"empty while the poll timer runs", "", true, 1, K_STATE_MACHINE_WAIT, 1, KD_RESULT_SUCCESS, ""},
      {"empty after it", "", false, 1, K_STATE_MACHINE_NEXT, 2, KD_RESULT_SUCCESS, ""},
      {"empty past the maximum", "", false, 3, K_STATE_MACHINE_ERROR, 4, KD_RESULT_DEVICE_ERROR,
       "swipe failed: no response from device"},
      {"card data", "80AABB", false, 2, kSwipeCardData, 0, KD_RESULT_SUCCESS, ""},
      {"unsupported data", "82AABB", false, 0, K_STATE_MACHINE_ERROR, 0, KD_RESULT_UNSUPPORTEDCARD,
       "swipe failed: card data type unsupported (0x82)"},
      {"not swiped yet never counts", "158500", false, 3, K_STATE_MACHINE_NEXT, 0, KD_RESULT_SUCCESS, ""},
      {"no card data never counts", "15904B", false, 2, K_STATE_MACHINE_NEXT, 0, KD_RESULT_SUCCESS, ""},
      {"transient counts", "15F204", false, 1, K_STATE_MACHINE_NEXT, 2, KD_RESULT_SUCCESS, ""},
      {"transient past the maximum", "15F204", false, 3, K_STATE_MACHINE_ERROR, 4,
       KD_RESULT_DEVICENOTLOADED, "swipe failed: [EMV-L2 Err] No CA keys (code 0xF204)"},
      {"fatal at once", "158300", false, 0, K_STATE_MACHINE_ERROR, 4, KD_RESULT_BADREAD,
       "swipe failed: [Data Err] Decode MSR error (code 0x8300)"},
  };
  // The callback is empty since just the running state matters: an empty reply means "keep
  // waiting" while the timer runs and a failed poll once it has stopped.
  K_event_timer_t* poll = K_event_timer_add(el_, [](K_event_loop_t*, int, K_io_t*, void*) {}, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_result();
    if (c.timer_running) {
      K_event_timer_start(poll, 1000);
    } else {
      K_event_timer_stop(poll);
    }
    // A fresh copy per row, because the function changes it in place.
    uint32_t count = c.count_in;
    Reply r(c.reply);
    EXPECT_EQ(KD_nga_handle_acknak_byte_swipe(r.get(), dev(), "swipe", poll, &count, 3), c.status);
    EXPECT_EQ(count, c.count_out);
    EXPECT_EQ(dev()->result_code, c.result);
    EXPECT_EQ(result("error"), c.error);
    if (c.status == kSwipeCardData) EXPECT_EQ(r.left(), 2u);  // behind the format byte
  }
  K_event_timer_remove(poll);
}

// Runs both Spectrum functions over the same kinds of reply. The difference shows with 158500 and
// three resends used: the handling function fails with BADREAD, while the ignoring one returns
// NEXT. A transient NAK is resent by both, and fails in both when no resend is left.
TEST_F(NgaReplies, SpectrumSwipeRepliesByClass) {
  struct Case {
    const char* name;
    bool ignore;  // KD_nga_ignore_swipe_response
    const char* reply;
    uint32_t resends_used;
    K_state_machine_status_t status;
    KD_result_t result;
    const char* error;
  };
  const Case cases[] = {
      {"empty", false, "", 0, K_STATE_MACHINE_WAIT, KD_RESULT_SUCCESS, ""},
      {"card data", false, "01AA", 0, K_STATE_MACHINE_NEXT, KD_RESULT_SUCCESS, ""},
      {"unsupported data", false, "02AA", 0, K_STATE_MACHINE_ERROR, KD_RESULT_UNSUPPORTEDCARD,
       "swipe failed: card data type unsupported (0x02)"},
      {"transient resent", false, "15F204", 0, K_STATE_MACHINE_WAIT, KD_RESULT_SUCCESS, ""},
      {"transient without resends", false, "15F204", 3, K_STATE_MACHINE_ERROR,
       KD_RESULT_DEVICENOTLOADED, "swipe failed: [EMV-L2 Err] No CA keys"},
      {"fatal", false, "158100", 0, K_STATE_MACHINE_ERROR, KD_RESULT_TIMEOUT,
       "swipe failed: [Data Err] Timeout"},
      {"not swiped while resends remain", false, "158500", 1, K_STATE_MACHINE_WAIT,
       KD_RESULT_SUCCESS, ""},
      {"not swiped at the end", false, "158500", 3, K_STATE_MACHINE_ERROR, KD_RESULT_BADREAD,
       "swipe failed: card removed prematurely"},
      {"ignored: anything but a transient NAK", true, "158500", 3, K_STATE_MACHINE_NEXT,
       KD_RESULT_SUCCESS, ""},
      {"ignored: data", true, "06", 3, K_STATE_MACHINE_NEXT, KD_RESULT_SUCCESS, ""},
      {"ignored: transient resent", true, "15F204", 2, K_STATE_MACHINE_WAIT, KD_RESULT_SUCCESS, ""},
      {"ignored: transient at the end", true, "15F204", 3, K_STATE_MACHINE_ERROR,
       KD_RESULT_DEVICENOTLOADED, "swipe failed: [EMV-L2 Err] No CA keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_result();
    sent();
    // Set after sent(), so that the row's value is what the function finds. With 3 the resends are
    // used up; with 0 to 2 one is still to be had.
    messenger()->resend_count = c.resends_used;
    Reply r(c.reply);
    const K_state_machine_status_t s =
        c.ignore ? KD_nga_ignore_swipe_response(r.get(), dev(), "swipe", messenger())
                 : KD_nga_handle_swipe_response(r.get(), dev(), "swipe", messenger());
    EXPECT_EQ(s, c.status);
    EXPECT_EQ(dev()->result_code, c.result);
    EXPECT_EQ(result("error"), c.error);
  }
}

// The rows spell the layout: a two-byte language length, the language, a two-byte display length,
// then lines ending in 1C, with lengths low byte first. In 0200 656E 0600 811A1C 02411C the
// language is skipped and six bytes hold two lines: code 1A gives tag 26, and the text "A" gives
// tag 43.
TEST_F(NgaReplies, OutputMessageLines) {
  struct Case {
    const char* name;
    const char* message;
    bool ok;
    std::vector<int> tags;
    std::vector<std::string> texts;
    const char* error;
  };
  // The failing rows break one step each. "text longer than the field" declares 3 bytes for a line
  // that takes 4, and "length left over" declares 5 where the line uses 3.
  const Case cases[] = {
      {"coded line", "00000300" "81111C", true, {17}, {"PLEASE WAIT..."}, ""},
      {"text line", "0000040002" "48491C", true, {43}, {"HI"}, ""},
      {"language skipped, two lines", "0200656E" "0600" "811A1C" "02411C", true, {26, 43},
       {"PROCESSING...", "A"}, ""},
      {"empty display", "00000000", true, {}, {}, ""},
      {"no language length", "00", false, {}, {},
       "emv: couldn't read length of language field from output message"},
      {"language cut", "0500656E", false, {}, {}, "emv: language field missing from output message"},
      {"no display length", "0000", false, {}, {},
       "emv: couldn't read length of display message field from output message"},
      {"code cut", "0000030081", false, {}, {}, "emv: output message ended before end of line"},
      {"code not terminated", "00000300811100", false, {}, {},
       "emv: display message code not terminated"},
      {"text not terminated", "000004000248", false, {}, {},
       "emv: display message string not terminated"},
      {"text longer than the field", "000003000248491C", false, {}, {},
       "emv: display message string length invalid"},
      {"length left over", "00000500" "81111C" "0000", false, {}, {},
       "emv: length inconsistency detected in LCD output message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_result();
    Reply r(c.message);
    // Old contents in both lists show that a successful parse replaces them: "empty display" must
    // give two empty lists, not 99 and "stale".
    std::vector<KD_idtech_msgtag_t> tags = {99};
    std::vector<std::string> texts = {"stale"};
    EXPECT_EQ(KD_nga_parse_output_message(r.get(), dev(), "emv", &tags, &texts), c.ok);
    if (c.ok) {
      EXPECT_EQ(tags, c.tags);
      EXPECT_EQ(texts, c.texts);
    } else {
      EXPECT_EQ(dev()->result_code, KD_RESULT_DEVICE_ERROR);
      EXPECT_EQ(result("error"), c.error);
    }
  }
  // Display lines are numbered from 1 in the log.
  EXPECT_NE(log().find("[LCD line 1]: PLEASE WAIT..."), std::string::npos);
}

}  // namespace
