// The flows' teardown check for card data: it finds a secret of the script or of the test cards
// in the instance's log files and in any cell of the store, and names where.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fstream>

#include "flows/tests/device_flow_testing.h"

namespace h::flowtest {
namespace {

class SecretsCheck : public DeviceFlowTest {
 protected:
  // The failures `expect_no_secrets` reports, caught.
  std::vector<std::string> reported() {
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      expect_no_secrets();
    }
    std::vector<std::string> out;
    for (int i = 0; i < results.size(); ++i) out.push_back(results.GetTestPartResult(i).message());
    return out;
  }
  static bool has_line(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

TEST_F(SecretsCheck, FindsSecretsInTheLogsAndTheStoreAndTheScriptsOwnCard) {
  // A card of the script's own, not one of the test cards.
  constexpr char kTrack2[] = "5105105105105100=30121010000000000000";
  scripted::DeviceScript d = device(KD_CAP_MSR);
  d.ops["payment_start"].fallback =
      answer(KD_RESULT_SUCCESS, {{"trackdata", std::string(";") + kTrack2 + "?"}});
  scripted::Script s;
  s.devices.push_back(d);
  open_devices(s);
  take_script_secrets();
  EXPECT_TRUE(reported().empty()) << "nothing leaked yet";

  h_logging_log(H_LOG_INFO, 0, 0, "pin block %s", support::kSecretCard.pin_block);
  db().exec("INSERT INTO misc (key, val) VALUES ('t1', ?), ('t2', ?)",
            {K_sql_text(support::kSecretCard.track1), K_sql_text(kTrack2)});
  const std::vector<std::string> found = reported();
  EXPECT_TRUE(has_line(found, "PIN block in " + dir_.file("logs/halvani.log")));
  EXPECT_TRUE(has_line(found, "track 1 in table misc"));
  EXPECT_TRUE(has_line(found, "track 2 in table misc")) << "the script's card is looked for";

  // Cleared, so that the teardown's own check passes.
  db().exec("DELETE FROM misc WHERE key IN ('t1', 't2')");
  h_logging_flush(-1);
  std::ofstream(dir_.file("logs/halvani.log"), std::ios::trunc);
  EXPECT_TRUE(reported().empty());
}

}  // namespace
}  // namespace h::flowtest
