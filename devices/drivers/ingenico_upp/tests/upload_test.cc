// Uploads to a UPP terminal: 8000-byte chunks, each flagged as an archive, and the long wait
// for an .OGZ package's activation.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/ingenico_rba/tests/terminal_fixture.h"

namespace {

using rba_test::Callback;

class UppUpload : public rba_test::RbaTerminal {
 protected:
  void SetUp() override {
    RbaTerminal::SetUp();
    type_ = KD_DEV_TYPE_INGENICO_UPP;
    conn_ = KD_CONN_IP;
  }
  void open_terminal(const char* scenario = "") {
    attach(rba_test::lane5000(), scenario);
    ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  }
  Callback& upload(const std::vector<uint8_t>& bytes, const char* name) {
    bytes_ = bytes;
    name_ = name;
    return run([this](KD_dev_t* d, KD_op_cb_t cb, void* a) {
      return KD_dev_upload_file_data(d, bytes_.data(), bytes_.size(), name_, cb, a);
    });
  }
  std::vector<uint8_t> bytes_;
  const char* name_ = "";
};

TEST_F(UppUpload, ChunksOf8000FlaggedAsArchives) {
  open_terminal();
  const size_t from = frame_count();
  ASSERT_EQ(upload(std::vector<uint8_t>(20000, 'a'), "FORM.K3Z").result(), KD_RESULT_SUCCESS);
  std::string flags;
  for (const std::string& p : payloads(from)) {
    if (p.rfind("62.", 0) != 0) continue;
    flags += p[3];
    EXPECT_EQ(p[11], '0') << "archive flag";
  }
  EXPECT_EQ(flags, "123");
  EXPECT_EQ(term().files().at("FORM.K3Z").size(), 20000u);
}

TEST_F(UppUpload, PackageActivationMayTakeTenMinutes) {
  // The terminal reports the package's activation failure just inside ten minutes.
  open_terminal("[rule slow]\non = 62.0\nreply = 62.4\ndelay_ms = 599000\n");
  const size_t from = frame_count();
  Callback& c = upload(std::vector<uint8_t>(100, 'p'), "APP.OGZ");
  EXPECT_EQ(c.result(), KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(c.value("error").rfind("Software activation error", 0), 0u) << c.value("error");
  EXPECT_EQ(c.time_ms() - time_of("62.0", from), 599000);
}

// How long an upload waits for the terminal's final reply after the last chunk was taken: an
// .OGZ package the profile's time (RBA 200000 ms, UPP 600000 ms), any other file 15000 ms. A
// reply within it decides; without one the terminal took the file (and a package restarts the
// terminal, so that the operation ends after the reconnect, which this fixture refuses).
struct FinalWait {
  const char* name;
  KD_dev_type_t type;
  KD_conn_type_t conn;
  rbasim::Facts (*facts)();
  int64_t package_ms;
};

class IngenicoFinalWait : public rba_test::RbaTerminal,
                          public ::testing::WithParamInterface<FinalWait> {
 protected:
  void SetUp() override {
    RbaTerminal::SetUp();
    type_ = GetParam().type;
    conn_ = GetParam().conn;
  }
};

TEST_P(IngenicoFinalWait, EndsAtItsExactMillisecond) {
  const int64_t package = GetParam().package_ms;
  const struct {
    const char* file;
    int64_t reply_ms;  // when the terminal's 62.4 comes after the chunk
    KD_result_t result;
    int64_t end_ms;  // after the chunk
  } cases[] = {
      {"APP.OGZ", package - 1, KD_RESULT_DEVICE_ERROR, package - 1},
      {"APP.OGZ", package + 1, KD_RESULT_TIMEOUT, -1},  // the reconnect's, after the wait
      {"FILE.DAT", 14999, KD_RESULT_DEVICE_ERROR, 14999},
      {"FILE.DAT", 15001, KD_RESULT_SUCCESS, 15000},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.file) + " " + std::to_string(k.reply_ms));
    const std::string rule =
        "[rule late]\non = 62.0\nreply = 62.4\ndelay_ms = " + std::to_string(k.reply_ms) + "\n";
    attach(GetParam().facts(), rule.c_str());
    ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
    const size_t from = frame_count();
    const std::vector<uint8_t> bytes(100, 'p');
    const char* name = k.file;
    Callback& c = run([&](KD_dev_t* d, KD_op_cb_t cb, void* a) {
      return KD_dev_upload_file_data(d, bytes.data(), bytes.size(), name, cb, a);
    });
    EXPECT_EQ(c.result(), k.result) << c.value("error");
    if (k.end_ms >= 0) {
      EXPECT_EQ(c.time_ms() - time_of("62.0", from), k.end_ms);
    } else {
      EXPECT_GT(c.time_ms() - time_of("62.0", from), package);
    }
    if (KD_dev_t* d = release()) KD_destroy(d, nullptr, nullptr);
  }
}

const FinalWait kFinalWaits[] = {
    {"rba", KD_DEV_TYPE_INGENICO_RBA, KD_CONN_HID, rba_test::isc250, 200000},
    {"upp", KD_DEV_TYPE_INGENICO_UPP, KD_CONN_IP, rba_test::lane5000, 600000},
};
INSTANTIATE_TEST_SUITE_P(Apps, IngenicoFinalWait, ::testing::ValuesIn(kFinalWaits),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
