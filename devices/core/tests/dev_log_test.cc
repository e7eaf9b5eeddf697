// The framework's own lines in a device's log file: operation starts and results with the
// device's prefix, parameter lines with card data as lengths, and nothing of other devices.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "core/log/device_log.h"
#include "dev_testing.h"
#include "kdevices/kd_log.h"

namespace kd_test {
namespace {

using DevLogTest = DeviceTest;

std::string prefix_of(const KD_dev_t* dev) {
  char buf[64];
  // The prefix identifies a device by the address of its record: one at 0x7f10 gives " [Dev
  // 0x7f10]: ". The spacing must match the log's own format exactly, because the tests search for
  // the whole string.
  std::snprintf(buf, sizeof buf, " [Dev 0x%" PRIx64 "]: ",
                static_cast<uint64_t>(reinterpret_cast<uintptr_t>(dev)));
  return buf;
}

TEST_F(DevLogTest, OperationLinesGoToTheDevicesFileWithItsPrefix) {
  KD_dev_t* logged = open_device();
  // The second device has no log file. It runs the same operation, so a line sent to the wrong
  // file would show up under its prefix.
  KD_dev_t* other = open_device();
  ASSERT_NE(logged, nullptr);
  ASSERT_NE(other, nullptr);
  char path[] = "/tmp/kd_devlog_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The levels are a mask, and the account line checked below is a parameter line, so
  // KD_LOGLEVEL_PARAMS has to be among them.
  ASSERT_TRUE(KD_dev_logging_enable_file(logged, path, KD_LOGLEVEL_ERROR | KD_LOGLEVEL_WARN |
                                                           KD_LOGLEVEL_INFO | KD_LOGLEVEL_PARAMS));
  Outcome a, b, pin;
  ASSERT_EQ(KD_dev_info(logged, record, &a), KD_RESULT_SUCCESS);
  ASSERT_EQ(KD_dev_info(other, record, &b), KD_RESULT_SUCCESS);
  idle();
  ASSERT_EQ(KD_dev_pin(logged, "4111111111111111", KD_PIN_TYPE_DUKPT, record, &pin),
            KD_RESULT_SUCCESS);
  idle();
  // The file may be read only after the flush succeeds, or the last lines could still be missing.
  ASSERT_TRUE(kd::devlog::flush(5000));
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path);
  const std::string log = text.str();
  const std::string mine = prefix_of(logged);
  EXPECT_NE(log.find(mine + "OP START (1): device info"), std::string::npos) << log;
  EXPECT_NE(log.find(mine + "OP START RESULT (1): SUCCESS"), std::string::npos) << log;
  EXPECT_NE(log.find(mine + "OP DONE RESULT (1): SUCCESS"), std::string::npos) << log;
  EXPECT_NE(log.find("account: <16 bytes>, type: DUKPT"), std::string::npos) << log;
  EXPECT_EQ(log.find("4111111111111111"), std::string::npos) << log;
  EXPECT_EQ(log.find(prefix_of(other)), std::string::npos) << log;
}

TEST_F(DevLogTest, ResultDumpShowsCardDataAndSecretsAsLengths) {
  KD_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  // The fake driver leaves this slot empty, so the test fills it on this one record. The cast
  // gives the lambda the return type the slot expects.
  dev->slots.nonfinancial_swipe = [](KD_dev_t* d) {
    // This value has 26 characters: the start mark, 16 digits, the separator, 7 digits and the end
    // mark. The dump must show <26 bytes> for it, and <7 bytes> for the password.
    K_hash_dict_insert(d->result, "trackdata", ";4111111111111111=2512101?");
    K_hash_dict_insert(d->result, "password", "hunter2");
    K_hash_dict_insert(d->result, "language", "en");
    return static_cast<KD_result_t>(KD_RESULT_SUCCESS);
  };
  KD_dev_logging_enable_buffer(dev, KD_LOGLEVEL_DEBUG, 65536, 0);
  Outcome o;
  ASSERT_EQ(KD_dev_nonfinancial_swipe(dev, record, &o), KD_RESULT_SUCCESS);
  idle();
  ASSERT_TRUE(kd::devlog::flush(5000));
  char* text = KD_dev_logging_get_buffer(dev);
  ASSERT_NE(text, nullptr);
  const std::string log = text;
  // The text returned by KD_dev_logging_get_buffer belongs to the caller, so it is copied first
  // and then freed.
  free(text);
  EXPECT_NE(log.find("OP DONE KVS (1):\n\ttrackdata = <26 bytes>\n\tpassword = <7 bytes>\n"
                     "\tlanguage = en"),
            std::string::npos)
      << log;
  // Searching for the first four digits also catches a number that is only partly hidden.
  EXPECT_EQ(log.find("4111"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  // The caller still gets the values.
  EXPECT_EQ(o.kv["password"], "hunter2");
}

}  // namespace
}  // namespace kd_test
