// Device log outputs: what reaches a device's file, buffer and console, and how lines look.
// The handles are plain addresses: the writing calls need nothing else of a device.

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "core/log/device_log.h"
#include "kdevices/kd_log.h"

namespace {

namespace dl = kd::devlog;

// Calls the log layer directly with two records and checks which lines reach a file, a buffer or
// the console, and how dumps, masked data and operation lines are spelled. Record and device
// handle are passed separately: the record holds the outputs, the handle gives the prefix. Library
// logging has to be initialised before a record can be created. Reading follows the kind of
// output: a file after cancel_file, the console after a flush, and a buffer by taking it, which
// also ends it.
std::string prefix_of(const void* dev) {
  char buf[64];
  std::snprintf(buf, sizeof buf, " [Dev 0x%" PRIxPTR "]: ", reinterpret_cast<uintptr_t>(dev));
  return buf;
}

// Frees the text after copying it. Null and empty text give the same result, so tests that expect
// no buffer compare the pointer from take_buffer.
std::string take_text(char* text) {
  std::string s = text ? text : "";
  std::free(text);
  return s;
}

bool has_part(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The bytes of every hex dump line ("\t<offset>  xx xx ...  text") in `text`, in order. The
// first line of a dump follows the log line's prefix.
std::string dumped_bytes(const std::string& text) {
  std::string out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Cutting everything before the tab removes the prefix of a dump's first line, so first and
    // later lines share the same columns.
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    line.erase(0, tab);
    // After the tab at 0 come four offset digits at 1 to 4 and blanks at 5 and 6. A "<No Data>"
    // line has a letter at 5 and is passed over.
    if (line.size() < 7 || line[5] != ' ' || line[6] != ' ') continue;
    // A byte takes three columns, two digits and a blank. The walk ends at a blank where a digit
    // should be: in the padding of a short line, or at the second of the two blanks before the
    // text column of a full one.
    for (size_t i = 7; i + 2 <= line.size() && line[i] != ' '; i += 3) {
      out += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
    }
  }
  return out;
}

// Two devices with a record each.
class DeviceLogTest : public ::testing::Test {
 protected:
  // KD_log_create gives null without the library log, so it is initialised first. TearDown leaves
  // it running, and repeating the call in the next test changes nothing.
  void SetUp() override {
    KD_init_logging();
    a_ = KD_log_create();
    b_ = KD_log_create();
    ASSERT_NE(a_, nullptr);
    ASSERT_NE(b_, nullptr);
  }
  void TearDown() override {
    KD_log_destroy(a_);
    KD_log_destroy(b_);
  }
  // One line of each tag, naming the tag.
  void log_every_tag(KD_log_t* rec, const void* dev) {
    // Tags are single bits, so doubling visits 1, 2, 4 and so on, up to and including DEBUG.
    for (uint32_t tag = 1; tag <= KD_LOGLEVEL_DEBUG; tag <<= 1) {
      dl::log(rec, dev, tag, "line of %s", KD_loglevel_to_str(tag));
    }
  }

  KD_log_t* a_ = nullptr;
  KD_log_t* b_ = nullptr;
  // Two different values, so that the prefixes differ: " [Dev 0xa0a0]: " and " [Dev 0xb0b0]: ".
  const void* dev_a_ = reinterpret_cast<const void*>(0xA0A0);
  const void* dev_b_ = reinterpret_cast<const void*>(0xB0B0);
};

// Both devices log a line of every tag, but the file was enabled for device a with mask 15, so
// just four of a's lines may be in it.
TEST_F(DeviceLogTest, FileTakesOnlyItsDeviceAndItsTags) {
  char path[] = "/tmp/devlog_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(dl::enable_file(a_, dev_a_, path, 15));
  dl::enable_buffer(b_, dev_b_, 0xFF, 0, 100);  // another device with an output of its own
  log_every_tag(a_, dev_a_);
  log_every_tag(b_, dev_b_);
  dl::cancel_file(a_);  // waits until the file is written

  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  std::remove(path);
  for (const char* tag : {"ERROR", "WARN", "INFO", "PARAMS"}) {
    SCOPED_TRACE(tag);
    EXPECT_TRUE(has_part(text, prefix_of(dev_a_) + "line of " + tag + "\n"));
  }
  for (const char* tag : {"DETAIL", "TRACE", "IO", "DEBUG"}) {
    SCOPED_TRACE(tag);
    // Searched without a prefix, so a line of these tags from either device would fail the check.
    EXPECT_FALSE(has_part(text, std::string("line of ") + tag));
  }
  EXPECT_FALSE(has_part(text, prefix_of(dev_b_)));
  // Tag names are padded to one width.
  EXPECT_TRUE(has_part(text, "WARN  " + prefix_of(dev_a_)));
  // PARAMS has six letters and meets the prefix directly, while WARN gets two blanks to reach the
  // same width.
  EXPECT_TRUE(has_part(text, "PARAMS" + prefix_of(dev_a_)));
}

// The first call fails for its empty tag mask, the second because the directory does not exist.
// The record must then be inactive, so a refused call leaves no half-enabled output.
TEST_F(DeviceLogTest, FileOutputRefusesNoTagsAndBadPaths) {
  EXPECT_FALSE(dl::enable_file(a_, dev_a_, "/tmp/devlog_none", 0));
  EXPECT_FALSE(dl::enable_file(a_, dev_a_, "/nonexistent/dir/log", 15));
  EXPECT_FALSE(dl::active(a_));
}

TEST_F(DeviceLogTest, DeviceWithoutOutputWritesNothing) {
  dl::enable_buffer(b_, dev_b_, 0xFF, 0, 100);
  // Activity belongs to a record: b's buffer does not make a active.
  EXPECT_FALSE(dl::active(a_));
  log_every_tag(a_, dev_a_);
  dl::log_hexdump(a_, dev_a_, KD_LOGLEVEL_IO, "x", 1);
  // A line made for device a with b's record still is a's line: b's buffer takes b's only.
  dl::log(b_, dev_a_, KD_LOGLEVEL_INFO, "not b's");
  EXPECT_EQ(take_text(dl::take_buffer(b_)), "");
}

TEST_F(DeviceLogTest, BufferEndsWhenTakenOrCancelled) {
  dl::enable_buffer(a_, dev_a_, KD_LOGLEVEL_INFO, 0, 100);
  dl::log(a_, dev_a_, KD_LOGLEVEL_INFO, "first");
  const std::string text = take_text(dl::take_buffer(a_));
  EXPECT_TRUE(has_part(text, prefix_of(dev_a_) + "first\n"));
  // A second take returns null and not an empty string, which tells an ended buffer from one
  // without lines.
  EXPECT_EQ(dl::take_buffer(a_), nullptr);

  dl::enable_buffer(a_, dev_a_, KD_LOGLEVEL_INFO, 0, 100);
  // Cancelling drops the buffer without returning its text.
  dl::cancel_buffer(a_);
  EXPECT_EQ(dl::take_buffer(a_), nullptr);
  EXPECT_FALSE(dl::active(a_));
}

// Enabling again starts an empty buffer with the new mask; nothing is merged. The second line is a
// WARN, which the first mask would not have taken, so finding it shows that the new mask applies.
TEST_F(DeviceLogTest, SecondBufferReplacesTheFirst) {
  dl::enable_buffer(a_, dev_a_, KD_LOGLEVEL_INFO, 0, 100);
  dl::log(a_, dev_a_, KD_LOGLEVEL_INFO, "old");
  dl::enable_buffer(a_, dev_a_, KD_LOGLEVEL_INFO | KD_LOGLEVEL_WARN, 0, 100);
  dl::log(a_, dev_a_, KD_LOGLEVEL_WARN, "new");
  const std::string text = take_text(dl::take_buffer(a_));
  EXPECT_FALSE(has_part(text, "old"));
  EXPECT_TRUE(has_part(text, "new"));
  dl::enable_buffer(a_, dev_a_, KD_LOGLEVEL_INFO, 0, 100);  // still usable
  dl::log(a_, dev_a_, KD_LOGLEVEL_INFO, "again");
  EXPECT_TRUE(has_part(take_text(dl::take_buffer(a_)), "again"));
}

// A zero mask is not an output that takes nothing but no output at all: the record stays inactive
// and there is no buffer to take.
TEST_F(DeviceLogTest, NoTagsEnablesNothing) {
  dl::enable_buffer(a_, dev_a_, 0, 0, 100);
  dl::enable_console(a_, dev_a_, 0);
  EXPECT_FALSE(dl::active(a_));
  EXPECT_EQ(dl::take_buffer(a_), nullptr);
}

TEST_F(DeviceLogTest, BufferLimitsDropTheOldestLines) {
  // The last argument is the number of lines kept. With 2, logging n1, n2 and n3 pushes out n1.
  dl::enable_buffer(a_, dev_a_, KD_LOGLEVEL_INFO, 0, 2);
  for (int i = 1; i <= 3; ++i) dl::log(a_, dev_a_, KD_LOGLEVEL_INFO, "n%d", i);
  const std::string text = take_text(dl::take_buffer(a_));
  EXPECT_FALSE(has_part(text, "n1"));
  EXPECT_TRUE(has_part(text, "n2"));
  EXPECT_TRUE(has_part(text, "n3"));
}

TEST_F(DeviceLogTest, ConsoleShowsOnlyEnabledDevicesAndTags) {
  // Capturing starts before the console output is enabled, so no line can slip out ahead of it.
  testing::internal::CaptureStdout();
  dl::enable_console(a_, dev_a_, KD_LOGLEVEL_WARN);
  dl::log(a_, dev_a_, KD_LOGLEVEL_WARN, "shown");
  dl::log(a_, dev_a_, KD_LOGLEVEL_INFO, "hidden tag");
  // Device b gets an output that takes WARN, so its line is really made and still must not show on
  // the console.
  dl::enable_buffer(b_, dev_b_, KD_LOGLEVEL_WARN, 0, 10);
  dl::log(b_, dev_b_, KD_LOGLEVEL_WARN, "other device");
  dl::cancel_console(a_);
  dl::log(a_, dev_a_, KD_LOGLEVEL_WARN, "after cancel");
  // Flushed before the captured text is read, so a missing line was filtered and not merely still
  // pending.
  ASSERT_TRUE(dl::flush(-1));
  const std::string out = testing::internal::GetCapturedStdout();
  // Logged before the console was cancelled, so it has to appear although the output had ended by
  // the time of the flush.
  EXPECT_TRUE(has_part(out, prefix_of(dev_a_) + "shown\n"));
  EXPECT_FALSE(has_part(out, "hidden tag"));
  EXPECT_FALSE(has_part(out, "other device"));
  EXPECT_FALSE(has_part(out, "after cancel"));
}

// Two kinds of output are enabled, so a cancel that ended just one would leave the record active.
TEST_F(DeviceLogTest, CancelAllEndsEveryOutputAndTheRecordStaysUsable) {
  dl::enable_buffer(a_, dev_a_, KD_LOGLEVEL_INFO, 0, 10);
  dl::enable_console(a_, dev_a_, KD_LOGLEVEL_INFO);
  dl::cancel_all(a_);
  EXPECT_FALSE(dl::active(a_));
  EXPECT_EQ(dl::take_buffer(a_), nullptr);
  dl::enable_buffer(a_, dev_a_, KD_LOGLEVEL_INFO, 0, 10);
  dl::log(a_, dev_a_, KD_LOGLEVEL_INFO, "back");
  EXPECT_TRUE(has_part(take_text(dl::take_buffer(a_)), "back"));
}

// The OP START line with a depth of `depth`.
void op_start_at(KD_log_t* rec, const void* dev, size_t depth, const char* name, const char* fmt,
                 ...) {
  // log_op_start_v takes a va_list, so this wrapper lets tests pass plain arguments. The list is
  // closed here, after the call.
  va_list ap;
  va_start(ap, fmt);
  dl::log_op_start_v(rec, dev, depth, name, fmt, ap);
  va_end(ap);
}

// The number printed depends on the depth and the last argument. Starts print depth + 1, so depth
// 0 gives (1). Results print the depth itself when the last argument is true and depth + 1 when it
// is false: depth 1 gives (1) and then (2), and depth 0 with false gives (1).
TEST_F(DeviceLogTest, OperationLinesCountTheCallbackStack) {
  dl::enable_buffer(a_, dev_a_, 0xFF, 0, 100);
  op_start_at(a_, dev_a_, 0, "open", "");
  dl::log_op_start_result(a_, dev_a_, 1, KD_RESULT_SUCCESS, true);
  dl::log_op_start_result(a_, dev_a_, 1, KD_RESULT_OPRUNNING, false);
  dl::log_op_done(a_, dev_a_, 1, KD_RESULT_TIMEOUT, true);
  dl::log_op_done(a_, dev_a_, 0, KD_RESULT_SUCCESS, false);
  op_start_at(a_, dev_a_, 2, nullptr, nullptr);  // no name: no line
  const std::string text = take_text(dl::take_buffer(a_));
  const std::string p = prefix_of(dev_a_);
  EXPECT_TRUE(has_part(text, "INFO  " + p + "OP START (1): open\n"));
  EXPECT_TRUE(has_part(text, p + "OP START RESULT (1): SUCCESS\n"));
  EXPECT_TRUE(has_part(text, p + "OP START RESULT (2): OPRUNNING\n"));
  EXPECT_TRUE(has_part(text, p + "OP DONE RESULT (1): TIMEOUT\n"));
  EXPECT_TRUE(has_part(text, p + "OP DONE RESULT (1): SUCCESS\n"));
  // Depth 2 would have printed (3), so this text could come only from the call without a name.
  EXPECT_FALSE(has_part(text, "OP START (3)"));
}

TEST_F(DeviceLogTest, OperationStartWritesItsParameterLine) {
  // The start line is tagged INFO and its parameter line PARAMS, so both tags are needed to see
  // the pair.
  dl::enable_buffer(a_, dev_a_, KD_LOGLEVEL_INFO | KD_LOGLEVEL_PARAMS, 0, 100);
  // The braces make the argument a size_t, as %zu requires of a variadic argument.
  op_start_at(a_, dev_a_, 0, "pin", "account: <%zu bytes>, type: %s", size_t{16}, "DUKPT");
  const std::string text = take_text(dl::take_buffer(a_));
  EXPECT_TRUE(has_part(text, "OP START (1): pin\n"));
  EXPECT_TRUE(has_part(text, "PARAMS" + prefix_of(dev_a_) + "account: <16 bytes>, type: DUKPT\n"));
}

// The input reads as 5A with 8 bytes, 5F20 with 4 bytes and 9F02 with 6 bytes. The values of the
// first two must not appear and a length stands in their place, while the plain 9F02 value is
// printed in full.
TEST_F(DeviceLogTest, TlvDumpShowsCardDataAsLengths) {
  dl::enable_buffer(a_, dev_a_, KD_LOGLEVEL_DEBUG, 0, 100);
  // 5A (account) and 5F20 (name) among a plain tag.
  dl::log_tlv_str(a_, dev_a_, KD_LOGLEVEL_DEBUG, "5A0841111111111111115F200441424344" "9F0206000000001000");
  const std::string text = take_text(dl::take_buffer(a_));
  EXPECT_FALSE(has_part(text, "4111111111111111"));
  EXPECT_FALSE(has_part(text, "41424344"));
  EXPECT_TRUE(has_part(text, "len=8"));
  EXPECT_TRUE(has_part(text, "000000001000"));
}

// Compares whole dumps, since blanks matter: the text column has to start at the same place on
// every line.
TEST(HexDump, LinesOfSixteenBytesWithText) {
  struct Case {
    const char* name;
    const char* data;
    size_t len;
    std::string text;
  };
  // A missing byte is replaced by three blanks, and two more precede the text. Six bytes leave ten
  // out, so 10 * 3 + 2 = 32 blanks; the 17th byte stands alone on offset 0010 with 15 * 3 + 2 =
  // 47. Bytes 02 and 03 print as dots, as does the real dot, 2e. The frame literal is split after
  // \x02 because the escape would otherwise take in the zeros that follow.
  const Case kCases[] = {
      {"no data", nullptr, 0, "\t<No Data>\n"},
      {"empty", "", 0, "\t<No Data>\n"},
      {"frame", "\x02" "00.\x03-", 6,
       "\t0000  02 30 30 2e 03 2d" + std::string(10 * 3 + 2, ' ') + ".00..-\n"},
      {"two lines", "ABCDEFGHIJKLMNOPQ", 17,
       "\t0000  41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\n"
       "\t0010  51" + std::string(15 * 3 + 2, ' ') + "Q\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The dump is appended to what the buffer holds, so each case starts with a new one.
    K_buf_t* out = K_buf_create(64);
    dl::append_hexdump(out, c.data, c.len);
    EXPECT_EQ(std::string(K_buf_cstr(out)), c.text);
    K_buf_destroy(out);
  }
}

// Masking keeps the length and the separators and replaces characters one for one.
TEST(CardDataMask, HidesAccountsAndTrackData) {
  struct Case {
    const char* in;
    const char* out;
  };
  // An account keeps its first six and last four digits: 16 digits get six stars, 13 digits get
  // three. Runs of 12 and of 20 digits stay as they are. In track data, what follows the account
  // is starred up to the question mark, with = and ^ left in place.
  constexpr Case kCases[] = {
      {"PAN 4111111111111111 END", "PAN 411111******1111 END"},
      {";4111111111111111=25121010000000000000?", ";411111******1111=********************?"},
      {"%B4111111111111111^DOE/JOHN^2512101?", "%B411111******1111^********^*******?"},
      {"4111111111111", "411111***1111"},           // 13 digits
      {"123456789012", "123456789012"},             // 12: not an account
      {"12345678901234567890", "12345678901234567890"},  // 20: not an account
      {"AMT=1000", "AMT=1000"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    const std::string in = c.in;
    // One output byte is written for each input byte, so the target has the size of the input.
    std::string out(in.size(), '\0');
    dl::mask_card_data(reinterpret_cast<const uint8_t*>(in.data()), in.size(),
                       reinterpret_cast<uint8_t*>(out.data()));
    EXPECT_EQ(out, c.out);
  }
}

// The number after the handle picks the heading: 0 is READ, 1 is WRITE, 2 writes nothing, and 7
// gives UNKNOWN but still dumps its bytes.
TEST_F(DeviceLogTest, IoTraceMasksCardData) {
  dl::enable_buffer(a_, dev_a_, KD_LOGLEVEL_IO, 0, 100);
  const std::string swipe = ";4111111111111111=2512?";
  dl::log_io(a_, dev_a_, 0, swipe.data(), swipe.size());
  dl::log_io(a_, dev_a_, 1, "OK", 2);
  dl::log_io(a_, dev_a_, 2, "XX", 2);  // the third kind is not shown
  dl::log_io(a_, dev_a_, 7, "YY", 2);
  const std::string text = take_text(dl::take_buffer(a_));
  EXPECT_TRUE(has_part(text, prefix_of(dev_a_) + "READ:\n"));
  EXPECT_TRUE(has_part(text, prefix_of(dev_a_) + "WRITE:\n"));
  EXPECT_TRUE(has_part(text, prefix_of(dev_a_) + "UNKNOWN\n"));
  // 58 is the hex code of X, the data of the call that is not shown.
  EXPECT_FALSE(has_part(text, "58 58"));
  // Read back from the hex columns, so the mask has to cover the bytes and not just the text
  // beside them. The swipe has 23 characters and spans two dump lines, which dumped_bytes joins
  // again.
  EXPECT_EQ(dumped_bytes(text), ";411111******1111=****?OKYY");
}

// Uses no fixture, because the fixture's SetUp would initialise the library log that this test
// needs to be off.
TEST(LibraryLog, RecordsNeedTheLibraryLog) {
  // Earlier fixture tests leave the library log running, so it is ended here first.
  KD_deinit_logging();
  EXPECT_EQ(KD_log_create(), nullptr);
  KD_init_logging();
  KD_log_t* rec = KD_log_create();
  ASSERT_NE(rec, nullptr);
  KD_init_logging();  // once made, a second call changes nothing: the record's output works
  const void* dev = reinterpret_cast<const void*>(0xC0C0);
  dl::enable_buffer(rec, dev, KD_LOGLEVEL_INFO, 0, 10);
  dl::log(rec, dev, KD_LOGLEVEL_INFO, "kept");
  EXPECT_TRUE(has_part(take_text(dl::take_buffer(rec)), "kept"));
  KD_log_destroy(rec);
}

}  // namespace
