// The CROS receive helpers on an open device's read buffer: framing faults and reader errors
// with their texts, the dropped busy Cancel Process Result, and the acknowledgement wait that
// skips, answers or fails on what comes first.

#include "drivers/cros/message_io.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/cros/tests/cros_fixture.h"
#include "drivers/cros/tests/test_bytes.h"
#include "kbase/hash_dict.h"

namespace cros_message_io_test {

using cros_test::bytes_of;

using cros_test::Transport;
using kd::cros::Status;


// Each test puts raw hex bytes into an open device's read buffer and calls a receive helper on it
// directly. SetUp opens the device on a HID simulator; unread() then replaces the buffer and
// starts the result over, the helper consumes the bytes, and error() reads back the text it left.
// A message here is a two-byte command, a status byte, a two-byte length, the data and one CRC
// byte. The helpers share the device's state, so unread() has to run before each receive.
class CrosReceive : public cros_test::CrosFixture {
 protected:
  void SetUp() override {
    CrosFixture::SetUp();
    attach(Transport::kHid, cros_test::facts_of({}));
    ASSERT_NE(create_reader(Transport::kHid), nullptr);
    ASSERT_TRUE(open(dev()));
  }
  // The read buffer holds `hex` alone; the result starts over.
  void unread(const std::string& hex) {
    // Bytes left by the open or an earlier row would otherwise be read ahead of the new ones.
    K_buf_clear(dev()->read_parser);
    const std::vector<uint8_t> b = bytes_of(hex);
    K_buf_add(dev()->read_parser, b.data(), b.size());
    dev()->result_code = KD_RESULT_SUCCESS;
    // The dictionary may not exist yet, so it is made here; when it does exist, the clear below
    // drops an error text left by the previous row.
    if (dev()->result == nullptr) dev()->result = K_hash_dict_create(4, 0);
    K_hash_dict_clear(dev()->result);
  }
  // A missing result and a missing "error" key both read as "", which is what the rows without a
  // fault expect.
  std::string error() {
    const char* e = dev()->result != nullptr ? K_hash_dict_get(dev()->result, "error") : nullptr;
    return e != nullptr ? e : "";
  }
};

struct ReceiveCase {
  const char* name;
  std::string bytes;
  Status status;
  KD_result_t code;
  const char* error;
  uint16_t cmd;
};

// A status of 1B on command 0x0011 only keeps the helper waiting, while the same 1B on 0x0001
// fails as "device busy". In the row that is too short, the header promises 4 data bytes, so 10
// bytes in all, and only 8 are there.
TEST_F(CrosReceive, FramingFaultsAndReaderResults) {
  const ReceiveCase cases[] = {
      {"nothing yet", "", K_STATE_MACHINE_WAIT, KD_RESULT_SUCCESS, "", 0},
      {"five bytes", "0011000000", K_STATE_MACHINE_ERROR, KD_RESULT_GENERICFAIL,
       "Failed to receive thing: malformed message in read buffer", 0},
      {"zero-length accepted", "001100000071", K_STATE_MACHINE_NEXT, KD_RESULT_SUCCESS, "",
       0x0011},
      {"short of its length", "0226000004DF2A01", K_STATE_MACHINE_ERROR, KD_RESULT_GENERICFAIL,
       "Failed to receive thing: message length mismatch", 0},
      {"checksum", "001100000072", K_STATE_MACHINE_ERROR, KD_RESULT_DEVICE_ERROR,
       "Failed to receive thing: checksum mismatch", 0},
      {"busy cancel result dropped", "00111B00003F", K_STATE_MACHINE_WAIT, KD_RESULT_SUCCESS,
       "", 0},
      {"not allowed cancel result dropped", "00111A000054", K_STATE_MACHINE_WAIT,
       KD_RESULT_SUCCESS, "", 0},
      {"busy on another command", "00011B000058", K_STATE_MACHINE_ERROR,
       KD_RESULT_DEVICE_ERROR, "Failed to receive thing: device busy", 0},
      {"high status bits are no result", "0011900000D8", K_STATE_MACHINE_NEXT,
       KD_RESULT_SUCCESS, "", 0x0011},
  };
  for (const ReceiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    unread(c.bytes);
    // Starting from 0 lets the rows that yield no message show that no command was reported.
    uint16_t cmd = 0;
    std::vector<uint8_t> data;
    EXPECT_EQ(kd::cros::KD_cros_receive(dev(), &cmd, &data, false, "thing"), c.status);
    EXPECT_EQ(dev()->result_code, c.code);
    EXPECT_EQ(error(), c.error);
    EXPECT_EQ(cmd, c.cmd);
    // A fault has to empty the buffer, or the next receive would meet the same bad bytes again.
    if (c.status == K_STATE_MACHINE_ERROR) EXPECT_EQ(K_buf_len(dev()->read_parser), 0u);
  }
}

// One call reads past the 0x0011 message and returns the 0x0271 behind it in the same buffer.
TEST_F(CrosReceive, ExpectedMessageSkipsCancelResultsAndFailsOnOthers) {
  std::vector<uint8_t> data;
  // A Cancel Process Result, then the answer.
  unread("001100000071" "0271000000E0");
  EXPECT_EQ(kd::cros::KD_cros_receive_expected(dev(), 0x0271, &data, "setting"),
            K_STATE_MACHINE_NEXT);
  unread("02260000007E");
  EXPECT_EQ(kd::cros::KD_cros_receive_expected(dev(), 0x0271, &data, "setting"),
            K_STATE_MACHINE_ERROR);
  EXPECT_EQ(dev()->result_code, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(error(),
            "Failed to receive setting: expected 0x0271 (Host Request EMV Setting Response), got "
            "0x0226 (Transaction Result)");
}

TEST_F(CrosReceive, AckWaitSkipsTheIgnoredCommandAndAnswersItOnlyWithAutoAck) {
  for (bool auto_ack : {false, true}) {
    SCOPED_TRACE(auto_ack);
    // The open has already sent messages and the simulator lives through both passes, so only the
    // growth is compared.
    const size_t before = sim_->host_messages().size();
    kd::cros::KD_cros_expect_ack_ignore(dev(), 0x0115, "Host Return Date Time ACK", 0x0110);
    // A second Device Request Date Time, then the ACK.
    unread("011000000005" "01150000004B");
    uint64_t next = 0;
    EXPECT_EQ(kd::cros::KD_cros_receive_payment_ack(dev(), &next, 9, auto_ack),
              K_STATE_MACHINE_NEXT);
    EXPECT_EQ(next, 0u);
    // The queued answer reaches the simulator only as the virtual clock runs, so the count is read
    // afterwards.
    clock.run_until_idle();
    const std::vector<std::string>& host = sim_->host_messages();
    EXPECT_EQ(host.size() - before, auto_ack ? 1u : 0u);
    if (auto_ack) EXPECT_EQ(host.back(), "8111000000");
  }
}

TEST_F(CrosReceive, TransactionResultDuringTheAckWaitEndsIt) {
  kd::cros::KD_cros_expect_ack(dev(), 0x0219, "Host Return Online Process Result ACK");
  unread("0226000004DF2A0100B7");
  uint64_t next = 0;
  EXPECT_EQ(kd::cros::KD_cros_receive_payment_ack(dev(), &next, 5, true), K_STATE_MACHINE_NEXT);
  // A transaction result hands over the state passed in, 5 here; in the test above a plain ACK
  // leaves next at 0.
  EXPECT_EQ(next, 5u);
  kd::cros::KD_cros_expect_ack(dev(), 0x0219, "Host Return Online Process Result ACK");
  kd::remove(dev(), kd::cros::kInCancel);
  // The last data byte is the DF2A value: 00 above let the wait succeed, 02 is a decline and fails
  // it.
  unread("0226000004DF2A0102B9");
  next = 0;
  EXPECT_EQ(kd::cros::KD_cros_receive_payment_ack(dev(), &next, 5, true), K_STATE_MACHINE_ERROR);
  EXPECT_EQ(dev()->result_code, KD_RESULT_CARDDECLINE);
  EXPECT_EQ(error(), "Declined");
}

}  // namespace cros_message_io_test
