// The load id in the terminal's "Trailer" variable: the five-piece form, and reading it back.

#include <gtest/gtest.h>

#include <string>

#include "drivers/pax/messages.h"
#include "drivers/pax/tests/pax_testing.h"
#include "kdevices/kd_dev.h"

namespace {

using pax_test::Callback;
using pax_test::facts_of;

// Pieces are cut at 32 characters and joined by four separators, so "ID1" is followed by all four.
// An empty id stays empty instead of becoming bare separators. Reading joins the pieces again, and
// a 64-character id survives the round trip.
TEST(PaxLoadid, FivePiecesOfAtMost32) {
  const std::string us(1, kd::pax::kUs);
  const std::string a(32, 'A'), b(32, 'B');
  EXPECT_EQ(kd::pax::format_loadid_for_save(a + b), a + us + b + us + us + us);
  EXPECT_EQ(kd::pax::format_loadid_for_save("ID1"), "ID1" + us + us + us + us);
  EXPECT_EQ(kd::pax::format_loadid_for_save(""), "");
  EXPECT_EQ(kd::pax::format_loadid_from_read(a + us + b + us + us + us), a + b);
  EXPECT_EQ(kd::pax::set_variable_data("Trailer", "X"),
            "01\x1CTrailer\x1CX\x1C\x1C\x1C\x1C\x1C\x1C\x1C\x1C\x1C");
}

class PaxLoadidFlow : public pax_test::PaxFixture {};

TEST_F(PaxLoadidFlow, TwoPiecesReadBackAsOneId) {
  const std::string a(32, 'A'), b(32, 'B');
  // The simulator's option writes the piece separators as "|". The callback must get the two
  // pieces back as one id with no separator in it.
  attach(facts_of({"--trailer", a + "|" + b + "|||"}));
  ASSERT_TRUE(open(dev()));
  Callback& c =
      run([&](Callback& cb) { return KD_dev_get_loadidentifier(dev(), cb.cb(), cb.arg()); });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("loadid"), a + b);
}

}  // namespace
