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
    rbasim::Facts f;
    f.app = "upp";
    f.model = "L5000";
    f.version = "7.80.10";
    f.kernel = "90100";
    f.enc = "7";
    attach(f, scenario);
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

}  // namespace
